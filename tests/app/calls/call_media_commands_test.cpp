#include "app/calls/call_media_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/calls/call_media.hpp"
#include "app/calls/call_stats.hpp"
#include "app/calls/call_units.hpp"
#include "app/calls/pool_release.hpp"
#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "daemon-client/client.hpp"
#include "tests/app/calls/support/call_entries.hpp"
#include "tests/app/calls/support/page_channel.hpp"
#include "tests/app/commands/dispatch_fixture.hpp"
#include "tests/support/fake_service.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using app::test::Answer;

class CallMediaCommandsTest : public app::test::DispatchFixture {
 protected:
  CallMediaCommandsTest() {
    register_call_media_commands(registry_);
    states_.manage(media_);
  }

  std::shared_ptr<CallMedia> media_ = std::make_shared<CallMedia>();
};

TEST_F(CallMediaCommandsTest, StopEndsOneLegOrTheWholeCallAndAnswersNullForUnknownOnes) {
  add_test_leg(*media_, "a/1", "p1", CallLeg{});
  add_test_leg(*media_, "a/1", "p2", CallLeg{});
  add_test_leg(*media_, "b", "p1", CallLeg{});

  struct Step {
    const char* args;
    bool a_left;
    bool b_left;
  } steps[] = {
      // Nothing matches: null all the same, nothing ends.
      {R"({"callId":"zz"})", true, true},
      {R"({"callId":"a/1","peer":"nobody"})", true, true},
      // One leg, then (with the peer null) every other leg of the call.
      {R"({"callId":"a/1","peer":"p1"})", true, true},
      {R"({"callId":"a/1","peer":null})", false, true},
      {R"({"callId":"b"})", false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args);
    Answer answer = call("call_media_stop", args(step.args));
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(media_->has_call("a/1"), step.a_left);
    EXPECT_EQ(media_->has_call("b"), step.b_left);
  }
}

TEST_F(CallMediaCommandsTest, StopRefusesBadArgumentsAndLeavesTheLegs) {
  add_test_leg(*media_, "c", "p", CallLeg{});
  for (const char* bad : {"{}", R"({"callId":5})", R"({"callId":"c","peer":7})"}) {
    SCOPED_TRACE(bad);
    Answer answer = call("call_media_stop", args(bad));
    EXPECT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value().is_string()) << answer.json;
    EXPECT_TRUE(media_->has_call("c"));
  }
}

TEST_F(CallMediaCommandsTest, PathProbeAnswersTheKeptResultOrNull) {
  Answer none = call("call_path_probe");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.json, "null");
  {
    std::lock_guard lock(media_->last_path_probe()->mu);
    media_->last_path_probe()->result =
        json::Value::object({{"best", "relay"}, {"checked_at_ms", json::Value(std::uint64_t{7})}});
  }
  Answer kept = call("call_path_probe");
  EXPECT_TRUE(kept.ok);
  EXPECT_EQ(kept.json, R"({"best":"relay","checked_at_ms":7})");
}

