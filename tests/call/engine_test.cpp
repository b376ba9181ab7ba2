// The engine without legs: its construction, the connection configuration
// it hands legs and the probe, and the sender parameter changes.
#include "call/engine.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "tests/call/engine_support.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using rtc::IceServer;

TEST(RtcConfiguration, ServersAndPolicy) {
  const IceServer stun{{"stun:s.example.org"}, std::nullopt, std::nullopt};
  const IceServer mixed{
      {"stun:m.example.org", "turn:m.example.org", "turns:m.example.org:443"}, "user", "secret"};
  const IceServer upper{{"TURN:u.example.org"}, "u", "p"};
  const IceServer no_urls{{}, "x", "y"};
  struct Case {
    const char* name;
    std::vector<IceServer> servers;
    bool relay_only;
    std::vector<IceServer> expected;
    bool expected_relay;
    bool warned;
  };
  const std::vector<Case> cases{
      {"all servers kept", {stun, mixed}, false, {stun, mixed}, false, false},
      {"relay keeps the TURN URLs with their credentials",
       {stun, mixed},
       true,
       {{{"turn:m.example.org", "turns:m.example.org:443"}, "user", "secret"}},
       true,
       false},
      {"relay without a TURN server keeps every candidate", {stun, upper}, true, {}, false, true},
      {"relay without any server", {}, true, {}, false, true},
      {"servers without URLs are skipped", {no_urls, stun, no_urls}, false, {stun}, false, false},
      {"no servers", {}, false, {}, false, false},
  };
  for (const Case& c : cases) {
    log::TestSink sink(log::Level::Warn);
    const rtc::RtcConfiguration config = build_rtc_configuration(c.servers, c.relay_only);
    EXPECT_EQ(config.servers, c.expected) << c.name;
    EXPECT_EQ(config.relay_only, c.expected_relay) << c.name;
    const auto events = sink.events_for("tavrin_call");
    ASSERT_EQ(events.size(), c.warned ? 1u : 0u) << c.name;
    if (c.warned) {
      EXPECT_EQ(events[0].level, log::Level::Warn);
      EXPECT_EQ(events[0].message,
                "call media: no relay server configured; the leg is not relayed");
    }
  }
}

// A sender that keeps its parameters, or refuses them.
class FakeSender : public rtc::RtpSender {
 public:
  explicit FakeSender(int encodings) { parameters_.encodings.resize(encodings); }
  std::optional<std::string> refuse;
  std::shared_ptr<rtc::MediaStreamTrack> track() const override { return nullptr; }
  rtc::MediaKind media_type() const override { return rtc::MediaKind::Video; }
  std::vector<std::string> stream_ids() const override { return {}; }
  rtc::RtpParameters get_parameters() const override { return parameters_; }
  std::expected<void, std::string> set_parameters(const rtc::RtpParameters& p) override {
    ++writes;
    if (refuse) return std::unexpected(*refuse);
    parameters_ = p;
    return {};
  }
  void generate_key_frame() override { ++key_frames; }
  void set_frame_transformer(std::shared_ptr<rtc::FrameTransformer>) override {}
  rtc::RtpParameters parameters_;
  int writes = 0;
  int key_frames = 0;
};

// A tap asks for key frames from the encoder's thread while a hold may switch
// the sender off on another: a request that wrote back the parameters it had
// read could switch a held sender on again.
TEST(SenderParameters, AKeyFrameRequestWritesNoParameters) {
  FakeSender sender(1);
  ASSERT_TRUE(request_sender_key_frame(sender));
  EXPECT_EQ(sender.writes, 0);
  EXPECT_EQ(sender.key_frames, 1);
}

