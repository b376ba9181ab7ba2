#include "call/message_recording.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "base/async/timing.hpp"
#include "base/log/log.hpp"
#include "call/controls.hpp"
#include "call/negotiation.hpp"
#include "call/ogg_opus.hpp"
#include "call/poster_frame.hpp"
#include "call/random.hpp"
#include "call/session_description.hpp"

namespace tavrin::call {
namespace {

constexpr std::string_view kRecordingTarget = "tavrin_call";
constexpr std::array<std::uint8_t, 7> kRecordingLabel = {'m', 'e', 's', 's', 'a', 'g', 'e'};
constexpr std::uint64_t kRecordingKeyEpoch = 1;

// Microphone and camera of the recording engine end; what was recorded stays.
void release_recording_captures(CallEngine& engine) {
  stop_engine_captures(engine);
  const AdmHandle& adm = engine.audio_device_module;
  if (adm.module && adm.thread && adm.thread->running()) {
    adm.thread->blocking_call([&adm] { adm.module->stop_recording(); });
  }
  log::event(log::Level::Info, kRecordingTarget,
             "message recording: length limit reached; microphone and camera released");
}

// The sink only opens what the recording engine sends; it plays and shows
// nothing and owns no device.
CallEngineConfig sink_engine_config() {
  CallEngineConfig config;
  config.audio = true;
  config.dummy_audio = true;
  config.video = false;
  config.video_source = VideoSource::None;
  config.watch_devices = false;
  return config;
}

Bytes recording_key() {
  Bytes key;
  key.reserve(16);
  for (std::uint64_t value : {random_u64(), random_u64()}) {
    for (int i = 0; i < 8; ++i) key.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  return key;
}

std::expected<void, std::string> pass_candidates(const RecordingConnection& from,
                                                 const RecordingConnection& to) {
  std::vector<rtc::IceCandidate> taken;
  {
    std::lock_guard lock(from.candidates->mutex);
    taken = std::exchange(from.candidates->list, {});
  }
  for (const rtc::IceCandidate& candidate : taken) {
    if (auto added = add_remote_candidate(*to.leg, candidate); !added) return added;
  }
  return {};
}

std::int64_t recorded_span_ms(const std::vector<RecordedFrame>& frames) {
  if (frames.empty()) return 0;
  return std::max<std::int64_t>(0, frames.back().time_ms - frames.front().time_ms);
}

}  // namespace

void record_tapped_frame(MessageRecorder& recorder, std::uint8_t kind, ByteView data,
                         bool key_frame, std::int64_t time_ms) {
  bool first_drop = false;
  {
    std::lock_guard lock(recorder.mutex);
    if (!recorder.first_frame_ms) recorder.first_frame_ms = time_ms;
    if (time_ms - *recorder.first_frame_ms <= recorder.max_duration_ms) {
      RecordedFrame frame{Bytes(data.begin(), data.end()), time_ms, key_frame};
      if (kind == 0) {
        recorder.audio_frames.push_back(std::move(frame));
      } else if (kind == 1) {
        recorder.video_frames.push_back(std::move(frame));
      }
    } else if (!recorder.limit_passed) {
      recorder.limit_passed = true;
      first_drop = true;
    }
  }
  if (first_drop && recorder.on_limit) recorder.on_limit();
}

RecordingCaptureStop::~RecordingCaptureStop() {
  wait();
}

void RecordingCaptureStop::request() {
  std::lock_guard lock(mutex_);
  if (closed_ || thread_) return;
  auto started = CallThread::start([engine = engine_] {
    if (auto strong = engine.lock()) release_recording_captures(*strong);
  });
  if (!started) {
    log::event(log::Level::Warn, kRecordingTarget,
               "message recording: no thread to release the captures",
               {{"error", started.error()}});
    return;
  }
  thread_ = std::move(*started);
}

void RecordingCaptureStop::wait() {
  std::optional<CallThread> thread;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    thread = std::exchange(thread_, std::nullopt);
  }
  if (thread) thread->join();
}

MessageRecording::~MessageRecording() {
  // No frame reaches the recorder, and no capture stop runs, once this is gone.
  if (engine) engine->recorder_tap->clear();
  if (capture_stop) capture_stop->wait();
}

std::expected<MessageRecording, std::string> start_message_recording(
    CallEngineConfig config, bool video, std::chrono::nanoseconds max_duration) {
  // Host candidates only, and no device watcher for a recording's lifetime.
  config.ice_servers.clear();
  config.watch_devices = false;
  if (video) {
    if (config.video_source == VideoSource::None) {
      return std::unexpected(
          std::string("this device has no camera to record a video message with"));
    }
    config.video = true;
  } else {
    config.video_source = VideoSource::None;
  }

  MessageRecording recording;
  recording.video = video;
  recording.max_duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(max_duration).count();

  auto engine = build_call_engine(kRecordingLabel, std::move(config));
  if (!engine) return std::unexpected(std::move(engine.error()));
  recording.engine = std::move(*engine);
  auto sink = build_call_engine(kRecordingLabel, sink_engine_config());
  if (!sink) return std::unexpected(std::move(sink.error()));

  const Bytes key = recording_key();
  set_call_key(*recording.engine, kRecordingKeyEpoch, key, 0);
  set_call_key(**sink, kRecordingKeyEpoch, key, 1);

  // The tap holds the engine only weakly: the engine holds the tap.
  recording.capture_stop = std::make_shared<RecordingCaptureStop>(recording.engine);
  recording.recorder = std::make_shared<MessageRecorder>(
      recording.max_duration_ms, [stop = recording.capture_stop] { stop->request(); });
  recording.engine->recorder_tap->set(std::make_shared<const RecorderTap>(
      [recorder = recording.recorder](std::uint8_t kind, ByteView data, bool key_frame,
                                      std::int64_t time_ms) {
        record_tapped_frame(*recorder, kind, data, key_frame, time_ms);
      }));
  if (video) recording.engine->camera->posters.arm(timings().poster_delay);

  auto sending = create_recording_connection(recording.engine);
  if (!sending) return std::unexpected(std::move(sending.error()));
  recording.sending_leg = std::move(*sending);
  auto receiving = create_recording_connection(*sink);
  if (!receiving) return std::unexpected(std::move(receiving.error()));
  recording.receiving_leg = std::move(*receiving);
  sink->reset();  // the receiving leg keeps it

  auto offer = create_local_offer(*recording.sending_leg.leg);
  if (!offer) return std::unexpected(std::move(offer.error()));
  auto answer = answer_remote_offer(*recording.receiving_leg.leg, *offer);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto set = set_session_description(*recording.sending_leg.leg->peer_connection,
                                         DescriptionSide::Remote, rtc::SdpType::Answer,
                                         rewrite_opus_answer(*answer));
      !set) {
    return std::unexpected(std::move(set.error()));
  }

