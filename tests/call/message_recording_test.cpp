// Voice and video messages: the recorder's length rule, the message the
// frames make, and whole recordings on the silent audio device and the test
// pattern, read back by the system's own Ogg, Matroska and JPEG readers.
#include "call/message_recording.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/timing.hpp"
#include "base/json/reader.hpp"
#include "call/leg.hpp"
#include "tests/call/capture/fake_tools.hpp"
#include "tests/call/leg_support.hpp"
#include "tests/call/test_util.hpp"
#include "tests/support/tool_util.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using test::engine_config;
using test::eventually;
using test::FrameLog;
using test::from_hex;
using test::sender_track_ids;

// A real 32 x 24 VP8 key frame (libvpx) and a 20 ms CELT frame of silence.
const Bytes kVp8Key = from_hex(
    "d002009d012a2000180000470885858885848802020275aa03f8020821083d00feff4d12fffc5857f1615fc5857ff1"
    "615ffcfcceedc5fce600");
const Bytes kOpus20ms = {0xF8, 0xFF, 0xFE};

// Real media and connection waits; the poster is chosen sooner so that a
// recording of about a second has one.
Timings recording_test_timings() {
  Timings t;
  t.poster_delay = 200ms;
  return t;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The first "key=number" line of a probe's output; 0 when there is none.
int probe_number(const std::string& text, const std::string& key) {
  const std::string line = "\n" + key + "=";
  const auto at = text.find(line);
  if (at == std::string::npos) return 0;
  return std::atoi(text.c_str() + at + line.size());
}

// The pattern's 16:9 shape, within the two pixels that even sizes may cost.
bool pattern_shape(int width, int height) {
  return width > 0 && width <= 640 && std::abs(width * 9 - height * 16) <= 32;
}

std::size_t recorded_count(const MessageRecording& recording, bool video) {
  std::lock_guard lock(recording.recorder->mutex);
  return video ? recording.recorder->video_frames.size() : recording.recorder->audio_frames.size();
}

// The statistics object of the connection's outbound audio stream.
std::optional<json::Value> outbound_audio_stats(rtc::PeerConnection& pc) {
  std::promise<std::string> report;
  pc.get_stats([&report](std::string text) { report.set_value(std::move(text)); });
  auto future = report.get_future();
  if (future.wait_for(test::kEventLimit) != std::future_status::ready) return std::nullopt;
  auto parsed = json::parse(future.get());
  if (!parsed || !parsed->is_array()) return std::nullopt;
  for (const json::Value& entry : *parsed->if_array()) {
    const json::Value* type = entry.find("type");
    const json::Value* kind = entry.find("kind");
    if (type && kind && *type == json::Value("outbound-rtp") && *kind == json::Value("audio")) {
      return entry;
    }
  }
  return std::nullopt;
}

bool microphone_recording(const CallEngine& engine) {
  bool on = true;
  const AdmHandle& adm = engine.audio_device_module;
  adm.thread->blocking_call([&] { on = adm.module->recording(); });
  return on;
}

bool camera_feed_running(CallEngine& engine) {
  std::lock_guard lock(engine.camera_track.mutex);
  return engine.camera_track.value && engine.camera_track.value->feed.has_value();
}

TEST(RecordTappedFrame, KeepsFramesUpToTheLimitAndReportsTheFirstDrop) {
  int limit_reports = 0;
  MessageRecorder recorder(1000, [&] { ++limit_reports; });
  struct Frame {
    std::uint8_t kind;
    std::int64_t time_ms;
    bool kept;
  };
  const std::vector<Frame> frames{
      {0, 5000, true},   // the first frame starts the clock
      {1, 5400, true},   //
      {7, 5500, false},  // an unknown kind is never kept
      {0, 6000, true},   // exactly at the limit
      {1, 6001, false},  // one millisecond later
      {0, 6002, false},
  };
  std::size_t audio = 0;
  std::size_t video = 0;
  for (const Frame& f : frames) {
    const Bytes data{f.kind, static_cast<std::uint8_t>(f.time_ms)};
    record_tapped_frame(recorder, f.kind, data, f.kind == 1, f.time_ms);
    if (f.kept) ++(f.kind == 0 ? audio : video);
    EXPECT_EQ(recorder.audio_frames.size(), audio) << f.time_ms;
    EXPECT_EQ(recorder.video_frames.size(), video) << f.time_ms;
  }
  EXPECT_EQ(recorder.first_frame_ms, 5000);
  EXPECT_EQ(recorder.audio_frames.back().time_ms, 6000);
  EXPECT_EQ(recorder.audio_frames.back().data, (Bytes{0, static_cast<std::uint8_t>(6000)}));
  EXPECT_TRUE(recorder.audio_frames.front().key_frame == false);
  EXPECT_TRUE(recorder.video_frames.front().key_frame);
  EXPECT_EQ(limit_reports, 1);  // two drops, one report
}

TEST(AssembleRecordedMessage, FilesAndDurations) {
  auto packets = [](int n, std::int64_t step_ms) {
    std::vector<RecordedFrame> out;
    for (int i = 0; i < n; ++i) out.push_back({kOpus20ms, 1000 + i * step_ms, true});
    return out;
  };
  const Bytes poster{0xFF, 0xD8, 0xFF, 0xD9};

  // 250 packets of 20 ms are five seconds of sound.
  auto voice = assemble_recorded_message(false, packets(250, 20), {}, poster);
  ASSERT_TRUE(voice.has_value()) << voice.error();
  EXPECT_EQ(voice->duration_ms, 5000u);
  EXPECT_EQ(voice->mime_type, "audio/ogg");
  EXPECT_EQ(voice->file_extension, "ogg");
  EXPECT_FALSE(voice->poster_jpeg.has_value());
  EXPECT_FALSE(voice->video);
  EXPECT_EQ(std::string(voice->bytes.begin(), voice->bytes.begin() + 4), "OggS");

  // The longer of the two spans: audio 4200 ms, video 3900 ms.
  std::vector<RecordedFrame> pictures{{kVp8Key, 1100, true}, {kVp8Key, 5000, false}};
  auto film = assemble_recorded_message(true, packets(211, 20), pictures, poster);
  ASSERT_TRUE(film.has_value()) << film.error();
  EXPECT_EQ(film->duration_ms, 4200u);
  EXPECT_EQ(film->mime_type, "video/webm");
  EXPECT_EQ(film->file_extension, "webm");
  EXPECT_EQ(film->poster_jpeg, poster);
  EXPECT_TRUE(film->video);

  struct Failure {
    const char* name;
    bool video;
    std::vector<RecordedFrame> audio;
    std::vector<RecordedFrame> pictures;
    std::string error;
  };
  const std::vector<Failure> failures{
      {"video without a key frame",
       true,
       packets(10, 20),
       {{kVp8Key, 1000, false}},
       "no picture was recorded"},
      {"video without frames", true, packets(10, 20), {}, "no picture was recorded"},
      {"voice without packets", false, {}, {}, "no sound was recorded"},
      {"voice with empty packets only",
       false,
       {{{}, 1000, true}, {{}, 1020, true}},
       {},
       "no sound was recorded"},
  };
  for (const Failure& f : failures) {
    auto made = assemble_recorded_message(f.video, f.audio, f.pictures, std::nullopt);
    ASSERT_FALSE(made.has_value()) << f.name;
    EXPECT_EQ(made.error(), f.error) << f.name;
  }
}

TEST(MessageRecording, StartFailures) {
  auto none = start_message_recording(engine_config(VideoSource::None, false), true, 60s);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "this device has no camera to record a video message with");

  // No candidate ever crosses over: the first look at the clock is past the
  // deadline.
  Timings t = recording_test_timings();
  t.recording_connect_timeout = 1ns;
  ScopedTimings scoped(t);
  auto late = start_message_recording(engine_config(VideoSource::None, false), false, 60s);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "the recording did not start");
}

