// Voice and video messages recorded through the call media path: a private
// engine owning the microphone (and the camera) sends to a sink engine in the
// same process, and every encoded frame its sending transformers see is
// copied into a recorder. Finishing turns the copies into an Ogg Opus file,
// or a WebM file with a JPEG poster.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "call/call_thread.hpp"
#include "call/engine.hpp"
#include "call/frame_transform.hpp"
#include "call/recording_connection.hpp"
#include "call/sframe.hpp"
#include "call/webm.hpp"

namespace tavrin::call {

// The frames of a recording, filled by record_tapped_frame.
struct MessageRecorder {
  explicit MessageRecorder(std::int64_t max_duration_ms, std::function<void()> on_limit = {})
      : max_duration_ms(max_duration_ms), on_limit(std::move(on_limit)) {}

  const std::int64_t max_duration_ms;
  // Called once, outside the lock, by the first frame dropped past the limit.
  const std::function<void()> on_limit;

  std::mutex mutex;
  std::optional<std::int64_t> first_frame_ms;
  std::vector<RecordedFrame> audio_frames;  // Opus packets in arrival order
  std::vector<RecordedFrame> video_frames;  // VP8 frames in arrival order
  bool limit_passed = false;
};

// Keeps a copy of a frame (kind 0 audio, 1 video) unless it came more than
// the recorder's limit after the first frame; other kinds are not kept.
void record_tapped_frame(MessageRecorder& recorder, std::uint8_t kind, ByteView data,
                         bool key_frame, std::int64_t time_ms);

// Ends the recording engine's microphone and camera once the limit is passed,
// on a thread of its own: the media thread that notices must not wait for the
// camera feed to end.
class RecordingCaptureStop {
 public:
  explicit RecordingCaptureStop(std::weak_ptr<CallEngine> engine) : engine_(std::move(engine)) {}
  RecordingCaptureStop(const RecordingCaptureStop&) = delete;
  RecordingCaptureStop& operator=(const RecordingCaptureStop&) = delete;
  ~RecordingCaptureStop();

  // Starts the stop unless it was started or waited for already; never blocks.
  void request();
  // Waits for a started stop; later requests do nothing.
  void wait();

 private:
  std::mutex mutex_;
  std::weak_ptr<CallEngine> engine_;
  std::optional<CallThread> thread_;
  bool closed_ = false;
};

// A running recording. Dropping it without finishing throws the frames away
// and releases both engines.
struct MessageRecording {
  MessageRecording() = default;
  MessageRecording(MessageRecording&&) = default;
  MessageRecording& operator=(MessageRecording&&) = delete;
  ~MessageRecording();

  std::chrono::steady_clock::time_point started;  // when the sending leg was seen connected
  std::shared_ptr<CallEngine> engine;             // the recording engine
  std::shared_ptr<MessageRecorder> recorder;
  std::shared_ptr<RecordingCaptureStop> capture_stop;
  RecordingConnection receiving_leg;  // on the sink engine
  RecordingConnection sending_leg;    // sends microphone and camera
  std::int64_t max_duration_ms = 0;
  bool video = false;
};

struct RecordedMessage {
  Bytes bytes;
  std::optional<Bytes> poster_jpeg;  // video messages
  std::string mime_type;             // "video/webm" or "audio/ogg"
  std::string file_extension;        // "webm" or "ogg"
  std::uint64_t duration_ms = 0;
  bool video = false;
};

// Takes over the caller's configuration. Blocks until the pair is connected,
// at most timings().recording_connect_timeout after the descriptions are set.
std::expected<MessageRecording, std::string> start_message_recording(
    CallEngineConfig config, bool video, std::chrono::nanoseconds max_duration);

// The recording's encoded camera frames as sent (none: no preview).
void set_message_preview_callback(MessageRecording& recording,
                                  std::optional<LocalVideoTap> callback);

std::int64_t recording_elapsed_millis(const MessageRecording& recording);
bool recording_limit_reached(const MessageRecording& recording);

std::expected<RecordedMessage, std::string> finish_message_recording(MessageRecording recording);

// The message the recorded frames make (what finishing does once the frames
// are taken out): WebM with the poster for video, Ogg Opus for voice.
std::expected<RecordedMessage, std::string> assemble_recorded_message(
    bool video, std::vector<RecordedFrame> audio_frames, std::vector<RecordedFrame> video_frames,
    std::optional<Bytes> poster_jpeg);

}  // namespace tavrin::call
