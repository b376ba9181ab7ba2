// Sender parameters as the call engine sets them, how senders adapt to a
// low estimate, and the audio device module's calls on both layers.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/json/reader.hpp"
#include "call/rtc/peer_connection.hpp"
#include "tests/call/rtc/support/harness.hpp"

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using test::Peer;

// One side sends video from a test pattern, the other only receives.
struct VideoCall {
  std::shared_ptr<PeerConnectionFactory> f = test::make_factory();
  Peer a = Peer::make(f);
  Peer b = Peer::make(f);
  std::shared_ptr<VideoTrackSource> source;
  std::shared_ptr<RtpSender> sender;
  std::unique_ptr<test::PatternFeeder> feeder;

  explicit VideoCall(bool screencast, std::optional<BitrateSettings> bitrate = std::nullopt) {
    source = f->create_video_source(screencast);
    auto track = f->create_video_track("cam", source);
    EXPECT_TRUE(track.has_value());
    auto added = a.pc->add_track(*track, {"call"});
    EXPECT_TRUE(added.has_value());
    sender = *added;
    if (bitrate) {
      EXPECT_TRUE(a.pc->set_bitrate(*bitrate));
    }
    feeder = std::make_unique<test::PatternFeeder>(source, 640, 360, 30);
    test::Exchange e;
    e.offer_options.raw_packetization = true;
    e.answer_options.raw_packetization = true;
    test::negotiate(a, b, e);
  }
  ~VideoCall() {
    feeder.reset();
    a.pc->close();
    b.pc->close();
  }

