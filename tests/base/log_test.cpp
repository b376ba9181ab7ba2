#include "base/log/log.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrin::log {
namespace {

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

}  // namespace
}  // namespace tavrin::log