TEST_F(CallMediaCommandsTest, WithoutTheMediaStateBothNameIt) {
  webview::StateRegistry empty;
  env_.states = &empty;
  for (std::string name : {"call_media_stop", "call_path_probe"}) {
    Answer answer = call(name, args(R"({"callId":"c"})"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value(), json::Value(app::Command::missing_state_text("media", name)));
  }
}

// The commands that reach the service, on a fake one, with page channels.
class CallMediaServiceCommandsTest : public app::test::DispatchFixture {
 protected:
  CallMediaServiceCommandsTest() {
    register_call_media_commands(registry_);
    states_.manage(media_);
    daemon::ConnectivityConfig config{
        daemon::UnixConnectivity{service_.socket_path(), std::nullopt}};
    states_.manage(
        std::make_shared<daemon::DaemonClient>(*daemon::DaemonClient::for_connectivity(config)));
  }

  // As call(), from a page whose channels all reach `page_`.
  Answer page_call(std::string name, json::Value arguments) {
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    app::Reply reply([promise](bool ok, std::string text) {
      promise->set_value(Answer{ok, std::move(text)});
    });
    webview::ChannelMaker make_channel = [page = page_](std::uint32_t id) {
      return webview::Channel(page, id);
    };
    app::Dispatcher dispatcher(registry_, env_);
    dispatcher.dispatch(app::CommandCall{std::move(name), std::move(arguments), "main",
                                         std::move(reply), std::move(make_channel)});
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return answer.get();
  }

  // The error payload's message, or the text of a plain rejection.
  static std::string message_of(const Answer& answer) {
    const json::Value value = answer.value();
    if (const std::string* text = value.if_string()) return *text;
    const json::Value* message = value.find("message");
    return message && message->is_string() ? *message->if_string() : answer.json;
  }

  test::FakeService service_;
  std::shared_ptr<CallMedia> media_ = std::make_shared<CallMedia>();
  std::shared_ptr<RecordingPageSink> page_ = std::make_shared<RecordingPageSink>();
};

TEST_F(CallMediaServiceCommandsTest, StartRefusesItsArgumentsAndMalformedKeysAndBuildsNothing) {
  service_.route("GET", "/calls/short/key", {200, R"({"key_b64":"AAAA","epoch":1,"own_index":0})"});
  service_.route("GET", "/calls/neg/key",
                 {200, R"({"key_b64":"AAAAAAAAAAAAAAAAAAAAAA==","epoch":-1,"own_index":0})"});
  service_.route("GET", "/calls/index/key",
                 {200, R"({"key_b64":"AAAAAAAAAAAAAAAAAAAAAA==","epoch":1,"own_index":65536})"});
  service_.route("GET", "/calls/gone/key", {404, R"({"error":"no such call"})"});
  struct Case {
    const char* args;
    const char* error;  // in the answer's message or rejection text
  } cases[] = {
      {R"({"callId":"c","role":"caller"})",
       "invalid args `onFrame` for command `call_media_start`"},
      {R"({"callId":"c","role":"caller","onFrame":"frames"})",
       "expected a channel reference \"__CHANNEL__:N\""},
      {R"({"callId":"c","onFrame":"__CHANNEL__:1"})", "role"},
      {R"({"callId":"short","role":"caller","onFrame":"__CHANNEL__:1"})",
       "the call key is malformed"},
      {R"({"callId":"neg","role":"callee","onFrame":"__CHANNEL__:1"})",
       "the call key is malformed"},
      {R"({"callId":"index","role":"caller","onFrame":"__CHANNEL__:1","peer":"p"})",
       "the call key is malformed"},
      {R"({"callId":"gone","role":"caller","onFrame":"__CHANNEL__:1"})", "no such call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Answer answer = page_call("call_media_start", args(c.args));
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(message_of(answer).find(c.error), std::string::npos) << answer.json;
  }
  for (const char* id : {"short", "neg", "index", "gone"}) EXPECT_FALSE(media_->has_call(id));
  std::lock_guard lock(media_->starting_legs.mutex);
  EXPECT_TRUE(media_->starting_legs.value.empty());
}

TEST_F(CallMediaServiceCommandsTest, StartForALegThatIsThereAnswersNotStartedUnasked) {
  add_test_leg(*media_, "c1", "p1");
  for (const char* peer : {R"("p1")", R"("")", "null"}) {
    Answer answer = page_call(
        "call_media_start",
        args(std::string(R"({"callId":"c1","role":"caller","onFrame":"__CHANNEL__:4","peer":)") +
             peer + "}"));
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, R"({"started":false})");
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(CallMediaServiceCommandsTest, RemoteDescriptionsFindTheirLegOrFail) {
  add_test_leg(*media_, "c1", "a");
  add_test_leg(*media_, "c1", "b");
  add_test_leg(*media_, "solo", "b");
  struct Case {
    const char* args;
    bool ok;
    const char* expected;  // the answer, or the error's message
  } cases[] = {
      {R"({"callId":"none","description":{"kind":"answer","sdp":""}})", false,
       "no media for this call"},
      // Unknown kinds fail as such only where there is media.
      {R"({"callId":"none","description":{"sdp":""}})", false, "no media for this call"},
      {R"({"callId":"c1","from":"a","description":{"sdp":""}})", false, "unknown description"},
      {R"({"callId":"c1","from":"a","description":{"kind":"Offer"}})", false,
       "unknown description"},
      {R"({"callId":"c1","from":"c","description":{"kind":"answer"}})", false,
       "no media for this call"},
      // No "from" on a call of two legs names neither.
      {R"({"callId":"c1","description":{"kind":"restart"}})", false, "no media for this call"},
      // The only leg answers for a missing "from"; an answering leg asked
      // to restart does nothing.
      {R"({"callId":"solo","description":{"kind":"restart"}})", true, R"({"ok":true})"},
      {R"({"callId":"c1","from":"b","description":{"kind":"restart"}})", true, R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Answer answer = page_call("call_media_remote", args(c.args));
    EXPECT_EQ(answer.ok, c.ok) << answer.json;
    EXPECT_EQ(c.ok ? answer.json : message_of(answer), c.expected);
  }
  EXPECT_TRUE(service_.requests().empty());
  // A description that is not an object at all is still a description.
  Answer missing = page_call("call_media_remote", args(R"({"callId":"c1"})"));
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.value().is_string()) << missing.json;
}

TEST_F(CallMediaServiceCommandsTest, HangUpEndsTheMediaAndTellsTheServiceWhateverItSays) {
  add_test_leg(*media_, "a/b c", "p");
  service_.route("POST", "/calls/a%2Fb%20c/hangup", {200, R"({"ended":true})"});
  Answer answer = page_call("call_hangup", args(R"({"callId":"a/b c"})"));
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"ended":true})");
  EXPECT_FALSE(media_->has_call("a/b c"));

  // Without media the service still hears of it; its refusal is the answer,
  // and the media stays ended: a hold then finds none.
  add_test_leg(*media_, "x", "p");
  service_.route("POST", "/calls/x/hangup", {500, R"({"error":"no such call"})"});
  Answer refused = page_call("call_hangup", args(R"({"callId":"x"})"));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(message_of(refused).find("no such call"), std::string::npos) << refused.json;
  EXPECT_FALSE(media_->has_call("x"));
  Answer hold = page_call("call_media_hold", args(R"({"callId":"x","on":true})"));
  EXPECT_FALSE(hold.ok);
  EXPECT_EQ(message_of(hold), "no media for this call");
  EXPECT_EQ(service_.count("POST", "/calls/a%2Fb%20c/hangup"), 1u);
}

TEST_F(CallMediaServiceCommandsTest, NetworkChangeAsksAnsweringPeersToRestart) {
  Answer none = page_call("call_media_network_changed", args("{}"));
  EXPECT_EQ(none.json, R"({"asked":0,"restarted":0})");
  EXPECT_TRUE(service_.requests().empty());

  add_test_leg(*media_, "c1", "");
  add_test_leg(*media_, "c 2", "p2");
  add_test_leg(*media_, "c3", "p3");
  service_.route("POST", "/calls/c1/description", {200, "{}"});
  service_.route("POST", "/calls/c%202/description", {200, ""});
  service_.route("POST", "/calls/c3/description", {503, ""});
  log::TestSink sink(log::Level::Info);
  Answer answer = page_call("call_media_network_changed", args("{}"));
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"asked":2,"restarted":0})");
  std::map<std::string, std::string> bodies;
  for (const test::LoggedRequest& r : service_.requests()) bodies[r.path] = r.body;
  EXPECT_EQ(*json::parse(bodies["/calls/c1/description"]),
            *json::parse(R"({"candidates":[],"kind":"restart","sdp":""})"));
  EXPECT_EQ(*json::parse(bodies["/calls/c%202/description"]),
            *json::parse(R"({"candidates":[],"kind":"restart","sdp":"","to":"p2"})"));
  std::size_t asked = 0, not_sent = 0;
  for (const log::RecordedEvent& e : sink.events_for("tavrin_lib::calls::engine")) {
    asked += e.message == "call media: asked for an ICE restart";
    if (e.message == "call media: ICE restart request not sent") {
      ++not_sent;
      EXPECT_EQ(*e.field("peer"), "p3");
    }
  }
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ(not_sent, 1u);
}

