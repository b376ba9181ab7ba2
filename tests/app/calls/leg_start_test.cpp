// Leg starts on a real engine against a fake service: what is asked of the
// service, what is posted, what is logged, and the state callback.
#include "app/calls/leg_start.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "tests/app/calls/support/two_desktops.hpp"
#include "tests/call/capture/fake_tools.hpp"

namespace tavrin::calls::test_desktops {
namespace {
namespace TAVRIN_UNITY_ID {

// The threads of this process now.
std::size_t process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

class LegStartTest : public TwoDesktops {
 protected:
  static std::size_t count_events(const log::TestSink& sink, std::string_view message) {
    std::size_t n = 0;
    for (const log::RecordedEvent& e : sink.events_for("tavrin_lib::calls::engine"))
      n += e.message == message;
    return n;
  }
};

TEST_F(LegStartTest, WithoutIceServersTheLegStartsOnTheLocalNetwork) {
  a_->serve_call("c");
  a_->service().route("GET", "/calls/ice", {503, R"({"error":"down"})"});
  log::TestSink sink(log::Level::Info);
  PageAnswer started =
      a_->call("call_media_start", R"({"callId":"c","role":"caller","onFrame":"__CHANNEL__:1"})");
  EXPECT_EQ(started.json, R"({"started":true})");
  bool lan_only = false, none = false, starting = false;
  for (const log::RecordedEvent& e : sink.events_for("tavrin_lib::calls::engine")) {
    lan_only |= e.message == "call media: no ICE servers; LAN only" && *e.field("call") == "c" &&
                e.field("error") && !e.field("error")->empty();
    none |= e.message == "call media: ICE servers" && *e.field("servers") == "0";
    starting |= e.message == "call media: starting a leg" && *e.field("role") == "caller" &&
                *e.field("relayed") == "true" && *e.field("peer") == "";
  }
  EXPECT_TRUE(lan_only);
  EXPECT_TRUE(none);
  EXPECT_TRUE(starting);
  // A caller without a peer names no one in its offer.
  std::vector<std::string> posted = a_->descriptions("c");
  ASSERT_EQ(posted.size(), 1u);
  json::Value offer = *json::parse(posted[0]);
  EXPECT_EQ(offer.find("to"), nullptr);
  EXPECT_EQ(*offer.find("kind"), json::Value("offer"));
  EXPECT_EQ(count_events(sink, "call media: offer out"), 1u);
}

TEST_F(LegStartTest, OnlyTheExactCallerRoleOffers) {
  a_->serve_call("c");
  log::TestSink sink(log::Level::Info);
  PageAnswer started = a_->call(
      "call_media_start",
      R"({"callId":"c","role":"Caller","peer":"p","video":false,"relay":false,"onFrame":"__CHANNEL__:1"})");
  EXPECT_EQ(started.json, R"({"started":true})");
  EXPECT_TRUE(a_->descriptions("c").empty());
  EXPECT_EQ(count_events(sink, "call media: offer out"), 0u);
  EXPECT_EQ(a_->leg_state("c", "p"), "connecting");
  // At INFO the start that finds its leg says nothing.
  PageAnswer again = a_->call(
      "call_media_start", R"({"callId":"c","role":"caller","peer":"p","onFrame":"__CHANNEL__:1"})");
  EXPECT_EQ(again.json, R"({"started":false})");
  EXPECT_EQ(count_events(sink, "call media: leg already there or starting"), 0u);
}

TEST_F(LegStartTest, StartsAtOnceBuildOneLegAndLaterPeersShareTheEngine) {
  a_->serve_call("c");
  const char* args = R"({"callId":"c","role":"callee","peer":"p","onFrame":"__CHANNEL__:1"})";
  auto first = std::async(std::launch::async, [&] { return a_->call("call_media_start", args); });
  auto second = std::async(std::launch::async, [&] { return a_->call("call_media_start", args); });
  std::vector<std::string> answers{first.get().json, second.get().json};
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"started":false})", R"({"started":true})"}));
  auto engine = a_->media().call_engine_of("c");
  ASSERT_TRUE(engine);