TEST(MessageRecording, VoiceMessageIsMonoOggOpus) {
  ScopedTimings scoped(recording_test_timings());
  // A voice start sends no camera, whatever the configuration's source.
  auto started = start_message_recording(engine_config(VideoSource::Pattern, true), false, 60s);
  ASSERT_TRUE(started.has_value()) << started.error();
  MessageRecording& recording = *started;
  ASSERT_TRUE(recording.sending_leg.connected->load());
  const auto tracks = sender_track_ids(*recording.sending_leg.leg->peer_connection);
  EXPECT_NE(std::find(tracks.begin(), tracks.end(), "mic"), tracks.end());
  EXPECT_EQ(std::find(tracks.begin(), tracks.end(), "cam"), tracks.end());
  {
    std::lock_guard lock(recording.engine->camera_track.mutex);
    EXPECT_FALSE(recording.engine->camera_track.value.has_value());
  }
  EXPECT_FALSE(recording.engine->config.watch_devices);

  // The silent device still gives a packet every 20 ms: a second and a half.
  ASSERT_TRUE(eventually([&] { return recorded_count(recording, false) >= 75; }));
  EXPECT_FALSE(recording_limit_reached(recording));
  EXPECT_GE(recording_elapsed_millis(recording), 1000);

  // The answer's Opus parameters reached the encoder: 24 kbit/s, and every
  // packet's TOC byte says mono.
  auto stats = outbound_audio_stats(*recording.sending_leg.leg->peer_connection);
  ASSERT_TRUE(stats.has_value());
  ASSERT_NE(stats->find("targetBitrate"), nullptr);
  EXPECT_EQ(stats->find("targetBitrate")->as_f64(), 24000.0);
  {
    std::lock_guard lock(recording.recorder->mutex);
    for (const RecordedFrame& packet : recording.recorder->audio_frames) {
      ASSERT_FALSE(packet.data.empty());
      EXPECT_EQ(packet.data[0] & 0x04, 0) << "stereo packet";
    }
  }

  auto message = finish_message_recording(std::move(recording));
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ(message->mime_type, "audio/ogg");
  EXPECT_FALSE(message->poster_jpeg.has_value());
  EXPECT_GE(message->duration_ms, 1500u);
  EXPECT_LT(message->duration_ms, 60'000u);

  if (!tavrin::test::have_tool("opusinfo") || !tavrin::test::have_tool("ffprobe")) {
    GTEST_SKIP() << "opusinfo or ffprobe is not installed";
  }
  tavrin::test::ToolRun info = tavrin::test::run_tool("opusinfo", message->bytes, "opus");
  EXPECT_EQ(info.exit_code, 0) << info.output;
  EXPECT_TRUE(contains(info.output, "Channels: 1")) << info.output;
  EXPECT_TRUE(contains(info.output, "Packet duration:   20.0ms (max)")) << info.output;
  EXPECT_FALSE(contains(info.output, "WARNING")) << info.output;
  EXPECT_FALSE(contains(info.output, "ERROR")) << info.output;
  auto probe = tavrin::test::ffprobe_streams(message->bytes, "opus");
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(contains(*probe, "codec_name=opus")) << *probe;
  EXPECT_TRUE(contains(*probe, "channels=1")) << *probe;
}

TEST(MessageRecording, VideoMessageIsWebmWithAPoster) {
  ScopedTimings scoped(recording_test_timings());
  auto started = start_message_recording(engine_config(VideoSource::Pattern, false), true, 60s);
  ASSERT_TRUE(started.has_value()) << started.error();
  MessageRecording& recording = *started;
  const auto tracks = sender_track_ids(*recording.sending_leg.leg->peer_connection);
  EXPECT_NE(std::find(tracks.begin(), tracks.end(), "cam"), tracks.end());

  // The preview sees the frames the recorder keeps: wait for about a second.
  auto preview = std::make_shared<FrameLog>();
  set_message_preview_callback(recording, preview->tap());
  ASSERT_TRUE(preview->wait_count(25));
  set_message_preview_callback(recording, std::nullopt);
  ASSERT_TRUE(eventually([&] { return recorded_count(recording, false) >= 50; }));

  auto message = finish_message_recording(std::move(recording));
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ(message->mime_type, "video/webm");
  EXPECT_EQ(message->file_extension, "webm");
  EXPECT_GE(message->duration_ms, 800u);
  ASSERT_TRUE(message->poster_jpeg.has_value());

  if (!tavrin::test::have_tool("mkvinfo") || !tavrin::test::have_tool("ffprobe")) {
    GTEST_SKIP() << "mkvinfo or ffprobe is not installed";
  }
  tavrin::test::ToolRun info = tavrin::test::run_tool("mkvinfo", message->bytes, "webm");
  EXPECT_EQ(info.exit_code, 0) << info.output;
  EXPECT_TRUE(contains(info.output, "Codec ID: V_VP8")) << info.output;
  EXPECT_TRUE(contains(info.output, "Codec ID: A_OPUS")) << info.output;
  EXPECT_TRUE(contains(info.output, "Channels: 1")) << info.output;

  auto probe = tavrin::test::ffprobe_streams(message->bytes, "webm");
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(contains(*probe, "codec_name=vp8")) << *probe;
  // The source adapts the pattern's 640 x 360 to the bandwidth: the size
  // varies, the shape does not.
  const int width = probe_number(*probe, "width");
  const int height = probe_number(*probe, "height");
  EXPECT_TRUE(pattern_shape(width, height)) << *probe;
  EXPECT_TRUE(contains(*probe, "codec_name=opus")) << *probe;
  EXPECT_TRUE(contains(*probe, "channels=1")) << *probe;

  // Both files decode to the end without a complaint: one line per decoded
  // frame, and any decoder error would stand among them.
  const std::string decode =
      "ffprobe -v error -show_entries frame=media_type,width,height -of csv=p=0";
  tavrin::test::ToolRun film = tavrin::test::run_tool(decode, message->bytes, "webm");
  EXPECT_EQ(film.exit_code, 0) << film.output;
  // The size may change as the source adapts; every picture keeps the shape.
  auto is_picture = [](const std::string& line) {
    int w = 0;
    int h = 0;
    return std::sscanf(line.c_str(), "video,%d,%d", &w, &h) == 2 && pattern_shape(w, h);
  };
  int pictures = 0;
  int sounds = 0;
  std::istringstream lines(film.output);
  for (std::string line; std::getline(lines, line);) {
    if (is_picture(line)) {
      ++pictures;
    } else if (line == "audio") {
      ++sounds;
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_GE(pictures, 20) << film.output;
  EXPECT_GE(sounds, 40) << film.output;
  tavrin::test::ToolRun poster = tavrin::test::run_tool(decode, *message->poster_jpeg, "jpg");
  EXPECT_EQ(poster.exit_code, 0) << poster.output;
  EXPECT_TRUE(poster.output.starts_with("video,")) << poster.output;
  EXPECT_EQ(std::count(poster.output.begin(), poster.output.end(), '\n'), 1) << poster.output;
  auto still = tavrin::test::ffprobe_streams(*message->poster_jpeg, "jpg");
  ASSERT_TRUE(still.has_value());
  EXPECT_TRUE(contains(*still, "codec_name=mjpeg")) << *still;
  // At most 320 pixels wide, from a frame of the same shape.
  const int poster_width = probe_number(*still, "width");
  const int poster_height = probe_number(*still, "height");
  EXPECT_TRUE(poster_width >= 80 && poster_width <= 320 &&
              pattern_shape(poster_width, poster_height))
      << *still;
}

TEST(MessageRecording, LengthLimitReleasesMicrophoneAndCamera) {
  ScopedTimings scoped(recording_test_timings());
  auto started = start_message_recording(engine_config(VideoSource::Pattern, false), true, 600ms);
  ASSERT_TRUE(started.has_value()) << started.error();
  MessageRecording& recording = *started;
  CallEngine& engine = *recording.engine;
  ASSERT_TRUE(eventually([&] { return recorded_count(recording, false) > 0; }));
  EXPECT_TRUE(microphone_recording(engine));

  // Past the limit the recording engine lets go of both devices by itself,
  // while the recording stays open.
  ASSERT_TRUE(eventually([&] { return !camera_feed_running(engine); }));
  ASSERT_TRUE(eventually([&] { return !microphone_recording(engine); }));
  EXPECT_TRUE(recording.recorder->limit_passed);
  EXPECT_TRUE(recording_limit_reached(recording));
  EXPECT_FALSE(recording.sending_leg.leg->closed.load());

  // What came before the limit is the message.
  auto message = finish_message_recording(std::move(recording));
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_GT(message->duration_ms, 0u);
  EXPECT_LE(message->duration_ms, 600u);
  if (auto probe = tavrin::test::ffprobe_streams(message->bytes, "webm")) {
    EXPECT_TRUE(contains(*probe, "codec_name=vp8")) << *probe;
    EXPECT_TRUE(contains(*probe, "codec_name=opus")) << *probe;
  }
}

TEST(MessageRecording, NothingRecordedIsAnError) {
  ScopedTimings scoped(recording_test_timings());
  struct Case {
    const char* name;
    CallEngineConfig config;
    bool video;
    std::string error;
  };
  // No microphone: the voice message has no sound. A camera source with no
  // camera to capture from (a launcher that fails, whatever this machine
  // has): the video message has no picture.
  capture::test::FakeToolFolder tools;
  tools.write("gst-launch-1.0", "echo 'no camera here' >&2; exit 1");
  const std::vector<Case> cases{
      {"voice", engine_config(VideoSource::None, false, false), false, "no sound was recorded"},
      {"video", engine_config(VideoSource::Camera, false), true, "no picture was recorded"},
  };
  for (const Case& c : cases) {
    auto started = start_message_recording(c.config, c.video, 60s);
    ASSERT_TRUE(started.has_value()) << c.name << ": " << started.error();
    // A camera engine would watch the devices; a recording engine never does.
    CallEngineConfig watched = started->engine->config;
    EXPECT_FALSE(wants_device_watcher(watched)) << c.name;
    watched.watch_devices = true;
    EXPECT_EQ(wants_device_watcher(watched), c.video) << c.name;
    if (c.video) {
      ASSERT_TRUE(eventually([&] { return recorded_count(*started, false) >= 10; }));
    }
    auto message = finish_message_recording(std::move(*started));
    ASSERT_FALSE(message.has_value()) << c.name;
    EXPECT_EQ(message.error(), c.error) << c.name;
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
