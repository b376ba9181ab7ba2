// Our SFrame against an SFrame written apart from it: headless Chromium whose
// page seals and opens every frame itself (tests/call/browser/sframe_peer.*),
// with our frame transformers on a binding peer connection. Each side must
// open and decode the other's VP8 and Opus. It runs wherever Chromium is
// installed (CI installs it).
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <set>
#include <tuple>

#include "call/frame_transform.hpp"
#include "call/rtc/peer_connection.hpp"
#include "tests/call/browser/browser_checks.hpp"
#include "tests/call/browser/sframe_peer.hpp"
#include "tests/call/rtc/support/harness.hpp"
#include "tests/call/test_util.hpp"

namespace tavrin::call::test {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

// What the browser must have decoded and opened (and so must we): a second
// of video and of audio, past any start-up losses.
constexpr int kVideoFrames = 30;
constexpr int kAudioFrames = 50;
// Our side keeps receiving once the browser reported; the browser sends at
// its own pace, so this only bounds a fault.
constexpr auto kOurLimit = 30s;

// Our transformer states behind the binding's transformer interface.
class Protect : public rtc::FrameTransformer {
 public:
  explicit Protect(SenderTransformState state) : state_(std::move(state)) {}
  FrameFate transform(TransformableFrame& frame) override {
    return protect_outgoing_frame(state_, frame);
  }

 private:
  SenderTransformState state_;
};

class Unprotect : public rtc::FrameTransformer {
 public:
  // `arrived` sees each frame as it came; `opened` each one let through.
  std::function<void(ByteView)> arrived;
  std::function<void(const TransformableFrame&)> opened;
  ReceiverTransformState state;