  PageAnswer other = a_->call(
      "call_media_start", R"({"callId":"c","role":"callee","peer":"q","onFrame":"__CHANNEL__:2"})");
  EXPECT_EQ(other.json, R"({"started":true})");
  EXPECT_EQ(a_->media().call_engine_of("c"), engine);
  EXPECT_EQ(a_->service().count("GET", "/calls/c/key"), 1u);
  EXPECT_EQ(a_->service().count("GET", "/calls/ice"), 1u);
  EXPECT_TRUE(a_->leg_state("c", "q"));
  std::lock_guard lock(a_->media().starting_legs.mutex);
  EXPECT_TRUE(a_->media().starting_legs.value.empty());
}

TEST_F(LegStartTest, AFailedOfferPostFailsTheStartAndLeavesTheLeg) {
  a_->serve_call("c");
  a_->service().route("POST", "/calls/c/description", {500, R"({"error":"refused"})"});
  PageAnswer started = a_->call(
      "call_media_start", R"({"callId":"c","role":"caller","peer":"p","onFrame":"__CHANNEL__:1"})");
  EXPECT_FALSE(started.ok);
  EXPECT_NE(started.json.find("refused"), std::string::npos) << started.json;
  EXPECT_TRUE(a_->leg_state("c", "p"));
  EXPECT_TRUE(a_->media().call_engine_of("c"));
}

TEST_F(LegStartTest, TheDeviceChoiceBuildsTheEngineOnceAndIsUsedUp) {
  a_->serve_call("c");
  PageAnswer started = a_->call(
      "call_media_start",
      R"({"callId":"c","role":"callee","peer":"p","devices":{"mic":" Desk Mic ","speaker":"  ","camera":5},"onFrame":"__CHANNEL__:1"})");
  EXPECT_EQ(started.json, R"({"started":true})");
  auto engine = a_->media().call_engine_of("c");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->config.mic, "Desk Mic");
  EXPECT_EQ(engine->config.speaker, std::nullopt);
  EXPECT_EQ(engine->config.camera, std::nullopt);
  EXPECT_EQ(engine->config.video_source, call::VideoSource::Pattern);
  EXPECT_TRUE(engine->config.dummy_audio);
  EXPECT_FALSE(a_->media().take_call_devices("c"));
  // A later start of the same call keeps a new choice for an engine to come.
  PageAnswer other = a_->call(
      "call_media_start",
      R"({"callId":"c","role":"callee","peer":"q","devices":{"mic":"Other"},"onFrame":"__CHANNEL__:2"})");
  EXPECT_EQ(other.json, R"({"started":true})");
  std::optional<CallDeviceChoice> kept = a_->media().take_call_devices("c");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->mic, "Other");
}

