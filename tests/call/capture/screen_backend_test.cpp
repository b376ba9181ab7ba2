#include "call/capture/screen_backend.hpp"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "tests/call/capture/fake_portal_bus.hpp"

namespace tavrin::call::capture {
namespace {
namespace TAVRIN_UNITY_ID {

using test::FakeScreenCastPortal;
using test::PrivateSessionBus;

constexpr std::string_view kTarget = "tavrin_call::screen_linux";

// ---- pipeline texts -------------------------------------------------------

TEST(ScreenPipeline, TextsForEachBackend) {
  const std::string tail_1920 =
      "videoconvert ! videoscale add-borders=true ! "
      "video/x-raw,format=I420,width=1920,height=1080,pixel-aspect-ratio=1/1 ! fdsink fd=1";
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {x11_screen_pipeline(1920, 1080),
       "ximagesrc use-damage=false show-pointer=true ! video/x-raw,framerate=15/1 ! " + tail_1920},
      {portal_screen_pipeline(57, 1366, 768),
       "pipewiresrc fd=3 path=57 always-copy=true keepalive-time=1000 ! "
       "videorate drop-only=true max-rate=15 ! videoconvert ! videoscale add-borders=true ! "
       "video/x-raw,format=I420,width=1366,height=768,pixel-aspect-ratio=1/1 ! fdsink fd=1"},
      {portal_screen_pipeline(4294967295u, 2, 2),
       "pipewiresrc fd=3 path=4294967295 always-copy=true keepalive-time=1000 ! "
       "videorate drop-only=true max-rate=15 ! videoconvert ! videoscale add-borders=true ! "
       "video/x-raw,format=I420,width=2,height=2,pixel-aspect-ratio=1/1 ! fdsink fd=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// ---- request tokens -------------------------------------------------------

TEST(PortalHandleToken, CounterSequenceAndWrap) {
  struct Step {
    std::string_view prefix;
    std::string want;
  };
  struct Case {
    std::uint32_t counter_start;
    std::vector<Step> steps;
  } cases[] = {
      // The four tokens of a first start in a process.
      {0,
       {{"create", "tavrin_create_4242_0"},
        {"session", "tavrin_session_4242_1"},
        {"select", "tavrin_select_4242_2"},
        {"start", "tavrin_start_4242_3"}}},
      {4294967294u,
       {{"select", "tavrin_select_4242_4294967294"},
        {"start", "tavrin_start_4242_4294967295"},
        {"create", "tavrin_create_4242_0"}}},
  };
  for (const auto& c : cases) {
    std::atomic<std::uint32_t> counter{c.counter_start};
    for (const auto& step : c.steps) {
      EXPECT_EQ(portal_handle_token(step.prefix, 4242, counter), step.want);
    }
  }
}

TEST(PortalHandleToken, ProcessTokensCarryPidAndConsecutiveCounters) {
  const std::regex form("tavrin_(create|session|select|start)_([0-9]+)_([0-9]+)");
  const char* prefixes[] = {"create", "session", "select", "start"};
  std::optional<unsigned long> previous;
  for (const char* prefix : prefixes) {
    const std::string token = portal_handle_token(prefix);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(token, parts, form)) << token;
    EXPECT_EQ(parts[1].str(), prefix);
    EXPECT_EQ(std::stoul(parts[2].str()), static_cast<unsigned long>(::getpid()));
    const unsigned long counter = std::stoul(parts[3].str());
    if (previous) {
      EXPECT_EQ(counter, (*previous + 1) % 4294967296ul);
    }
    previous = counter;
    EXPECT_TRUE(g_variant_is_object_path(("/request/" + token).c_str())) << token;
  }
}

TEST(PortalHandleToken, ConcurrentCallersNeverShareAToken) {
  constexpr int kThreads = 6;
  constexpr int kEach = 300;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(portal_handle_token("select"));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : made) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
}

// ---- frame size -----------------------------------------------------------

TEST(FitScreenSize, ScalesDownIntoTheBox) {
  struct Case {
    std::optional<ScreenSize> stream;
    ScreenSize want;
  } cases[] = {
      {std::nullopt, {1920, 1080}},
      {ScreenSize{2560, 1440}, {1920, 1080}},
      {ScreenSize{1920, 1200}, {1728, 1080}},
      {ScreenSize{1366, 768}, {1366, 768}},  // fits: never enlarged
      {ScreenSize{1365, 767}, {1364, 766}},  // odd sides round down
      {ScreenSize{3840, 1600}, {1920, 800}},
      {ScreenSize{1080, 2400}, {864, 1920}},  // portrait box
      {ScreenSize{1080, 1920}, {1080, 1920}},
      {ScreenSize{1, 1}, {2, 2}},
      {ScreenSize{3, 1}, {2, 2}},
      {ScreenSize{1920, 1080}, {1920, 1080}},
      {ScreenSize{5120, 1440}, {1920, 540}},
      // Exact ratios that binary floating point lands a hair under.
      {ScreenSize{2736, 1824}, {1620, 1080}},
      {ScreenSize{1170, 2532}, {886, 1920}},
      {ScreenSize{2148, 1208}, {1920, 1078}},
      {ScreenSize{2147483647, 1}, {1920, 2}},
  };
  for (const auto& c : cases) {
    const auto got = fit_screen_size(c.stream);
    EXPECT_EQ(got, c.want) << (c.stream ? std::to_string(c.stream->width) + "x" +
                                              std::to_string(c.stream->height)
                                        : std::string("no size"))
                           << " gave " << got.width << "x" << got.height;
  }
}

// ---- first granted stream -------------------------------------------------

struct VariantRelease {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantRelease>;

Variant parse_variant(const char* text) {
  if (text == nullptr) return nullptr;
  GError* error = nullptr;
  GVariant* value = g_variant_new_parsed(text, &error);
  if (value == nullptr) {
    ADD_FAILURE() << text << ": " << error->message;
    g_error_free(error);
    return nullptr;
  }
  return Variant(g_variant_ref_sink(value));
}

TEST(FirstPortalStream, ReadsNodeAndSizeOfTheFirstEntry) {
  struct Case {
    const char* streams;
    std::optional<PortalStream> want;
  } cases[] = {
      {nullptr, std::nullopt},
      {"@a(ua{sv}) []", std::nullopt},
      {"'not a list'", std::nullopt},
      {"[(uint32 57, {'size': <(1366, 768)>}), (uint32 58, {'size': <(640, 480)>})]",
       PortalStream{57, ScreenSize{1366, 768}}},
      {"[(uint32 4, {'position': <(0, 0)>, 'size': <(2560, 1440)>, 'source_type': <uint32 1>})]",
       PortalStream{4, ScreenSize{2560, 1440}}},
      {"[(uint32 9, @a{sv} {})]", PortalStream{9, std::nullopt}},
      {"[(uint32 9, {'size': <(0, 768)>})]", PortalStream{9, std::nullopt}},
      {"[(uint32 9, {'size': <(1920, -1)>})]", PortalStream{9, std::nullopt}},
      {"[(uint32 9, {'size': <(int64 1920, int64 1080)>})]", PortalStream{9, std::nullopt}},
      {"[(uint32 9, {'size': <[1920, 1080]>})]", PortalStream{9, std::nullopt}},
      {"[(uint32 9, {'size': <(1920,)>})]", PortalStream{9, std::nullopt}},
      {"[(uint32 9, {'size': <'1920x1080'>})]", PortalStream{9, std::nullopt}},
      {"[(uint32 9, {'size': <(1920, 1080, 'more')>})]", PortalStream{9, ScreenSize{1920, 1080}}},
  };
  for (const auto& c : cases) {
    Variant streams = parse_variant(c.streams);
    EXPECT_EQ(first_portal_stream(streams.get()), c.want) << (c.streams ? c.streams : "null");
  }
}

TEST(FirstPortalStream, GrantedStreamsToPipelineText) {
  struct Case {
    const char* streams;
    std::string want_prefix;
    std::string want_size;
  } cases[] = {
      {"[(uint32 57, {'size': <(2560, 1440)>}), (uint32 58, {'size': <(800, 600)>})]",
       "pipewiresrc fd=3 path=57 ", "width=1920,height=1080,"},
      {"[(uint32 12, @a{sv} {})]", "pipewiresrc fd=3 path=12 ", "width=1920,height=1080,"},
      {"[(uint32 57, {'size': <(1366, 768)>})]", "pipewiresrc fd=3 path=57 ",
       "width=1366,height=768,"},
  };
  for (const auto& c : cases) {
    Variant streams = parse_variant(c.streams);
    const auto stream = first_portal_stream(streams.get());
    ASSERT_TRUE(stream) << c.streams;
    const auto size = fit_screen_size(stream->size);
    const std::string text = portal_screen_pipeline(stream->node_id, size.width, size.height);
    EXPECT_THAT(text, testing::StartsWith(c.want_prefix));
    EXPECT_THAT(text, testing::HasSubstr(c.want_size));
    EXPECT_THAT(text, testing::EndsWith(",pixel-aspect-ratio=1/1 ! fdsink fd=1"));
  }
}

// ---- detection against a private bus --------------------------------------

class ScreenBackendBus : public testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new PrivateSessionBus(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  static PrivateSessionBus* bus_;
};
PrivateSessionBus* ScreenBackendBus::bus_ = nullptr;

using Env = std::map<std::string, std::string, std::less<>>;

ScreenProbeInputs inputs_for(Env env, std::optional<std::string> bus_address) {
  ScreenProbeInputs inputs;
  inputs.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  inputs.bus_address = std::move(bus_address);
  return inputs;
}

TEST_F(ScreenBackendBus, ChoosesFromPortalTypesAndDisplays) {
  using Props = FakeScreenCastPortal::Properties;
  const Env plain_x11{{"DISPLAY", ":0"}};
  const Env wayland{{"WAYLAND_DISPLAY", "wayland-0"}};
  const Env wayland_and_x11{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}};
  struct Case {
    const char* name;
    std::optional<Props> portal;  // absent: nothing owns the portal name
    Env env;
    std::optional<ScreenBackend> want;
    const char* portal_types;
    bool portal_missing;                // "no ScreenCast portal" logged
    const char* bus_address = nullptr;  // overrides the private bus
  } cases[] = {
      {"x11 session, portal offers monitors", Props{1, 7}, plain_x11, ScreenBackend::Portal, "1",
       false},
      {"wayland, windows only", Props{2, std::nullopt}, wayland, ScreenBackend::Portal, "2", false},
      {"all source bits", Props{7, 5}, wayland_and_x11, ScreenBackend::Portal, "7", false},
      {"wayland, portal types 0, display too", Props{0, 7}, wayland_and_x11, std::nullopt, "0",
       false},
      {"wayland, portal types 4 only", Props{4, 7}, wayland, std::nullopt, "4", false},
      {"plain x11, portal types 4 only", Props{4, 7}, plain_x11, ScreenBackend::X11, "4", false},
      {"empty WAYLAND_DISPLAY counts as unset", Props{0, 0},
       Env{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":1"}}, ScreenBackend::X11, "0", false},
      {"no portal, plain x11", std::nullopt, plain_x11, ScreenBackend::X11, "0", true},
      {"no portal, wayland and x11", std::nullopt, wayland_and_x11, std::nullopt, "0", true},
      {"no portal, no display at all", std::nullopt, Env{}, std::nullopt, "0", true},
      {"no portal, empty DISPLAY", std::nullopt, Env{{"DISPLAY", ""}}, std::nullopt, "0", true},
      {"portal without AvailableSourceTypes", Props{std::nullopt, 7}, plain_x11, ScreenBackend::X11,
       "0", true},
      {"session bus unreachable", std::nullopt, plain_x11, ScreenBackend::X11, "0", true,
       "unix:path=/nonexistent/tavrin-test-bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeScreenCastPortal> portal;
    if (c.portal) portal = std::make_unique<FakeScreenCastPortal>(bus_->address(), *c.portal);
    log::TestSink sink(log::Level::Info);
    const std::string address = c.bus_address ? c.bus_address : bus_->address();

    EXPECT_EQ(detect_screen_backend(inputs_for(c.env, address)), c.want);

    const auto events = sink.events_for(kTarget);
    ASSERT_FALSE(events.empty());
    const auto& chosen = events.back();
    EXPECT_EQ(chosen.message, "screen share: backend");
    EXPECT_EQ(chosen.level, log::Level::Info);
    ASSERT_NE(chosen.field("portal_types"), nullptr);
    EXPECT_EQ(*chosen.field("portal_types"), c.portal_types);
    ASSERT_NE(chosen.field("chosen"), nullptr);
    EXPECT_EQ(*chosen.field("chosen"), !c.want                         ? "none"
                                       : *c.want == ScreenBackend::X11 ? "X11"
                                                                       : "Portal");
    if (c.portal_missing) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].message, "screen share: no ScreenCast portal");
      EXPECT_EQ(events[0].level, log::Level::Info);
      ASSERT_NE(events[0].field("error"), nullptr);
      EXPECT_FALSE(events[0].field("error")->empty());
      if (c.bus_address) {
        EXPECT_THAT(*events[0].field("error"), testing::StartsWith("session bus"));
      }
    } else {
      EXPECT_EQ(events.size(), 1u);
    }
  }
}