TEST(SenderParameters, CapAndActivityReachEveryEncoding) {
  FakeSender sender(2);
  ASSERT_TRUE(set_sender_bitrate_cap(sender, true));
  for (const auto& e : sender.parameters_.encodings) EXPECT_EQ(e.max_bitrate_bps, 300'000);
  ASSERT_TRUE(set_sender_active(sender, false));
  for (const auto& e : sender.parameters_.encodings) {
    EXPECT_FALSE(e.active);
    EXPECT_FALSE(e.request_key_frame);
    EXPECT_EQ(e.max_bitrate_bps, 300'000);  // untouched by the switch
  }
  ASSERT_TRUE(set_sender_active(sender, true));
  for (const auto& e : sender.parameters_.encodings) {
    EXPECT_TRUE(e.active);
    EXPECT_TRUE(e.request_key_frame);  // back on: a key frame first
  }
  ASSERT_TRUE(set_sender_bitrate_cap(sender, false));
  for (const auto& e : sender.parameters_.encodings) EXPECT_FALSE(e.max_bitrate_bps.has_value());

  sender.refuse = "no such encoding";
  auto refused = set_sender_bitrate_cap(sender, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sender parameters: no such encoding");
  EXPECT_FALSE(sender.parameters_.encodings[0].max_bitrate_bps.has_value());
  EXPECT_EQ(set_sender_active(sender, false).error(), "sender parameters: no such encoding");
}

TEST(BuildEngine, PreferredCameraOnlyForCameraCalls) {
  struct Case {
    const char* name;
    VideoSource source;
    std::optional<std::string> camera;
    std::optional<std::string> preferred;
    std::optional<std::string> device_name;
  };
  const std::vector<Case> cases{
      {"camera call", VideoSource::Camera, "Desk Cam", "Desk Cam", "Desk Cam"},
      {"blank name kept as preference, not as a device", VideoSource::Camera, " \t", " \t", {}},
      {"no name", VideoSource::Camera, {}, {}, {}},
      {"pattern ignores it", VideoSource::Pattern, "Desk Cam", {}, {}},
      {"no video ignores it", VideoSource::None, "Desk Cam", {}, {}},
  };
  for (const Case& c : cases) {
    auto config = test::engine_config(c.source, false);
    config.camera = c.camera;
    auto engine = test::make_engine(config);
    ASSERT_TRUE(engine) << c.name;
    EXPECT_EQ(engine->camera->preferred_camera.value, c.preferred) << c.name;
    EXPECT_EQ(engine->device_names.value.camera, c.device_name) << c.name;
    EXPECT_EQ(engine->config.camera, c.camera) << c.name;
    EXPECT_EQ(engine->camera->state.value.state, CameraState::Idle) << c.name;
  }
}

TEST(BuildEngine, EnginesAreIndependentAndStartInert) {
  log::TestSink sink;
  auto a = test::make_engine(test::engine_config(VideoSource::None, false));
  auto b = test::make_engine(test::engine_config(VideoSource::None, false));
  ASSERT_TRUE(a && b);
  // The silent device has no audio layer to report.
  for (const auto& e : sink.events_for("tavrin_call")) EXPECT_NE(e.message, "call audio layer");
  EXPECT_NE(a->factory, b->factory);
  EXPECT_NE(a->sframe, b->sframe);
  EXPECT_NE(a->frame_counters, b->frame_counters);
  EXPECT_EQ(a->sframe->context.label(), (Bytes{'t', 'e', 's', 't'}));
  EXPECT_EQ(a->sframe->context.suite(), SframeSuite::Aes128GcmSha256);
  EXPECT_TRUE(a->network_thread && a->network_thread->running());
  EXPECT_TRUE(a->audio_device_module.module);
  EXPECT_TRUE(engine_mic_on(*a));
  EXPECT_FALSE(engine_screen_sharing(*a));

  AudioControl& control = *a->audio.value.control;
  EXPECT_EQ(control.restart_mic_recording(1).error(), "no audio devices");
  EXPECT_EQ(control.system_mic_mute(), 2);
  const MicLayerStates layers = control.read_mic_layer_states();
  EXPECT_FALSE(layers.volume.has_value());
  EXPECT_EQ(layers.gain, 0);
  EXPECT_EQ(layers.call, kLayerFine);
  EXPECT_EQ(layers.system, kLayerFine);
  EXPECT_EQ(layers.card, kLayerFine);
  EXPECT_FALSE(control.control_system_source_volume({MicRecoveryStep::Kind::SystemUnmute}));
  EXPECT_FALSE(control.recording_device_name().has_value());
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