  const auto deadline = std::chrono::steady_clock::now() + timings().recording_connect_timeout;
  while (true) {
    if (recording.sending_leg.connected->load()) {
      recording.started = std::chrono::steady_clock::now();
      return recording;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(std::string("the recording did not start"));
    }
    if (auto passed = pass_candidates(recording.sending_leg, recording.receiving_leg); !passed) {
      return std::unexpected(std::move(passed.error()));
    }
    if (auto passed = pass_candidates(recording.receiving_leg, recording.sending_leg); !passed) {
      return std::unexpected(std::move(passed.error()));
    }
    std::this_thread::sleep_for(timings().recording_connect_step);
  }
}

void set_message_preview_callback(MessageRecording& recording,
                                  std::optional<LocalVideoTap> callback) {
  if (recording.sending_leg.leg)
    set_leg_camera_tap(*recording.sending_leg.leg, std::move(callback));
}

std::int64_t recording_elapsed_millis(const MessageRecording& recording) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               recording.started)
      .count();
}

bool recording_limit_reached(const MessageRecording& recording) {
  return recording_elapsed_millis(recording) >= recording.max_duration_ms;
}

std::expected<RecordedMessage, std::string> finish_message_recording(MessageRecording recording) {
  if (!recording.engine || !recording.sending_leg.leg) {
    return std::unexpected(std::string("recording"));
  }
  recording.engine->recorder_tap->clear();
  std::optional<Bytes> poster;
  if (auto frame = recording.engine->camera->posters.take()) poster = make_poster_frame(*frame);
  close_call_leg(*recording.sending_leg.leg);
  // A stop begun at the limit ends before the engine can go.
  recording.capture_stop->wait();

  std::vector<RecordedFrame> audio;
  std::vector<RecordedFrame> video;
  {
    std::lock_guard lock(recording.recorder->mutex);
    recording.recorder->first_frame_ms.reset();
    audio = std::exchange(recording.recorder->audio_frames, {});
    video = std::exchange(recording.recorder->video_frames, {});
  }
  return assemble_recorded_message(recording.video, std::move(audio), std::move(video),
                                   std::move(poster));
}

std::expected<RecordedMessage, std::string> assemble_recorded_message(
    bool video, std::vector<RecordedFrame> audio_frames, std::vector<RecordedFrame> video_frames,
    std::optional<Bytes> poster_jpeg) {
  RecordedMessage message;
  if (video) {
    const bool any_key = std::any_of(video_frames.begin(), video_frames.end(),
                                     [](const RecordedFrame& f) { return f.key_frame; });
    if (!any_key) return std::unexpected(std::string("no picture was recorded"));
    message.duration_ms = static_cast<std::uint64_t>(
        std::max(recorded_span_ms(video_frames), recorded_span_ms(audio_frames)));
    message.bytes = write_webm(video_frames, audio_frames, 1);
    message.poster_jpeg = std::move(poster_jpeg);
    message.mime_type = "video/webm";
    message.file_extension = "webm";
    message.video = true;
    return message;
  }
  std::vector<Bytes> packets;
  packets.reserve(audio_frames.size());
  std::uint64_t samples = 0;
  for (RecordedFrame& frame : audio_frames) {
    if (!frame.data.empty()) samples += opus_packet_samples(frame.data);
    packets.push_back(std::move(frame.data));
  }
  if (samples == 0) return std::unexpected(std::string("no sound was recorded"));
  message.bytes = write_ogg_opus(packets, 1, static_cast<std::uint32_t>(random_u64()));
  message.mime_type = "audio/ogg";
  message.file_extension = "ogg";
  message.duration_ms = samples * 1000 / 48000;
  message.video = false;
  return message;
}

}  // namespace tavrin::call