  FrameFate transform(TransformableFrame& frame) override {
    if (arrived) arrived(frame.payload());
    const FrameFate fate = unprotect_incoming_frame(state, frame);
    if (fate == FrameFate::Forward && opened) opened(frame);
    return fate;
  }
};

TEST(SframeBrowser, BothSidesOpenAndDecodeTheOthersVp8AndOpus) {
  const auto browser = SframeBrowserPeer::find_browser();
  if (!browser) GTEST_SKIP() << "no Chromium installed (or TAVRIN_BROWSER_PEER=0)";

  const std::vector<std::uint8_t> base_key = random_call_key();
  const std::string label = "call-browser-peer";
  SframeContext context(SframeSuite::Aes128GcmSha256, bytes_of(label));
  ASSERT_TRUE(context.set_key(1, base_key, 0).has_value());
  auto sframe = std::make_shared<SharedSframe>(std::move(context));
  auto counters = std::make_shared<FrameCounters>();
  auto decoded = std::make_shared<DecodedMedia>();

  auto factory = rtc::test::make_factory();
  ASSERT_TRUE(factory);
  auto peer = rtc::test::Peer::make(factory);
  auto source = factory->create_audio_source({});
  ASSERT_TRUE(source);
  auto mic = factory->create_audio_track("mic", *source);
  ASSERT_TRUE(mic);
  ASSERT_TRUE(peer.pc->add_track(*mic, {"call"}));
  auto video_source = factory->create_video_source(false);
  auto camera = factory->create_video_track("camera", video_source);
  ASSERT_TRUE(camera);
  ASSERT_TRUE(peer.pc->add_track(*camera, {"call"}));
  rtc::test::PatternFeeder feeder(video_source, 320, 240, 30);

  // Every sender seals and every receiver opens, from the first frame.
  for (const auto& t : peer.pc->transceivers()) {
    const bool audio = t->media_type() == rtc::MediaKind::Audio;
    t->sender()->set_frame_transformer(std::make_shared<Protect>(SenderTransformState{
        sframe, counters, nullptr, nullptr, audio ? SenderKind::Audio : SenderKind::Camera}));
    auto unprotect = std::make_shared<Unprotect>();
    unprotect->state.sframe = sframe;
    unprotect->state.counters = counters;
    unprotect->arrived = [decoded](ByteView frame) {
      if (auto header = parse_sframe_header(frame)) decoded->kid(header->kid);
    };
    if (audio) {
      unprotect->opened = [decoded](const TransformableFrame& f) { decoded->audio(f.payload()); };
    } else {
      unprotect->state.sink = [decoded](ByteView frame, bool, std::int64_t) {
        return decoded->video(frame);
      };
    }
    t->receiver()->set_frame_transformer(unprotect);
  }

  rtc::OfferOptions options;
  options.raw_packetization = true;
  auto offer = rtc::test::await_description(*peer.pc, true, options);
  ASSERT_TRUE(offer.has_value()) << offer.error();
  ASSERT_TRUE(peer.pc->set_local_description(rtc::SdpType::Offer, *offer));
  ASSERT_TRUE(peer.observer->wait_for([&] { return peer.observer->gathering_complete(); }));

  auto started =
      SframeBrowserPeer::start(*browser, {*offer, peer.observer->candidates()},
                               {base_key, 1, 1, bytes_of(label)}, {kVideoFrames, kAudioFrames});
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& page = **started;
  auto answer = page.await_answer();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_NE(answer->sdp.find(" raw\r\n"), std::string::npos);
  auto applied = peer.pc->set_remote_description(rtc::SdpType::Answer, answer->sdp);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  for (const auto& c : answer->candidates) {
    if (answer->sdp.find(c.candidate) == std::string::npos) peer.pc->add_ice_candidate(c);
  }

  auto report = page.await_report();
  ASSERT_TRUE(report.has_value()) << report.error();
  const std::string text = page.report_text();
  // Our side counts what it got while the browser still sends.
  decoded->wait(kVideoFrames, kAudioFrames, kOurLimit);
  peer.pc->close();

  // The browser opened our frames, under our epoch slot 1, own index 0 and
  // the audio and camera stream kinds, refused none and decoded them.
  expect_page_opened_ours(*report, text, kVideoFrames, kAudioFrames);
  if (HasFatalFailure()) return;
  EXPECT_EQ(report_number(*report, "/video/frameWidth"), 320) << text;
  EXPECT_EQ(report_number(*report, "/video/frameHeight"), 240) << text;
  // Played out from decoded Opus, not concealed.
  const double samples = report_number(*report, "/audio/totalSamplesReceived");
  EXPECT_GT(samples, 0) << text;
  EXPECT_LT(report_number(*report, "/audio/concealedSamples"), samples / 2) << text;

  // We opened its frames, refused none, and its VP8 and Opus decode.
  const auto ours = decoded->read([](const DecodedMedia& d) {
    return std::tuple(d.video_frames, d.video_failures, d.width, d.height, d.audio_frames,
                      d.audio_failures, d.kids);
  });
  const auto& [video, video_failures, width, height, audio, audio_failures, kids] = ours;
  EXPECT_EQ(counters->get(FrameCounters::FramesRefused), 0u);
  EXPECT_EQ(counters->get(FrameCounters::VideoNotTaken), 0u);
  EXPECT_GE(counters->get(FrameCounters::VideoOpened), static_cast<std::uint64_t>(kVideoFrames));
  EXPECT_GE(counters->get(FrameCounters::AudioOpened), static_cast<std::uint64_t>(kAudioFrames));
  EXPECT_GT(counters->get(FrameCounters::VideoSealed), 0u);
  EXPECT_GT(counters->get(FrameCounters::AudioSealed), 0u);
  EXPECT_EQ(kids, (std::set<std::string>{"1/1/0", "1/1/1"}));
  EXPECT_GE(video, kVideoFrames);
  EXPECT_EQ(video_failures, 0);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  EXPECT_GE(audio, kAudioFrames);
  EXPECT_EQ(audio_failures, 0);

  std::cout << "browser: " << text << "\nours: video decoded " << video << " (" << width << "x"
            << height << "), opus decoded " << audio << "; counters";
  for (std::size_t i = 0; i < FrameCounters::kCount; ++i) {
    std::cout << " " << FrameCounters::kNames[i] << "="
              << counters->get(static_cast<FrameCounters::Index>(i));
  }
  std::cout << "\n";
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::test
