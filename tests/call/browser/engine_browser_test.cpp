// One call engine leg against a peer whose SFrame was written apart from
// ours: headless Chromium on the page of tests/call/browser/, keyed with the
// same call key under its own index. The leg is made, offered and finished
// as the app does it; each side must open and decode the other's VP8 and
// Opus. It runs wherever Chromium is installed (CI installs it).
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "base/async/timing.hpp"
#include "base/json/reader.hpp"
#include "call/camera_feed.hpp"
#include "call/controls.hpp"
#include "call/engine.hpp"
#include "call/leg.hpp"
#include "call/negotiation.hpp"
#include "call/rtc_stats.hpp"
#include "tests/call/browser/browser_checks.hpp"
#include "tests/call/browser/sframe_peer.hpp"
#include "tests/call/leg_support.hpp"

namespace tavrin::call::test {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

// What each side must have opened and decoded: a second of video and of
// audio, past any start-up losses.
constexpr int kVideoFrames = 30;
constexpr int kAudioFrames = 50;
// Bounds on our side once the browser reported (it keeps sending until it
// is stopped); they only keep a fault from hanging the test.
constexpr auto kOurLimit = 30s;
constexpr auto kStatsLimit = 10s;

// The leg's statistics report, or none when it did not come in time.
std::optional<std::string> leg_stats_text(LegMedia& leg) {
  auto reply = std::make_shared<std::promise<std::string>>();
  auto got = reply->get_future();
  leg.peer_connection->get_stats([reply](std::string json) { reply->set_value(std::move(json)); });
  if (got.wait_for(kStatsLimit) != std::future_status::ready) return std::nullopt;
  return got.get();
}

// The received audio's energy: above zero only when what was decoded and
// played was not silence.
double received_audio_energy(const std::string& report) {
  auto parsed = json::parse(report);
  if (!parsed || !parsed->if_array()) return 0;
  for (const json::Value& stat : *parsed->if_array()) {
    const json::Value* type = stat.find("type");
    const json::Value* kind = stat.find("kind");
    if (type && type->if_string() && *type->if_string() == "inbound-rtp" && kind &&
        kind->if_string() && *kind->if_string() == "audio") {
      return report_number(stat, "/totalAudioEnergy");
    }
  }
  return 0;
}

TEST(EngineBrowser, AnEngineLegAndTheBrowserOpenAndDecodeEachOthersVp8AndOpus) {
  const auto browser = SframeBrowserPeer::find_browser();
  if (!browser) GTEST_SKIP() << "no Chromium installed (or TAVRIN_BROWSER_PEER=0)";

  // The app's engine: pattern video from the first leg on, the silent audio
  // device, our index 0 under the call key's epoch 1.
  auto engine = make_engine(engine_config(VideoSource::Pattern, true));
  ASSERT_TRUE(engine);
  const std::vector<std::uint8_t> base_key = random_call_key();
  set_call_key(*engine, 1, base_key, 0);
  auto decoded = std::make_shared<DecodedMedia>();
  auto made = make_leg(engine, false, [decoded](ByteView frame, bool, std::int64_t) {
    return decoded->video(frame);
  });
  ASSERT_TRUE(made.leg);
  LegMedia& leg = *made.leg;

  auto offer = make_call_offer(leg, timings().call_gathering_wait);
  ASSERT_TRUE(offer.has_value()) << offer.error();
  ASSERT_FALSE(offer->candidates.empty());
  auto started = SframeBrowserPeer::start(*browser, {offer->sdp, offer->candidates},
                                          {base_key, 1, 1, bytes_of("call-engine-peer")},
                                          {kVideoFrames, kAudioFrames});
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& page = **started;
  auto answer = page.await_answer();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  auto applied = apply_remote_description(leg, {answer->sdp, answer->candidates});
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_TRUE(made.record->wait_state(LegConnectionState::Connected));

  auto report = page.await_report();
  ASSERT_TRUE(report.has_value()) << report.error();
  const std::string text = page.report_text();
  // Our side counts what it got while the browser still sends.
  decoded->wait(kVideoFrames, 0, kOurLimit);
  std::optional<RtcStatsSnapshot> stats;
  double energy = 0;
  eventually(
      [&] {
        const auto now = leg_stats_text(leg);
        stats = now ? parse_rtc_stats_json(*now) : std::nullopt;
        energy = now ? received_audio_energy(*now) : 0;
        return stats && stats->audio_in &&
               stats->audio_in->total_samples_received >=
                   static_cast<std::uint64_t>(kAudioFrames) * 960 &&
               energy > 0;
      },
      kOurLimit);
  close_call_leg(leg);
  // Closing the leg ends the browser's connection too, without waiting for
  // its consent checks to run out.
  auto ended = page.await_end(kOurLimit);
  EXPECT_TRUE(ended.has_value()) << ended.error();

  // The browser opened the engine's microphone and camera frames, under
  // epoch slot 1 and our index 0, refused none and decoded the pattern.
  expect_page_opened_ours(*report, text, kVideoFrames, kAudioFrames);
  if (HasFatalFailure()) return;
  // The pattern's picture, which the sender scales down while its bit rate
  // estimate is low (to even sizes, so the shape is kept within rounding).
  const double browser_width = report_number(*report, "/video/frameWidth");
  const double browser_height = report_number(*report, "/video/frameHeight");
  EXPECT_GT(browser_height, 0) << text;
  EXPECT_LE(browser_width, kPatternWidth) << text;
  EXPECT_LE(browser_height, kPatternHeight) << text;
  EXPECT_NEAR(browser_width / std::max(browser_height, 1.0), double(kPatternWidth) / kPatternHeight,
              0.03)
      << text;
  // Played out from decoded Opus, not concealed.
  const double samples = report_number(*report, "/audio/totalSamplesReceived");
  EXPECT_GT(samples, 0) << text;
  EXPECT_LT(report_number(*report, "/audio/concealedSamples"), samples / 2) << text;

  // The engine's receivers opened the browser's frames and refused none;
  // its VP8 decodes from the camera sink, its Opus through the leg's audio
  // path (played, mostly not concealed, and not silence).
  const CallEngine& e = *engine;
  const auto count = [&](FrameCounters::Index i) { return e.frame_counters->get(i); };
  EXPECT_EQ(count(FrameCounters::FramesRefused), 0u);
  EXPECT_EQ(count(FrameCounters::VideoNotTaken), 0u);
  EXPECT_EQ(count(FrameCounters::ScreenOpened), 0u);
  EXPECT_GE(count(FrameCounters::VideoOpened), static_cast<std::uint64_t>(kVideoFrames));
  EXPECT_GE(count(FrameCounters::AudioOpened), static_cast<std::uint64_t>(kAudioFrames));
  EXPECT_GT(count(FrameCounters::VideoSealed), 0u);
  EXPECT_GT(count(FrameCounters::AudioSealed), 0u);
  const auto ours = decoded->read([](const DecodedMedia& d) {
    return std::tuple(d.video_frames, d.video_failures, d.width, d.height);
  });
  const auto& [video, video_failures, width, height] = ours;
  EXPECT_GE(video, kVideoFrames);
  EXPECT_EQ(video_failures, 0);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  ASSERT_TRUE(stats && stats->audio_in);
  const AudioInStats& audio = *stats->audio_in;
  EXPECT_GE(audio.total_samples_received, static_cast<std::uint64_t>(kAudioFrames) * 960);
  EXPECT_LT(audio.concealed_samples, audio.total_samples_received / 2);
  EXPECT_GT(energy, 0);

  std::cout << "browser: " << text << "\nours: video decoded " << video << " (" << width << "x"
            << height << "), audio played " << audio.total_samples_received << " samples ("
            << audio.concealed_samples << " concealed, energy " << energy << "); counters";
  for (std::size_t i = 0; i < FrameCounters::kCount; ++i) {
    std::cout << " " << FrameCounters::kNames[i] << "="
              << count(static_cast<FrameCounters::Index>(i));
  }
  std::cout << "\n";
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::test