// ---- the one-time cell ----------------------------------------------------

TEST(ScreenBackendCell, PendingUntilProbedThenKeepsTheByte) {
  struct Case {
    std::optional<ScreenBackend> probed;
    std::uint8_t byte;
  } cases[] = {
      {ScreenBackend::Portal, 0},
      {ScreenBackend::X11, 1},
      {std::nullopt, 2},
  };
  for (const auto& c : cases) {
    int runs = 0;
    ScreenBackendCell cell([&] {
      ++runs;
      return c.probed;
    });
    EXPECT_EQ(cell.peek(), kScreenBackendPending);
    EXPECT_EQ(cell.get(), c.byte);
    EXPECT_EQ(cell.peek(), c.byte);
    EXPECT_EQ(cell.get(), c.byte);
    EXPECT_EQ(runs, 1);
  }
}

TEST(ScreenBackendCell, CallersArrivingDuringTheProbeWaitForIt) {
  std::atomic<int> runs{0};
  std::promise<void> probe_started;
  std::promise<void> release_probe;
  auto released = release_probe.get_future().share();
  ScreenBackendCell cell([&] {
    ++runs;
    probe_started.set_value();
    released.wait();
    return std::optional<ScreenBackend>(ScreenBackend::X11);
  });

  std::vector<std::future<std::uint8_t>> answers;
  answers.push_back(std::async(std::launch::async, [&] { return cell.get(); }));
  probe_started.get_future().wait();
  // The probe is running: a reader does not wait, later callers do.
  EXPECT_EQ(cell.peek(), kScreenBackendPending);
  for (int i = 0; i < 4; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return cell.get(); }));
  }
  EXPECT_EQ(cell.peek(), kScreenBackendPending);
  release_probe.set_value();
  for (auto& answer : answers) EXPECT_EQ(answer.get(), 1);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(cell.peek(), 1);
}

// The process cell, as the shell uses it: one probe from a start-up thread
// against the session bus (the private one, where a portal offers monitors).
TEST_F(ScreenBackendBus, ProcessCellProbesOnceFromAStartupThread) {
  FakeScreenCastPortal portal(bus_->address(), {1, 7});
  log::TestSink sink(log::Level::Info);
  EXPECT_EQ(probed_screen_share_backend(), kScreenBackendPending);

  std::uint8_t answer = kScreenBackendPending;
  std::thread startup([&answer] { answer = screen_share_backend(); });
  startup.join();

  EXPECT_EQ(answer, 0);
  EXPECT_EQ(probed_screen_share_backend(), 0);
  EXPECT_EQ(screen_share_backend(), 0);
  const auto events = sink.events_for(kTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "screen share: backend");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::capture