// A hang-up or stop that comes while the call's first leg is starting
// (its key answer held back by the service) ends that start: no offer goes
// out, the call has no media, and the engine built for it is closed.
TEST_F(LegStartTest, AnEndDuringTheFirstLegsStartLeavesNoMediaAndPostsNothing) {
  struct Case {
    const char* call;
    const char* command;
    const char* args;
  } cases[] = {
      {"h", "call_hangup", R"({"callId":"h"})"},
      {"s", "call_media_stop", R"({"callId":"s","peer":"p"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string call_id = c.call;
    const std::string key_path = "/calls/" + call_id + "/key";
    a_->serve_call(call_id);
    test::FakeRoute key{
        200,
        json::write_text(json::Value::object({{"epoch", 1}, {"key_b64", kKey}, {"own_index", 0}}))};
    key.hold = key_path;
    a_->service().route("GET", key_path, key);
    const std::size_t threads_before = process_threads();

    auto start = std::async(std::launch::async, [&] {
      return a_->call("call_media_start",
                      R"({"callId":")" + call_id +
                          R"(","role":"caller","peer":"p","onFrame":"__CHANNEL__:1"})");
    });
    ASSERT_TRUE(a_->service().wait_for_count("GET", key_path, 1));
    PageAnswer ended = a_->call(c.command, c.args);
    EXPECT_TRUE(ended.ok) << ended.json;
    a_->service().release(key_path);
    PageAnswer started = start.get();

    EXPECT_FALSE(started.ok) << started.json;
    EXPECT_NE(started.json.find("no media for this call"), std::string::npos) << started.json;
    EXPECT_TRUE(a_->descriptions(call_id).empty());
    // It stopped at its key: no servers asked for, no engine built.
    EXPECT_EQ(a_->service().count("GET", "/calls/ice"), 0u);
    EXPECT_EQ(a_->call("call_media_stats", R"({"callId":")" + call_id + R"("})").json, "null");
    EXPECT_TRUE(eventually([&] { return process_threads() <= threads_before; }))
        << process_threads() << " threads, " << threads_before << " before the start";
  }
}

// A start of the leg right after a hang-up that came while the first start
// waited for the call key does not wait for that start to wind down: it
// starts the leg and offers, and the first start leaves nothing behind.
TEST_F(LegStartTest, ANewStartAfterAnEndDuringTheFirstStartGoesAhead) {
  const std::string key_path = "/calls/n/key";
  const char* args = R"({"callId":"n","role":"caller","peer":"p","onFrame":"__CHANNEL__:1"})";
  a_->serve_call("n");
  test::FakeRoute key{
      200,
      json::write_text(json::Value::object({{"epoch", 1}, {"key_b64", kKey}, {"own_index", 0}}))};
  key.hold = key_path;
  a_->service().route("GET", key_path, key);
  // Holds the second start back once it has its key.
  test::FakeRoute ice{200, R"({"ice_servers":[]})"};
  ice.hold = "ice";
  a_->service().route("GET", "/calls/ice", ice);
  log::TestSink sink(log::Level::Info);
  const std::size_t threads_before = process_threads();

  auto first = std::async(std::launch::async, [&] { return a_->call("call_media_start", args); });
  ASSERT_TRUE(a_->service().wait_for_count("GET", key_path, 1));
  ASSERT_TRUE(a_->call("call_hangup", R"({"callId":"n"})").ok);
  auto second = std::async(std::launch::async, [&] { return a_->call("call_media_start", args); });
  // The second start has answered, or it waits under an entry of its own.
  ASSERT_TRUE(eventually([&] {
    if (second.wait_for(0s) == std::future_status::ready) return true;
    std::lock_guard lock(a_->media().starting_legs.mutex);
    auto entry = a_->media().starting_legs.value.find({"n", "p"});
    return entry != a_->media().starting_legs.value.end() && !entry->second->load();
  }));
  a_->service().release(key_path);

  PageAnswer ended = first.get();
  EXPECT_FALSE(ended.ok) << ended.json;
  EXPECT_NE(ended.json.find("no media for this call"), std::string::npos) << ended.json;
  // The first start's end took out its own entry only.
  {
    std::lock_guard lock(a_->media().starting_legs.mutex);
    auto entry = a_->media().starting_legs.value.find({"n", "p"});
    EXPECT_TRUE(entry != a_->media().starting_legs.value.end() && !entry->second->load());
  }
  a_->service().release("ice");
  EXPECT_EQ(second.get().json, R"({"started":true})");
  std::vector<std::string> posted = a_->descriptions("n");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(*json::parse(posted[0])->find("kind"), json::Value("offer"));
  EXPECT_EQ(a_->leg_state("n", "p"), "connecting");
  // One engine was built, for the second start.
  EXPECT_EQ(a_->service().count("GET", key_path), 2u);
  EXPECT_EQ(a_->service().count("GET", "/calls/ice"), 1u);
  EXPECT_EQ(count_events(sink, "call media: offer out"), 1u);
  {
    std::lock_guard lock(a_->media().starting_legs.mutex);
    EXPECT_TRUE(a_->media().starting_legs.value.empty());
  }
  // With the call ended, no thread of either start is left.
  ASSERT_TRUE(a_->call("call_hangup", R"({"callId":"n"})").ok);
  EXPECT_TRUE(eventually([&] { return process_threads() <= threads_before; }))
      << process_threads() << " threads, " << threads_before << " before the starts";
}

