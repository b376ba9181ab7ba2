// Two desktops call each other through the page commands: real engines,
// legs and forwarders on loopback, the test relaying the descriptions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "tests/app/calls/support/two_desktops.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::calls::test_desktops {
namespace {
namespace TAVRIN_UNITY_ID {

bool has_key_message(const RecordingPageSink& page) {
  for (const auto& message : page.messages())
    if (!message.empty() && message[0] == 1) return true;
  return false;
}

TEST_F(TwoDesktops, LegsConnectWindowsGetKeyFramesAndTheReplayAndHangUpEndsBoth) {
  const std::string call_id = "room/7 x";
  const std::string path_id = "room%2F7%20x";
  log::TestSink sink(log::Level::Info);
  connect(call_id, path_id);
  ASSERT_TRUE(a_->wait_leg_state(call_id, "b", "connected")) << *a_->leg_state(call_id, "b");
  ASSERT_TRUE(b_->wait_leg_state(call_id, "a", "connected")) << *b_->leg_state(call_id, "a");

  // The offer went to b and the answer to a, each with its candidates.
  auto offer = *json::parse(a_->descriptions(path_id).front());
  auto answer = *json::parse(b_->descriptions(path_id).front());
  EXPECT_EQ(*offer.find("kind"), json::Value("offer"));
  EXPECT_EQ(*offer.find("to"), json::Value("b"));
  EXPECT_EQ(*answer.find("kind"), json::Value("answer"));
  EXPECT_EQ(*answer.find("to"), json::Value("a"));
  EXPECT_FALSE(offer.find("candidates")->if_array()->empty());

  // Each side's start window receives the other's video, key frames first.
  for (Desktop* desktop : {a_.get(), b_.get()}) {
    auto page = desktop->page(1);
    EXPECT_TRUE(eventually([&] { return has_key_message(*page); })) << desktop->name();
  }

  // A window that comes later is brought up to date from the last key frame.
  PageAnswer watched =
      a_->call("call_media_watch", R"({"callId":"room/7 x","peer":"b","onFrame":"__CHANNEL__:2"})");
  ASSERT_TRUE(watched.ok) << watched.json;
  EXPECT_EQ(watched.json, "null");
  auto late = a_->page(2);
  ASSERT_TRUE(late->wait_for(1, kLimit));
  EXPECT_EQ(late->messages().front().front(), 1);
  // The first page has the stream no more once the late one took it over;
  // the late one goes on receiving.
  const std::size_t now = late->messages().size();
  EXPECT_TRUE(late->wait_for(now + 3, kLimit));

  // The own video of a call reaches a window watching it.
  PageAnswer own =
      a_->call("call_media_watch", R"({"callId":"room/7 x","own":true,"onFrame":"__CHANNEL__:3"})");
  ASSERT_TRUE(own.ok) << own.json;
  EXPECT_TRUE(a_->page(3)->wait_for(3, kLimit));

  // Hang-up ends the media on each side and tells each service.
  for (Desktop* desktop : {a_.get(), b_.get()}) {
    PageAnswer hung_up = desktop->call("call_hangup", R"({"callId":"room/7 x"})");
    EXPECT_TRUE(hung_up.ok) << hung_up.json;
    EXPECT_EQ(hung_up.json, "null");
    EXPECT_FALSE(desktop->media().has_call(call_id));
    EXPECT_EQ(desktop->service().count("POST", "/calls/" + path_id + "/hangup"), 1u);
  }

  // The log tells the story without local addresses.
  std::size_t offers_out = 0, answers_out = 0, connected = 0;
  for (const log::RecordedEvent& e : sink.events_for("tavrin_lib::calls::engine")) {
    offers_out += e.message == "call media: offer out";
    answers_out += e.message == "call media: answer out";
    if (e.message == "call media" && *e.field("state") == "connected") ++connected;
  }
  EXPECT_EQ(offers_out, 1u);
  EXPECT_EQ(answers_out, 1u);
  EXPECT_EQ(connected, 2u);
}

TEST_F(TwoDesktops,
       AScreenShareReachesThePeersScreenWindowStatsShowTheLegAndHangUpLeavesTheReport) {
  tavrin::test::ScopedEnv screen{"TAVRIN_CALL_SCREEN"};
  screen.set("TAVRIN_CALL_SCREEN", "pattern");
  const std::string call_id = "share 1";
  const std::string path_id = "share%201";
  connect(call_id, path_id);
  ASSERT_TRUE(a_->wait_leg_state(call_id, "b", "connected"));
  ASSERT_TRUE(b_->wait_leg_state(call_id, "a", "connected"));

  // b's window for a's screen waits; a shares and the service agrees.
  PageAnswer watched =
      b_->call("call_media_watch",
               R"({"callId":"share 1","peer":"a","screen":true,"onFrame":"__CHANNEL__:4"})");
  ASSERT_TRUE(watched.ok) << watched.json;
  a_->service().route("POST", "/calls/" + path_id + "/share", {200, R"({"on":true})"});
  PageAnswer shared = a_->call("call_share", R"({"callId":"share 1","on":true})");
  ASSERT_TRUE(shared.ok) << shared.json;
  EXPECT_EQ(shared.json, R"({"on":true})");
  auto screen_page = b_->page(4);
  EXPECT_TRUE(eventually([&] { return has_key_message(*screen_page); }));

  // The statistics show the connected leg, the share and frames opened.
  json::Value stats = a_->call("call_media_stats", R"({"callId":"share 1"})").value();
  ASSERT_TRUE(stats.is_object()) << json::write_text(stats);
  EXPECT_EQ(*stats.pointer("/legs/b/connection"), json::Value("connected"));
  EXPECT_EQ(*stats.find("connection"), json::Value("connected"));
  EXPECT_EQ(*stats.find("sharing"), json::Value(true));
  EXPECT_EQ(*stats.find("frames_refused"), json::Value(0));
  EXPECT_GT(stats.find("frames_decrypted")->as_f64().value_or(0), 0);

  // Switching off tells the service; hang-up leaves the "ended" report.
  PageAnswer off = a_->call("call_share", R"({"callId":"share 1","on":false})");
  EXPECT_TRUE(off.ok) << off.json;
  EXPECT_EQ(a_->service().count("POST", "/calls/" + path_id + "/share"), 2u);
  EXPECT_TRUE(a_->call("call_hangup", R"({"callId":"share 1"})").ok);
  PageAnswer report = a_->call("call_media_diagnostics", R"({"callId":"share 1"})");
  ASSERT_TRUE(report.ok) << report.json;
  EXPECT_NE(report.value().if_string()->find("ended"), std::string::npos) << report.json;
}

// The group changed: the service hands both sides a new key under a new
// epoch; each engine's follower installs it and frames sealed under it open.
TEST_F(TwoDesktops, ANewCallKeyIsFollowedOnBothSidesAndFramesStillOpen) {
  connect("keyed", "keyed");
  ASSERT_TRUE(a_->wait_leg_state("keyed", "b", "connected"));
  ASSERT_TRUE(b_->wait_leg_state("keyed", "a", "connected"));
  const auto engine_of = [](Desktop& d) { return d.media().call_engine_of("keyed"); };
  const auto epoch_of = [&](Desktop& d) -> std::optional<std::uint64_t> {
    auto engine = engine_of(d);
    if (!engine || !engine->sframe) return std::nullopt;
    std::lock_guard lock(engine->sframe->mutex);
    return engine->sframe->context.current_epoch();
  };
  ASSERT_EQ(epoch_of(*a_), 1u);
  ASSERT_EQ(epoch_of(*b_), 1u);

  std::uint32_t own_index = 0;
  for (Desktop* desktop : {a_.get(), b_.get()}) {
    desktop->service().route(
        "GET", "/calls/keyed/key",
        {200, json::write_text(json::Value::object({{"epoch", 2},
                                                    {"key_b64", "EBESExQVFhcYGRobHB0eHw=="},
                                                    {"own_index", own_index++}}))});
  }
  EXPECT_TRUE(eventually([&] { return epoch_of(*a_) == 2u && epoch_of(*b_) == 2u; }));

  using Counters = call::FrameCounters;
  const auto opened = [&](Desktop& d) {
    return engine_of(d)->frame_counters->get(Counters::VideoOpened);
  };
  const std::uint64_t at_a = opened(*a_), at_b = opened(*b_);
  EXPECT_TRUE(eventually([&] { return opened(*a_) >= at_a + 10 && opened(*b_) >= at_b + 10; }));
}

TEST_F(TwoDesktops, ASecondStartOfTheSameLegAndAnotherCallShareNothing) {
  connect("c1", "c1");
  ASSERT_TRUE(a_->wait_leg_state("c1", "b", "connected"));
  // The leg is there: nothing new is started or asked for.
  const std::size_t asked = a_->service().requests().size();
  PageAnswer again =
      a_->call("call_media_start",
               R"({"callId":"c1","role":"caller","peer":"b","onFrame":"__CHANNEL__:5"})");
  EXPECT_EQ(again.json, R"({"started":false})");
  EXPECT_EQ(a_->service().requests().size(), asked);
  // A second call has an engine of its own; the first is asked to hold.
  log::TestSink sink(log::Level::Warn);
  a_->serve_call("c2");
  PageAnswer other =
      a_->call("call_media_start",
               R"({"callId":"c2","role":"callee","peer":"b","onFrame":"__CHANNEL__:6"})");
  EXPECT_EQ(other.json, R"({"started":true})");
  EXPECT_NE(a_->media().call_engine_of("c1"), a_->media().call_engine_of("c2"));
  bool held = false;
  for (const log::RecordedEvent& e : sink.events_for("tavrin_lib::calls::engine"))
    held |= e.message == "call media: another call had the devices; it is put on hold" &&
            *e.field("held") == "c1" && *e.field("call") == "c2";
  EXPECT_TRUE(held);
}

TEST_F(TwoDesktops, ANetworkChangeRestartsIceThroughTheCallerAndTheLegsStayConnected) {
  connect("c1", "c1");
  ASSERT_TRUE(a_->wait_leg_state("c1", "b", "connected"));
  ASSERT_TRUE(b_->wait_leg_state("c1", "a", "connected"));

  // The answering side asks its peer; the caller restarts with a new offer.
  PageAnswer asked = b_->call("call_media_network_changed", "{}");
  EXPECT_EQ(asked.json, R"({"asked":1,"restarted":0})");
  json::Value request = *json::parse(b_->descriptions("c1").back());
  EXPECT_EQ(request, *json::parse(R"({"candidates":[],"kind":"restart","sdp":"","to":"a"})"));
  const std::size_t offers_before = a_->descriptions("c1").size();
  PageAnswer restarted = relay(*b_, *a_, "c1", "c1");
  EXPECT_EQ(restarted.json, R"({"ok":true})");
  ASSERT_EQ(a_->descriptions("c1").size(), offers_before + 1);
  json::Value offer = *json::parse(a_->descriptions("c1").back());
  EXPECT_EQ(*offer.find("kind"), json::Value("offer"));

  // The new offer is answered and applied like the first; media goes on.
  PageAnswer answered = relay(*a_, *b_, "c1", "c1");
  ASSERT_TRUE(answered.ok) << answered.json;
  PageAnswer applied = relay(*b_, *a_, "c1", "c1");
  ASSERT_TRUE(applied.ok) << applied.json;
  EXPECT_TRUE(a_->wait_leg_state("c1", "b", "connected"));
  EXPECT_TRUE(b_->wait_leg_state("c1", "a", "connected"));
  auto page = a_->page(1);
  const std::size_t frames = page->messages().size();
  EXPECT_TRUE(page->wait_for(frames + 10, kLimit));

  // A second request within the restart spacing changes nothing.
  PageAnswer again = b_->call("call_media_network_changed", "{}");
  EXPECT_EQ(again.json, R"({"asked":1,"restarted":0})");
  const std::size_t offers = a_->descriptions("c1").size();
  EXPECT_EQ(relay(*b_, *a_, "c1", "c1").json, R"({"ok":true})");
  EXPECT_EQ(a_->descriptions("c1").size(), offers);
}

TEST_F(TwoDesktops, HoldAndResumeThroughThePageAndTheVideoComesBack) {
  connect("c1", "c1");
  ASSERT_TRUE(b_->wait_leg_state("c1", "a", "connected"));
  auto page = b_->page(1);  // a's video at b
  ASSERT_TRUE(page->wait_for(1, kLimit));

  a_->service().route("POST", "/calls/c1/hold", {200, R"({"held":true})"});
  PageAnswer held = a_->call("call_media_hold", R"({"callId":"c1","on":true})");
  EXPECT_EQ(held.json, R"({"on_hold":true})");
  PageAnswer told = a_->call("call_hold", R"({"callId":"c1","on":false})");
  EXPECT_EQ(told.json, R"({"held":true})");
  EXPECT_EQ(a_->service().count("POST", "/calls/c1/hold"), 1u);
  const std::size_t frames = page->messages().size();
  EXPECT_TRUE(page->wait_for(frames + 10, kLimit));
  EXPECT_EQ(a_->leg_state("c1", "b"), "connected");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls::test_desktops
