// A call between this app's page commands and a browser that does SFrame
// itself: headless Chromium on the engine tests' peer page, handed our
// offer through the fake service and its answer handed back, each side
// keyed with the call key under its own index. It runs wherever Chromium is
// installed.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "app/call_data.hpp"
#include "app/calls/call_signalling.hpp"
#include "base/json/record.hpp"
#include "call/frame_transform.hpp"
#include "tests/app/calls/support/two_desktops.hpp"
#include "tests/call/browser/sframe_peer.hpp"

namespace tavrin::calls::test_desktops {
namespace {
namespace TAVRIN_UNITY_ID {

using call::test::BrowserDescription;
using call::test::SframeBrowserPeer;

constexpr int kVideoFrames = 30;
constexpr int kAudioFrames = 50;

TEST_F(TwoDesktops, OurCommandsAndABrowserOpenAndDecodeEachOthersVp8AndOpus) {
  const auto browser = SframeBrowserPeer::find_browser();
  if (!browser) GTEST_SKIP() << "no Chromium installed (or TAVRIN_BROWSER_PEER=0)";
  const std::string call_id = "web call/1";
  const std::string path_id = "web%20call%2F1";
  a_->serve_call(path_id);

  // Our side calls: the offer goes to the service, which hands it on.
  PageAnswer started =
      a_->call("call_media_start",
               R"({"callId":"web call/1","role":"caller","peer":"web","onFrame":"__CHANNEL__:1"})");
  ASSERT_EQ(started.json, R"({"started":true})");
  std::vector<std::string> posted = a_->descriptions(path_id);
  ASSERT_EQ(posted.size(), 1u);
  call::CallDescription offer = read_call_description(*json::parse(posted[0]));
  ASSERT_FALSE(offer.candidates.empty());

  // The key the service hands both sides; the browser under index 1.
  const std::string key_b64 = kKey;
  const std::vector<std::uint8_t> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::vector<std::uint8_t> label(call_id.begin(), call_id.end());
  auto peer = SframeBrowserPeer::start(*browser, BrowserDescription{offer.sdp, offer.candidates},
                                       {key, 1, 1, label}, {kVideoFrames, kAudioFrames});
  ASSERT_TRUE(peer.has_value()) << peer.error();
  auto& page = **peer;
  auto answer = page.await_answer();
  ASSERT_TRUE(answer.has_value()) << answer.error();

  // The service hands the browser's answer back through call_media_remote.
  json::Value body = write_call_description_json(
      "answer", call::CallDescription{answer->sdp, answer->candidates}, "");
  json::Object args{{"callId", call_id}, {"description", std::move(body)}, {"from", "web"}};
  PageAnswer applied =
      a_->call("call_media_remote", json::write_text(json::Value(std::move(args))));
  ASSERT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(applied.json, R"({"ok":true})");
  EXPECT_TRUE(a_->wait_leg_state(call_id, "web", "connected"));

  auto report = page.await_report();
  ASSERT_TRUE(report.has_value()) << report.error();
  const std::string text = page.report_text();
  ASSERT_EQ(report->find("error"), nullptr) << text;
  EXPECT_EQ(report->find("timed_out"), nullptr) << text;
  // The browser opened and decoded our VP8 and Opus and refused nothing.
  using call::test::report_number;
  EXPECT_GE(report_number(*report, "/sframe/counts/opened/video"), kVideoFrames) << text;
  EXPECT_GE(report_number(*report, "/sframe/counts/opened/audio"), kAudioFrames) << text;
  const json::Value* failed = report->pointer("/sframe/counts/failed");
  ASSERT_TRUE(failed && failed->if_object()) << text;
  EXPECT_TRUE(failed->if_object()->empty()) << text;
  EXPECT_GE(report_number(*report, "/video/framesDecoded"), kVideoFrames) << text;
  EXPECT_GT(report_number(*report, "/audio/totalSamplesReceived"), 0) << text;

  // Our side opened the browser's frames, refused none, and the call
  // window of the leg got its video, a key frame first.
  auto engine = a_->media().call_engine_of(call_id);
  ASSERT_TRUE(engine);
  using Counters = call::FrameCounters;
  EXPECT_TRUE(eventually([&] {
    return engine->frame_counters->get(Counters::VideoOpened) >= kVideoFrames &&
           engine->frame_counters->get(Counters::AudioOpened) >= kAudioFrames;
  }));
  EXPECT_EQ(engine->frame_counters->get(Counters::FramesRefused), 0u);
  auto window = a_->page(1);
  ASSERT_TRUE(window->wait_for(1, kLimit));
  EXPECT_EQ(window->messages().front().front(), 1);

  // The page's statistics say the same: the leg connected, frames opened,
  // none refused.
  json::Value stats = a_->call("call_media_stats", R"({"callId":"web call/1"})").value();
  ASSERT_TRUE(stats.is_object()) << json::write_text(stats);
  const json::Value* connection = stats.pointer("/legs/web/connection");
  const json::Value* opened = stats.find("frames_decrypted");
  const json::Value* refused = stats.find("frames_refused");
  ASSERT_TRUE(connection && opened && refused) << json::write_text(stats);
  EXPECT_EQ(*connection, json::Value("connected"));
  EXPECT_GE(opened->as_f64().value_or(0), kVideoFrames + kAudioFrames);
  EXPECT_EQ(*refused, json::Value(0));

  // Hang-up ends our side and the browser's connection with it.
  PageAnswer hung_up = a_->call("call_hangup", R"({"callId":"web call/1"})");
  EXPECT_TRUE(hung_up.ok) << hung_up.json;
  EXPECT_FALSE(a_->media().has_call(call_id));
  auto ended = page.await_end(kLimit);
  EXPECT_TRUE(ended.has_value()) << ended.error();
  std::cout << "browser: " << text << "\n";
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls::test_desktops