  // A member of the sender's outbound video statistics.
  double outbound(std::string_view key) {
    auto report = json::parse(test::stats_of(*a.pc));
    if (!report) return -1;
    for (const auto& s : *report->if_array()) {
      const auto* type = s.find("type");
      const auto* kind = s.find("kind");
      if (type == nullptr || kind == nullptr || *type->if_string() != "outbound-rtp" ||
          *kind->if_string() != "video") {
        continue;
      }
      const auto* v = s.find(key);
      return v != nullptr ? v->as_f64().value_or(-1) : -1;
    }
    return -1;
  }
  bool wait_outbound(std::string_view key, const std::function<bool(double)>& ok,
                     std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ok(outbound(key))) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST(Senders, ParametersReachTheStream) {
  VideoCall call(false);
  ASSERT_TRUE(call.wait_outbound("framesEncoded", [](double v) { return v > 10; }));

  auto parameters = call.sender->get_parameters();
  ASSERT_EQ(parameters.encodings.size(), 1u);
  parameters.encodings[0].active = false;
  ASSERT_TRUE(call.sender->set_parameters(parameters));
  std::this_thread::sleep_for(300ms);
  const double stopped = call.outbound("packetsSent");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(call.outbound("packetsSent"), stopped);

  const double keys = call.outbound("keyFramesEncoded");
  parameters.encodings[0].active = true;
  parameters.encodings[0].max_bitrate_bps = 100'000;
  ASSERT_TRUE(call.sender->set_parameters(parameters));
  // Coming back starts with a key frame, and the cap holds.
  EXPECT_TRUE(call.wait_outbound("keyFramesEncoded", [&](double v) { return v > keys; }));
  EXPECT_TRUE(call.wait_outbound("packetsSent", [&](double v) { return v > stopped; }));
  EXPECT_TRUE(call.wait_outbound("targetBitrate", [](double v) { return v > 0 && v <= 100'000; }));

  const double before = call.outbound("keyFramesEncoded");
  parameters.encodings[0].request_key_frame = true;
  ASSERT_TRUE(call.sender->set_parameters(parameters));
  EXPECT_TRUE(call.wait_outbound("keyFramesEncoded", [&](double v) { return v > before; }));
  EXPECT_FALSE(call.sender->get_parameters().encodings[0].request_key_frame);

  // The direct request gives a key frame too and leaves the parameters be.
  const double requested = call.outbound("keyFramesEncoded");
  call.sender->generate_key_frame();
  EXPECT_TRUE(call.wait_outbound("keyFramesEncoded", [&](double v) { return v > requested; }));
  EXPECT_EQ(call.sender->get_parameters().encodings[0].max_bitrate_bps, 100'000);

  struct Case {
    const char* name;
    RtpParameters parameters;
  };
  RtpParameters two = parameters;
  two.encodings.push_back({});
  RtpParameters negative = parameters;
  negative.encodings[0].max_bitrate_bps = -1;
  for (const auto& c : {Case{"two encodings", two}, Case{"negative bitrate", negative}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(call.sender->set_parameters(c.parameters).has_value());
  }
  EXPECT_EQ(call.sender->get_parameters().encodings.size(), 1u);
}

TEST(Senders, UnderALowEstimateTheCameraGivesUpSizeAndTheScreenFrames) {
  struct Case {
    const char* name;
    bool screencast;
    double frames;  // a second and more of encoding at the expected rate
  };
  for (const auto& c : {Case{"camera", false, 40}, Case{"screen", true, 8}}) {
    SCOPED_TRACE(c.name);
    VideoCall call(c.screencast, BitrateSettings{{}, 150'000, 150'000});
    ASSERT_TRUE(call.wait_outbound("framesEncoded", [&](double v) { return v > c.frames; }));
    const double width = call.outbound("frameWidth");
    const double fps = call.outbound("framesPerSecond");
    if (c.screencast) {
      EXPECT_EQ(width, 640);
      EXPECT_LT(fps, 20);
    } else {
      EXPECT_LT(width, 640);
      EXPECT_GT(fps, 20);
    }
  }
}

TEST(AudioDevice, ModuleCallsOnBothLayers) {
  struct Case {
    const char* name;
    bool dummy;
    int layer;
    bool volume;
  };
  for (const auto& c :
       {Case{"silent layer", true, 10, false}, Case{"GStreamer layer", false, 0, true}}) {
    SCOPED_TRACE(c.name);
    FactoryOptions options;
    options.dummy_audio = c.dummy;
    if (!c.dummy) {
      options.audio_capture_source = "audiotestsrc is-live=true";
      options.audio_playout_sink = "fakesink";
    }
    auto made = create_peer_connection_factory(options);
    ASSERT_TRUE(made.has_value()) << made.error();
    auto f = *made;
    auto module = f->audio_device_module();
    auto thread = f->network_thread();
    ASSERT_TRUE(module && thread && thread->running());
    // Every call into the module is made on the thread it is bound to.
    ASSERT_TRUE(thread->blocking_call([&] {
      int layer = -1;
      EXPECT_EQ(module->active_audio_layer(&layer), 0);
      EXPECT_EQ(layer, c.layer);
      EXPECT_GE(module->recording_devices(), 1);
      EXPECT_GE(module->playout_devices(), 1);
      char name[AudioDeviceModule::kNameSize];
      char guid[AudioDeviceModule::kNameSize];
      EXPECT_EQ(module->recording_device_name(0, name, guid), 0);
      EXPECT_GT(std::strlen(name), 0u);
      EXPECT_EQ(module->playout_device_name(0, name, guid), 0);
      EXPECT_EQ(module->recording_device_name(999, name, guid), -1);
      EXPECT_EQ(module->set_recording_device(0), 0);
      EXPECT_EQ(module->set_playout_device(0), 0);

      bool available = false;
      EXPECT_EQ(module->microphone_volume_is_available(&available), 0);
      EXPECT_EQ(available, c.volume);
      if (c.volume) {
        std::uint32_t low = 1;
        std::uint32_t high = 0;
        std::uint32_t volume = 0;
        EXPECT_EQ(module->min_microphone_volume(&low), 0);
        EXPECT_EQ(module->max_microphone_volume(&high), 0);
        EXPECT_LT(low, high);
        EXPECT_EQ(module->set_microphone_volume(128), 0);
        EXPECT_EQ(module->microphone_volume(&volume), 0);
        EXPECT_EQ(volume, 128u);
        bool muted = false;
        EXPECT_EQ(module->set_microphone_mute(true), 0);
        EXPECT_EQ(module->microphone_mute(&muted), 0);
        EXPECT_TRUE(muted);
      } else {
        EXPECT_NE(module->set_microphone_volume(128), 0);
      }

      EXPECT_EQ(module->init_recording(), 0);
      EXPECT_EQ(module->start_recording(), 0);
      EXPECT_TRUE(module->recording());
      EXPECT_EQ(module->init_playout(), 0);
      EXPECT_EQ(module->start_playout(), 0);
      EXPECT_TRUE(module->playing());
      // A device cannot change under a running stream.
      if (!c.dummy) {
        EXPECT_NE(module->set_playout_device(0), 0);
      }
      EXPECT_EQ(module->stop_recording(), 0);
      EXPECT_EQ(module->stop_playout(), 0);
      EXPECT_FALSE(module->recording());
      EXPECT_FALSE(module->playing());
    }));
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc
