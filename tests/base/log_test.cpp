#include "base/log/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace tavrin::log {
namespace {

// How the program logs once it is past its static destructors (as a thread
// still running at exit would): 0 not at all, 1 to the console, 2 through
// the backend below.
std::atomic<int> g_log_after_exit{0};

class CountingBackend final : public Backend {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void write(Level, std::string_view) override { ++writes; }
  void write_to_file(Level, std::string_view) override { ++file_writes; }
  void flush() override {}
  std::atomic<int> writes{0};
  std::atomic<int> file_writes{0};
};
CountingBackend* g_counting_backend = nullptr;

// Runs after every static destructor of the program, as exit's last step.
__attribute__((destructor)) void log_past_static_destruction() {
  const int mode = g_log_after_exit.load();
  if (mode == 0) return;
  const int before = mode == 2 ? g_counting_backend->writes.load() : 0;
  event(Level::Error, "late", "after the end");
  flush();
  // A write that got through is a failure too: the event must be dropped.
  if (mode == 2 && g_counting_backend->writes.load() != before) ::_exit(3);
}

TEST(Log, FilterAdmitsItsLevelAndAbove) {
  TestSink sink(Level::Warn);
  struct Case {
    Level level;
    bool admitted;
  };
  const Case cases[] = {{Level::Trace, false},
                        {Level::Debug, false},
                        {Level::Info, false},
                        {Level::Warn, true},
                        {Level::Error, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(enabled(c.level, "t"), c.admitted) << level_name(c.level);
    event(c.level, "t", level_name(c.level));
  }
  auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "WARN");
  EXPECT_EQ(events[1].level, Level::Error);
}

TEST(Log, TestSinkRestoresTheFilterAndStopsCapturing) {
  set_min_level(Level::Info);
  {
    TestSink outer(Level::Trace);
    {
      TestSink inner(Level::Debug);
      event(Level::Debug, "t", "both");
      EXPECT_EQ(inner.events().size(), 1u);
    }
    EXPECT_EQ(min_level(), Level::Trace);
    event(Level::Trace, "t", "outer only");
    EXPECT_EQ(outer.events().size(), 2u);
  }
  EXPECT_EQ(min_level(), Level::Info);
}

TEST(Log, EventKeepsTargetMessageAndOrderedFields) {
  TestSink sink;
  event(Level::Info, "tavrin_lib", "linked", {{"zeta", "1"}, {"alpha", "two words"}, {"e", ""}});
  event(Level::Info, "other", "x");
  auto events = sink.events_for("tavrin_lib");
  ASSERT_EQ(events.size(), 1u);
  const RecordedEvent& e = events[0];
  ASSERT_EQ(e.fields.size(), 3u);
  EXPECT_EQ(e.fields[0].first, "zeta");
  EXPECT_EQ(e.fields[1].first, "alpha");
  EXPECT_EQ(*e.field("alpha"), "two words");
  EXPECT_EQ(e.field("missing"), nullptr);
  EXPECT_EQ(render(e), R"(INFO tavrin_lib: linked zeta=1 alpha="two words" e="")");
}

TEST(Log, RenderQuotesValuesThatWouldBreakTheLine) {
  RecordedEvent e{Level::Error, "t", "m", {{"a", "x=y"}, {"b", "say \"hi\"\n"}, {"c", "plain"}}};
  EXPECT_EQ(render(e), R"(ERROR t: m a="x=y" b="say \"hi\"\n" c=plain)");
}

TEST(Log, EventsFromManyThreadsAreAllKept) {
  TestSink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) event(Level::Trace, "threads", "tick");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink.events_for("threads").size(), 800u);
}

// A line for the log's file alone: the backend writes it there, the
// console never has it (nor before a backend, when the console is all).
TEST(Log, AFileEventGoesToTheFileAlone) {
  {
    TestSink sink;
    file_event(Level::Warn, "t", "quiet", {{"k", "v"}});
    event(Level::Warn, "t", "loud");
    auto events = sink.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].file_only);
    EXPECT_EQ(*events[0].field("k"), "v");
    EXPECT_FALSE(events[1].file_only);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::testing::internal::CaptureStderr();
        file_event(Level::Error, "t", "before a backend");
        if (!::testing::internal::GetCapturedStderr().empty()) std::_Exit(3);
        auto backend = std::make_shared<CountingBackend>();
        if (!install_backend(backend)) std::_Exit(2);
        file_event(Level::Error, "t", "quiet");
        event(Level::Error, "t", "loud");
        std::_Exit(backend->writes == 1 && backend->file_writes == 1 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Log, EventsAfterStaticDestructionAreDropped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int mode : {1, 2}) {
    EXPECT_EXIT(
        {
          if (mode == 2) {
            // Held here too, so the backend itself outlives the program's
            // statics and a write that gets through is counted, not a crash.
            auto backend = std::make_shared<CountingBackend>();
            g_counting_backend = backend.get();
            new std::shared_ptr<CountingBackend>(backend);
            if (!install_backend(backend)) std::_Exit(2);
          }
          // The output is made before the end, as in a program that logged.
          event(Level::Error, "early", "before the end");
          g_log_after_exit.store(mode);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "mode " << mode;
  }
}

}  // namespace
}  // namespace tavrin::log