// A start ended while it waited for the engine lock goes no further once it
// has the lock: the user's other call stays as it was, and the service is
// asked for nothing.
TEST_F(LegStartTest, AStartEndedBeforeItHasTheEngineLockHoldsNoCallAndAsksNothing) {
  a_->serve_call("o");
  PageAnswer other = a_->call(
      "call_media_start", R"({"callId":"o","role":"callee","peer":"q","onFrame":"__CHANNEL__:1"})");
  ASSERT_EQ(other.json, R"({"started":true})");
  a_->serve_call("w");
  log::TestSink sink(log::Level::Info);
  std::optional<AsyncMutex::Guard> engine_lock = a_->media().engine_lock.try_lock();
  ASSERT_TRUE(engine_lock);

  auto start = std::async(std::launch::async, [&] {
    return a_->call("call_media_start",
                    R"({"callId":"w","role":"caller","peer":"p","onFrame":"__CHANNEL__:2"})");
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(a_->media().starting_legs.mutex);
    return a_->media().starting_legs.value.contains({"w", "p"});
  }));
  ASSERT_TRUE(a_->call("call_hangup", R"({"callId":"w"})").ok);
  engine_lock.reset();

  PageAnswer started = start.get();
  EXPECT_FALSE(started.ok) << started.json;
  EXPECT_NE(started.json.find("no media for this call"), std::string::npos) << started.json;
  EXPECT_EQ(count_events(sink, "call media: another call had the devices; it is put on hold"), 0u);
  {
    std::lock_guard lock(a_->media().calls.mutex);
    EXPECT_EQ(a_->media().calls.value.at("o").hold_memory[0], kNotOnHold);
  }
  EXPECT_EQ(a_->service().count("GET", "/calls/w/key"), 0u);
  EXPECT_EQ(a_->service().count("GET", "/calls/ice"), 1u);
  EXPECT_TRUE(a_->descriptions("w").empty());
  EXPECT_FALSE(a_->media().call_engine_of("w"));
}

// The starts that found the starting list held and waited for it, counted
// while one of these lives.
std::atomic<int> starting_list_waits{0};
struct CountStartingListWaits {
  CountStartingListWaits() {
    starting_list_waits = 0;
    set_starting_list_wait_hook([] { ++starting_list_waits; });
  }
  ~CountStartingListWaits() { set_starting_list_wait_hook(nullptr); }
  CountStartingListWaits(const CountStartingListWaits&) = delete;
  CountStartingListWaits& operator=(const CountStartingListWaits&) = delete;
};

std::size_t ended_legs(CallMedia& media, const std::string& call_id) {
  std::lock_guard lock(media.calls.mutex);
  return media.calls.value.at(call_id).ended_legs.size();
}