TEST_F(CallMediaServiceCommandsTest, CallHoldTellsTheServiceEvenWithoutLocalMedia) {
  service_.route("POST", "/calls/x%2Fy/hold", {200, R"({"held":1})"});
  for (bool on : {true, false}) {
    service_.clear_requests();
    Answer answer = page_call(
        "call_hold", args(std::string(R"({"callId":"x/y","on":)") + (on ? "true" : "false") + "}"));
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, R"({"held":1})");
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(*json::parse(requests[0].body), json::Value::object({{"on", on}}));
  }
  service_.route("POST", "/calls/z/hold", {500, R"({"error":"refused"})"});
  Answer refused = page_call("call_hold", args(R"({"callId":"z","on":true})"));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(message_of(refused).find("refused"), std::string::npos);
}

TEST_F(CallMediaServiceCommandsTest, ControlsWithoutMediaAnswerNullAndWatchersWait) {
  struct Case {
    const char* name;
    const char* args;
    const char* expected;
  } cases[] = {
      {"call_media_retry_camera", R"({"callId":"none"})", "null"},
      {"call_media_set_mic", R"({"callId":"none","on":false})", "null"},
      {"call_media_watch", R"({"callId":"none","onFrame":"__CHANNEL__:2"})", "null"},
      {"call_media_watch", R"({"callId":"none","own":true,"onFrame":"__CHANNEL__:3"})", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = page_call(c.name, args(c.args));
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, c.expected);
  }
  {
    std::lock_guard lock(media_->waiting_windows.mutex);
    EXPECT_EQ(media_->waiting_windows.value.size(), 2u);
  }
  for (const char* bad : {R"({"callId":"none"})", R"({"callId":"none","onFrame":7})",
                          R"({"callId":"none","onFrame":"__CHANNEL__:x"})"}) {
    Answer answer = page_call("call_media_watch", args(bad));
    EXPECT_FALSE(answer.ok) << bad;
    EXPECT_NE(answer.json.find("invalid args `onFrame` for command `call_media_watch`"),
              std::string::npos)
        << answer.json;
  }
  // A call without a page cannot hand out channels.
  Answer no_page = call("call_media_watch", args(R"({"callId":"n","onFrame":"__CHANNEL__:1"})"));
  EXPECT_FALSE(no_page.ok);
  EXPECT_NE(no_page.json.find("the call has no page to send to"), std::string::npos);
}

TEST_F(CallMediaServiceCommandsTest, InlineControlsReturnAtOnceWhileTheMediaTablesAreHeld) {
  // A leg start or end holds the call table for a while; the GTK thread
  // that dispatches the controls and reads must not wait for that.
  register_call_stats_commands(registry_);
  add_test_leg(*media_, "c", "p");
  struct Case {
    const char* name;
    const char* args;
  } cases[] = {
      {"call_media_watch", R"({"callId":"c","peer":"p","onFrame":"__CHANNEL__:1"})"},
      {"call_media_retry_camera", R"({"callId":"c"})"},
      {"call_media_set_mic", R"({"callId":"c","on":true})"},
      {"call_media_stats", R"({"callId":"c"})"},
      {"call_media_diagnostics", R"({"callId":"c"})"},
      {"call_media_stop", R"({"callId":"c"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    app::Reply reply([promise](bool ok, std::string text) {
      promise->set_value(Answer{ok, std::move(text)});
    });
    webview::ChannelMaker make_channel = [page = page_](std::uint32_t id) {
      return webview::Channel(page, id);
    };
    app::Dispatcher dispatcher(registry_, env_);
    // Another thread holds the call table until told to let go (or, should
    // the dispatch wait for it, for a few seconds).
    std::promise<void> held, release;
    std::thread holder([&] {
      std::lock_guard calls_held(media_->calls.mutex);
      held.set_value();
      release.get_future().wait_for(std::chrono::seconds(3));
    });
    held.get_future().wait();
    dispatcher.dispatch(
        app::CommandCall{c.name, args(c.args), "main", std::move(reply), std::move(make_channel)});
    // Dispatching came back before the command could run.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set_value();
    holder.join();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    Answer got = answer.get();
    EXPECT_TRUE(got.ok) << got.json;
  }
}

