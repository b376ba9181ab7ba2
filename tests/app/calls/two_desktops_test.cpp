// Two desktops call each other through the page commands: real engines,
// legs and forwarders on loopback, the test relaying the descriptions.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/calls/frame_forwarder.hpp"
#include "base/base64.hpp"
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
// epoch; each engine's follower installs it, frames are sealed under the
// new epoch's key ids from then on and the other side opens them.
TEST_F(TwoDesktops, ANewCallKeyIsFollowedOnBothSidesAndFramesStillOpen) {
  connect("keyed", "keyed");
  ASSERT_TRUE(a_->wait_leg_state("keyed", "b", "connected"));
  ASSERT_TRUE(b_->wait_leg_state("keyed", "a", "connected"));
  const auto sframe_of = [](Desktop& d) {
    auto engine = d.media().call_engine_of("keyed");
    return engine ? engine->sframe : nullptr;
  };
  const auto epoch_of = [&](Desktop& d) -> std::optional<std::uint64_t> {
    auto sframe = sframe_of(d);
    if (!sframe) return std::nullopt;
    std::lock_guard lock(sframe->mutex);
    return sframe->context.current_epoch();
  };
  // The key id d's camera frames go out under in `epoch`.
  const auto camera_kid = [&](Desktop& d, std::uint32_t own_index, std::uint64_t epoch) {
    auto sframe = sframe_of(d);
    std::lock_guard lock(sframe->mutex);
    const std::uint64_t tag = call::SframeContextProbe::sender_tag(sframe->context);
    const auto camera = static_cast<std::uint64_t>(call::SenderKind::Camera);
    return tag << 24 | camera << 20 | std::uint64_t{own_index} << 4 | (epoch & 0xF);
  };
  // Frames `d` sealed under `kid` so far (its sending counter).
  const auto sealed_under = [&](Desktop& d, std::uint64_t kid) {
    auto sframe = sframe_of(d);
    std::lock_guard lock(sframe->mutex);
    return call::SframeContextProbe::counter(sframe->context, kid).value_or(0);
  };
  // Whether `d` opened a frame under `kid`: receive keys are kept only then.
  const auto opened_under = [&](Desktop& d, std::uint64_t kid) {
    auto sframe = sframe_of(d);
    std::lock_guard lock(sframe->mutex);
    return call::SframeContextProbe::has_key(sframe->context, kid);
  };
  ASSERT_EQ(epoch_of(*a_), 1u);
  ASSERT_EQ(epoch_of(*b_), 1u);
  const std::uint64_t a_old = camera_kid(*a_, 0, 1), a_new = camera_kid(*a_, 0, 2);
  const std::uint64_t b_old = camera_kid(*b_, 1, 1), b_new = camera_kid(*b_, 1, 2);
  EXPECT_TRUE(eventually([&] { return sealed_under(*a_, a_old) > 0 && opened_under(*b_, a_old); }));

  const std::string new_key_b64 = "EBESExQVFhcYGRobHB0eHw==";
  std::uint32_t own_index = 0;
  for (Desktop* desktop : {a_.get(), b_.get()}) {
    desktop->service().route(
        "GET", "/calls/keyed/key",
        {200, json::write_text(json::Value::object(
                  {{"epoch", 2}, {"key_b64", new_key_b64}, {"own_index", own_index++}}))});
  }
  ASSERT_TRUE(eventually([&] { return epoch_of(*a_) == 2u && epoch_of(*b_) == 2u; }));

  // Nothing goes out under the old key ids once the new epoch is in.
  const std::uint64_t a_old_count = sealed_under(*a_, a_old);
  const std::uint64_t b_old_count = sealed_under(*b_, b_old);
  EXPECT_TRUE(
      eventually([&] { return sealed_under(*a_, a_new) >= 10 && sealed_under(*b_, b_new) >= 10; }));
  EXPECT_EQ(sealed_under(*a_, a_old), a_old_count);
  EXPECT_EQ(sealed_under(*b_, b_old), b_old_count);
  EXPECT_TRUE(eventually([&] { return opened_under(*b_, a_new) && opened_under(*a_, b_new); }));

  // What a seals now opens with the new key alone.
  auto sealed = [&] {
    auto sframe = sframe_of(*a_);
    std::lock_guard lock(sframe->mutex);
    return sframe->context.protect(3, {}, std::vector<std::uint8_t>{1, 2, 3});
  }();
  ASSERT_TRUE(sealed.has_value());
  call::SframeContext outsider(call::SframeSuite::Aes128GcmSha256, {});
  std::vector<std::uint8_t> new_key = *base64_decode(new_key_b64);
  ASSERT_TRUE(outsider.set_key(2, new_key, 9));
  auto opened = outsider.unprotect({}, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, (std::vector<std::uint8_t>{1, 2, 3}));

  using Counters = call::FrameCounters;
  const auto opened_video = [&](Desktop& d) {
    return d.frame_counters("keyed")->get(Counters::VideoOpened);
  };
  const std::uint64_t at_a = opened_video(*a_), at_b = opened_video(*b_);
  EXPECT_TRUE(
      eventually([&] { return opened_video(*a_) >= at_a + 10 && opened_video(*b_) >= at_b + 10; }));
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

// The ICE credentials ("a=ice-ufrag:", "a=ice-pwd:") of a description's SDP.
std::set<std::string> ice_credentials(const std::string& description) {
  json::Value parsed = *json::parse(description);
  const std::string* sdp = parsed.find("sdp")->if_string();
  std::set<std::string> out;
  std::istringstream lines(sdp ? *sdp : "");
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("a=ice-ufrag:") || line.starts_with("a=ice-pwd:")) out.insert(line);
  }
  return out;
}