// Two starts of one leg where the second comes at the worst time: it is
// under way before the first stores its leg, and gets to the starting list
// only once the first has let its entry go. It finds the first's leg there
// and builds nothing; the first's leg stays, not ended, not replaced.
TEST_F(LegStartTest, TwoStartsOfALegAtOnceLeaveOneLegNeverAReplacedOne) {
  a_->serve_call("c");
  const char* args = R"({"callId":"c","role":"caller","peer":"p","onFrame":"__CHANNEL__:1"})";
  log::TestSink sink(log::Level::Debug);
  CallMedia& media = a_->media();
  std::optional<AsyncMutex::Guard> engine_lock = media.engine_lock.try_lock();
  ASSERT_TRUE(engine_lock);
  auto first = std::async(std::launch::async, [&] { return a_->call("call_media_start", args); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(media.starting_legs.mutex);
    return media.starting_legs.value.contains({"c", "p"});
  }));

  // The first start is past the list, so only the second can wait for it;
  // set before that start, which outlives nothing declared above it.
  CountStartingListWaits waits;
  std::future<PageAnswer> second;
  LegMediaHandle first_leg;
  {
    std::unique_lock starting(media.starting_legs.mutex);
    second = std::async(std::launch::async, [&] { return a_->call("call_media_start", args); });
    ASSERT_TRUE(eventually([&] { return starting_list_waits == 1; }));
    // The first start stores its leg and offers, then waits here to let its
    // entry go; it is let go for it, as its guard would.
    engine_lock.reset();
    ASSERT_TRUE(eventually([&] { return a_->descriptions("c").size() == 1; }));
    first_leg = media.find_call_leg("c", "p");
    ASSERT_TRUE(first_leg);
    media.starting_legs.value.erase({"c", "p"});
  }

  EXPECT_EQ(first.get().json, R"({"started":true})");
  EXPECT_EQ(second.get().json, R"({"started":false})");
  EXPECT_EQ(media.find_call_leg("c", "p"), first_leg);
  EXPECT_EQ(ended_legs(media, "c"), 0u);
  EXPECT_EQ(media.video_peer("c"), "p");
  EXPECT_EQ(a_->descriptions("c").size(), 1u);
  EXPECT_EQ(count_events(sink, "call media: starting a leg"), 1u);
  EXPECT_EQ(count_events(sink, "call media: leg already there or starting"), 1u);
  std::lock_guard lock(media.starting_legs.mutex);
  EXPECT_TRUE(media.starting_legs.value.empty());
}

// A start whose peer has a leg in the call by the time it stores its own
// (however it got there) gets its leg back: it lets it go, offers nothing
// and answers that the leg is there. The stored leg is left as it was.
TEST_F(LegStartTest, AStartThatFindsItsPeersLegAtTheStoreLetsItsOwnGo) {
  a_->serve_call("c");
  ASSERT_EQ(a_->call("call_media_start",
                     R"({"callId":"c","role":"callee","peer":"q","onFrame":"__CHANNEL__:1"})")
                .json,
            R"({"started":true})");
  log::TestSink sink(log::Level::Debug);
  CallMedia& media = a_->media();
  std::optional<AsyncMutex::Guard> engine_lock = media.engine_lock.try_lock();
  ASSERT_TRUE(engine_lock);
  auto start = std::async(std::launch::async, [&] {
    return a_->call("call_media_start",
                    R"({"callId":"c","role":"caller","peer":"p","onFrame":"__CHANNEL__:2"})");
  });
  // Past its look: it waits for the engine lock.
  ASSERT_TRUE(eventually([&] { return count_events(sink, "call media: starting a leg") == 1; }));
  CallLeg stored;
  stored.media->value = std::make_shared<call::LegMedia>();
  stored.media->value->closed.store(true);
  const LegMediaHandle stored_media = stored.media;
  ASSERT_FALSE(media.insert_call_leg("c", "p", std::move(stored)));
  engine_lock.reset();

  EXPECT_EQ(start.get().json, R"({"started":false})");
  EXPECT_EQ(media.find_call_leg("c", "p"), stored_media);
  EXPECT_EQ(media.video_peer("c"), "q");
  EXPECT_EQ(ended_legs(media, "c"), 0u);
  EXPECT_TRUE(a_->descriptions("c").empty());
  EXPECT_EQ(count_events(sink, "call media: offer out"), 0u);
  EXPECT_EQ(count_events(sink, "call media: leg already there or starting"), 1u);
  std::lock_guard lock(media.starting_legs.mutex);
  EXPECT_TRUE(media.starting_legs.value.empty());
}