// A peer's restart request waits the leg's restart interval of the timing
// table: shrunk here, a restart 2 s ago is old enough, one just now is not.
TEST_F(CallMediaServiceCommandsTest, APeersRestartRequestWaitsTheTablesRestartInterval) {
  Timings shrunk;
  shrunk.ice_restart_interval = std::chrono::seconds(1);
  ScopedTimings timings(shrunk);
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* call;
    Clock::duration ago;
    bool restarted;
  } cases[] = {
      {"old", std::chrono::seconds(2), true},
      {"new", std::chrono::seconds(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    CallLeg leg;
    leg.caller = true;
    const Clock::time_point last = Clock::now() - c.ago;
    leg.ice_restart_at->value = last;
    std::shared_ptr<IceRestartCell> restart_at = leg.ice_restart_at;
    add_test_leg(*media_, c.call, "p", std::move(leg));
    log::TestSink sink(log::Level::Info);

    Answer answer = page_call("call_media_remote", args(std::string(R"({"callId":")") + c.call +
                                                        R"(","description":{"kind":"restart"}})"));
    EXPECT_EQ(answer.json, R"({"ok":true})");
    // A restart takes the leg's slot, then fails: the leg has no media.
    bool failed = false;
    for (const log::RecordedEvent& e : sink.events_for("tavrin_lib::calls::engine"))
      failed |= e.message == "call media: ICE restart failed";
    EXPECT_EQ(failed, c.restarted);
    std::lock_guard lock(restart_at->mutex);
    EXPECT_EQ(restart_at->value != last, c.restarted);
  }
  EXPECT_TRUE(service_.requests().empty());
}

// Whatever the last reference of a leg or an engine closes runs on the
// blocking pool, not on the worker that let it go.
TEST(ReleaseOnBlockingPool, TheLastReferenceGoesOnThePoolNotOnTheReleasingWorker) {
  struct Recorder {
    explicit Recorder(std::promise<std::thread::id>& p) : dropped(p) {}
    ~Recorder() { dropped.set_value(std::this_thread::get_id()); }
    std::promise<std::thread::id>& dropped;
  };
  std::promise<std::thread::id> dropped;
  std::future<std::thread::id> dropped_on = dropped.get_future();
  Runtime runtime(Runtime::Options{1, 1});
  auto release = [](Runtime& rt, std::shared_ptr<Recorder> last) -> Task<std::thread::id> {
    release_on_blocking_pool(rt, std::move(last));
    co_return std::this_thread::get_id();
  };
  const std::thread::id worker =
      runtime.block_on(release(runtime, std::make_shared<Recorder>(dropped)));
  ASSERT_EQ(dropped_on.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(dropped_on.get(), worker);
}

TEST(CallUnits, AThrowingUnitIsAFailedWorkerAndEngineErrorsComeBackAsText) {
  Runtime runtime(Runtime::Options{2, 2});
  auto throws = []() -> UnitAnswer<int> { throw std::runtime_error("boom"); };
  Result<int> failed = runtime.block_on(run_call_unit<int>(runtime, throws));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "the blocking task panicked: boom");
  auto refuses = []() -> UnitAnswer<void> { return std::unexpected(std::string("add video: x")); };
  Result<void> refused = runtime.block_on(run_call_unit<void>(runtime, refuses));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "add video: x");
  auto works = []() -> UnitAnswer<int> { return 7; };
  EXPECT_EQ(runtime.block_on(run_call_unit<int>(runtime, works)), 7);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