bool share_any(const std::set<std::string>& x, const std::set<std::string>& y) {
  for (const std::string& item : x)
    if (y.contains(item)) return true;
  return false;
}

// A second network change after the first restart: within the restart
// interval it changes nothing, past it the caller restarts again. The
// interval comes from the timing table, so neither depends on how fast the
// machine is.
struct RestartSpacing {
  const char* name;
  Timings::Duration interval;
  bool second_restarts;
  friend void PrintTo(const RestartSpacing& spacing, std::ostream* out) { *out << spacing.name; }
};

class RestartingDesktops : public TwoDesktops,
                           public ::testing::WithParamInterface<RestartSpacing> {
 protected:
  RestartingDesktops() : TwoDesktops(with_restart_interval(GetParam().interval)) {}

  static Timings with_restart_interval(Timings::Duration interval) {
    Timings table;
    table.ice_restart_interval = interval;
    return table;
  }
};

TEST_P(RestartingDesktops, ANetworkChangeRestartsIceThroughTheCallerAndTheLegsStayConnected) {
  connect("c1", "c1");
  ASSERT_TRUE(a_->wait_leg_state("c1", "b", "connected"));
  ASSERT_TRUE(b_->wait_leg_state("c1", "a", "connected"));
  const std::set<std::string> first_offer = ice_credentials(a_->descriptions("c1").front());
  const std::set<std::string> first_answer = ice_credentials(b_->descriptions("c1").front());
  ASSERT_EQ(first_offer.size(), 2u);
  ASSERT_EQ(first_answer.size(), 2u);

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
  // Fresh credentials on both sides: the offer's and the answer's.
  const std::set<std::string> restart_offer = ice_credentials(a_->descriptions("c1").back());
  EXPECT_EQ(restart_offer.size(), 2u);
  EXPECT_FALSE(share_any(restart_offer, first_offer));

  // The new offer is answered and applied like the first; media goes on.
  using Counters = call::FrameCounters;
  auto at_a = a_->frame_counters("c1"), at_b = b_->frame_counters("c1");
  PageAnswer answered = relay(*a_, *b_, "c1", "c1");
  ASSERT_TRUE(answered.ok) << answered.json;
  const std::set<std::string> restart_answer = ice_credentials(b_->descriptions("c1").back());
  EXPECT_EQ(restart_answer.size(), 2u);
  EXPECT_FALSE(share_any(restart_answer, first_answer));
  PageAnswer applied = relay(*b_, *a_, "c1", "c1");
  ASSERT_TRUE(applied.ok) << applied.json;
  EXPECT_TRUE(a_->wait_leg_state("c1", "b", "connected"));
  EXPECT_TRUE(b_->wait_leg_state("c1", "a", "connected"));
  const std::uint64_t a_opened = at_a->get(Counters::VideoOpened);
  const std::uint64_t b_opened = at_b->get(Counters::VideoOpened);
  EXPECT_TRUE(eventually([&] {
    return at_a->get(Counters::VideoOpened) >= a_opened + 10 &&
           at_b->get(Counters::VideoOpened) >= b_opened + 10;
  }));

  // The caller's own network change comes next.
  const std::size_t offers = a_->descriptions("c1").size();
  PageAnswer again = a_->call("call_media_network_changed", "{}");
  EXPECT_EQ(again.json, GetParam().second_restarts ? R"({"asked":0,"restarted":1})"
                                                   : R"({"asked":0,"restarted":0})");
  if (GetParam().second_restarts) {
    ASSERT_EQ(a_->descriptions("c1").size(), offers + 1);
    EXPECT_FALSE(share_any(ice_credentials(a_->descriptions("c1").back()), restart_offer));
  } else {
    EXPECT_EQ(a_->descriptions("c1").size(), offers);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Spacing, RestartingDesktops,
    ::testing::Values(RestartSpacing{"WithinTheInterval", std::chrono::hours(1), false},
                      RestartSpacing{"PastTheInterval", std::chrono::nanoseconds(1), true}),
    [](const ::testing::TestParamInfo<RestartSpacing>& info) { return info.param.name; });

// Waits until `count` has grown by `more` from now (false after the
// limit): a window measured in frames received rather than in time.
bool wait_for_more(const std::function<std::uint64_t()>& count, std::uint64_t more) {
  const std::uint64_t from = count();
  return eventually([&] { return count() >= from + more; });
}

TEST_F(TwoDesktops, HoldStopsWhatThePeerOpensAndResumeBringsItBack) {
  connect("c1", "c1");
  ASSERT_TRUE(a_->wait_leg_state("c1", "b", "connected"));
  ASSERT_TRUE(b_->wait_leg_state("c1", "a", "connected"));
  using Counters = call::FrameCounters;
  auto at_a = a_->frame_counters("c1"), at_b = b_->frame_counters("c1");
  // a's media as b opens it, and b's video as a opens it: b is not held,
  // so the latter measures the windows.
  const auto audio_from_a = [&] { return at_b->get(Counters::AudioOpened); };
  const auto video_from_a = [&] { return at_b->get(Counters::VideoOpened); };
  const auto video_from_b = [&] { return at_a->get(Counters::VideoOpened); };
  ASSERT_TRUE(wait_for_more(audio_from_a, 10));
  ASSERT_TRUE(wait_for_more(video_from_a, 10));

  a_->service().route("POST", "/calls/c1/hold", {200, R"({"held":true})"});
  PageAnswer held = a_->call("call_media_hold", R"({"callId":"c1","on":true})");
  EXPECT_EQ(held.json, R"({"on_hold":true})");
  // What a sent before the hold has arrived once b's video reached a ten
  // more times; while it reaches a thirty more, nothing of a's opens at b.
  ASSERT_TRUE(wait_for_more(video_from_b, 10));
  const std::uint64_t audio_held = audio_from_a(), video_held = video_from_a();
  ASSERT_TRUE(wait_for_more(video_from_b, 30));
  EXPECT_EQ(audio_from_a(), audio_held);
  EXPECT_EQ(video_from_a(), video_held);
  EXPECT_EQ(a_->leg_state("c1", "b"), "connected");

  // Resuming through call_hold tells the service too; both kinds come back.
  PageAnswer told = a_->call("call_hold", R"({"callId":"c1","on":false})");
  EXPECT_EQ(told.json, R"({"held":true})");
  EXPECT_EQ(a_->service().count("POST", "/calls/c1/hold"), 1u);
  EXPECT_TRUE(wait_for_more(audio_from_a, 10));
  EXPECT_TRUE(wait_for_more(video_from_a, 10));
  auto page = b_->page(1);  // a's video at b
  const std::size_t frames = page->messages().size();
  EXPECT_TRUE(page->wait_for(frames + 10, kLimit));
}

// a calls b, then c. When b's leg ends, c still gets a's camera, and a's
// own window, which b's leg fed, is fed by c's leg now.
TEST_F(ThreeDesktops, TheRemainingLegKeepsTheCallersVideoAfterTheFirstLegEnds) {
  connect("trio", "trio");
  connect(*c_, "trio", "trio", 2);
  ASSERT_TRUE(a_->wait_leg_state("trio", "b", "connected"));
  ASSERT_TRUE(a_->wait_leg_state("trio", "c", "connected"));
  ASSERT_TRUE(c_->wait_leg_state("trio", "a", "connected"));
  PageAnswer own =
      a_->call("call_media_watch", R"({"callId":"trio","own":true,"onFrame":"__CHANNEL__:3"})");
  ASSERT_TRUE(own.ok) << own.json;
  auto own_page = a_->page(3);
  auto at_c = c_->page(1);  // a's video at c
  ASSERT_TRUE(own_page->wait_for(10, kLimit));
  ASSERT_TRUE(at_c->wait_for(10, kLimit));
  ASSERT_EQ(a_->media().video_peer("trio"), "b");

  PageAnswer stopped = a_->call("call_media_stop", R"({"callId":"trio","peer":"b"})");
  ASSERT_TRUE(stopped.ok) << stopped.json;
  EXPECT_FALSE(a_->leg_state("trio", "b"));
  EXPECT_EQ(a_->media().video_peer("trio"), "c");
  // More than a forwarder's queue could still hold from before the end.
  const std::size_t more = kFrameQueueCapacity + 10;
  const std::size_t own_now = own_page->messages().size();
  const std::size_t c_now = at_c->messages().size();
  EXPECT_TRUE(own_page->wait_for(own_now + more, kLimit));
  EXPECT_TRUE(at_c->wait_for(c_now + more, kLimit));
  EXPECT_EQ(a_->leg_state("trio", "c"), "connected");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls::test_desktops