// A preferred camera that the page spells otherwise than the camera listing
// is kept as listed, so the device list shows it chosen; one the listing
// lacks is kept as given.
TEST_F(LegStartTest, APreferredCameraIsKeptAsTheListingNamesIt) {
  call::capture::test::FakeToolFolder tools(/*only=*/true);
  tools.write("gst-device-monitor-1.0",
              "printf 'Device found:\\n\\tname  : Front Camera\\n\\tclass : Video/Source\\n"
              "\\tgst-launch-1.0 v4l2src device=/dev/video0 ! ...\\n'");
  env_.set("TAVRIN_CALL_VIDEO", "camera");
  struct Case {
    const char* call;
    const char* wanted;
    const char* kept;
    bool listed_chosen;
  } cases[] = {
      {"c1", " front CAMERA ", "Front Camera", true},
      {"c2", "Back Camera", "Back Camera", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    a_->serve_call(c.call);
    json::Object args{{"callId", c.call},
                      {"role", "callee"},
                      {"peer", "p"},
                      {"video", false},
                      {"devices", json::Value::object({{"camera", c.wanted}})},
                      {"onFrame", "__CHANNEL__:1"}};
    PageAnswer started = a_->call("call_media_start", json::write_text(json::Value(args)));
    ASSERT_EQ(started.json, R"({"started":true})");
    auto engine = a_->media().call_engine_of(c.call);
    ASSERT_TRUE(engine);
    {
      std::lock_guard lock(engine->camera->preferred_camera.mutex);
      EXPECT_EQ(engine->camera->preferred_camera.value.value_or("<none>"), c.kept);
    }
    PageAnswer listed =
        a_->call("call_media_devices", json::write_text(json::Value::object({{"callId", c.call}})));
    ASSERT_TRUE(listed.ok) << listed.json;
    const json::Value devices = listed.value();
    EXPECT_EQ(json::write_text(*devices.find("cameras")), std::string(R"([{"chosen":)") +
                                                              (c.listed_chosen ? "true" : "false") +
                                                              R"(,"name":"Front Camera"}])");
    EXPECT_EQ(json::write_text(*devices.find("chosen")->find("camera")),
              json::write_text(json::Value(c.kept)));
  }
}

TEST(LegStateReport, StatesAreKeptAndTroubleWakesTheLegTask) {
  auto state = connecting_state_cell();
  auto [wake, events] = bounded_queue<call::LegEvent>(8);
  call::LegEventCallback report = report_leg_state("c", "p", state, std::move(wake));
  log::TestSink sink(log::Level::Info);
  struct Step {
    call::LegEvent event;
    const char* text;
    bool wakes;
  };
  using S = call::LegConnectionState;
  const Step steps[] = {
      {S::Connected, "connected", false},
      {call::rtc::IceCandidate{"0", "candidate:1", 0}, "connected", false},
      {S::Disconnected, "disconnected", true},
      {S::Connecting, "connecting", false},
      {S::Failed, "failed", true},
      {S::Closed, "closed", false},
  };
  for (const Step& step : steps) {
    report(step.event);
    {
      std::lock_guard lock(state->mutex);
      EXPECT_EQ(state->value, step.text);
    }
    std::optional<call::LegEvent> woken = events.try_recv();
    EXPECT_EQ(woken.has_value(), step.wakes) << step.text;
  }
  // One INFO "call media" per state, none for the candidate.
  std::vector<log::RecordedEvent> logged = sink.events_for("tavrin_lib::calls::engine");
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[0].message, "call media");
  EXPECT_EQ(*logged[0].field("state"), "connected");
  EXPECT_EQ(*logged[0].field("peer"), "p");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls::test_desktops
