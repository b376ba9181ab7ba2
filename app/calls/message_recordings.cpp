#include "app/calls/message_recordings.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "app/calls/frame_forwarder.hpp"

namespace tavrin::calls {

namespace {

// The preview's camera frames as frame messages: a key frame is kind 1, so
// a window attaching later starts from it; the number is the frame's time.
// A frame the forwarder cannot queue is refused: the preview then waits for
// a key frame, which the camera's sender is asked for.
call::LocalVideoTap preview_tap(SharedFrameSink sink) {
  return [sink = std::move(sink)](call::ByteView bytes, bool key_frame, std::int64_t time_ms) {
    return (*sink)(bytes, key_frame ? 1 : 0, time_ms);
  };
}

// Lets a recording go without finishing it; its engines stop on the way.
void release_recording(std::optional<RecordingEntry> entry) {
  entry.reset();
}

// The same on the blocking pool, where its engines may take their time.
Task<void> release_recording_on_pool(Runtime& runtime, std::optional<RecordingEntry> entry) {
  if (!entry) co_return;
  auto held = std::make_shared<std::optional<RecordingEntry>>(std::move(entry));
  auto release = [held] {
    release_recording(std::exchange(*held, std::nullopt));
    return true;
  };
  (void)co_await runtime.blocking_to_end(release);
}

// The engine's start blocks on WebRTC's threads for up to seconds.
Task<Result<std::shared_ptr<call::MessageRecording>>> start_recording_on_pool(
    Runtime& runtime, call::CallEngineConfig sources, bool video, std::uint64_t max_duration_ms) {
  const auto limit = std::chrono::milliseconds(max_duration_ms);
  auto start = [sources, video, limit] {
    return call::start_message_recording(sources, video, limit);
  };
  auto started = co_await runtime.blocking_to_end(start);
  if (!started) co_return std::unexpected(Error(std::move(started.error())));
  if (!*started) co_return std::unexpected(Error(std::move(started->error())));
  co_return std::make_shared<call::MessageRecording>(std::move(**started));
}

}  // namespace

json::Value get_message_recording_status(CallMedia& media, const std::string& key) {
  std::lock_guard lock(media.recordings.mutex);
  auto found = media.recordings.value.find(key);
  if (found == media.recordings.value.end() || !found->second.recording) return json::Value();
  const call::MessageRecording& recording = *found->second.recording;
  const std::int64_t elapsed = std::max<std::int64_t>(0, call::recording_elapsed_millis(recording));
  return json::Value::object({{"elapsed_ms", json::Value(static_cast<std::uint64_t>(elapsed))},
                              {"full", call::recording_limit_reached(recording)}});
}

std::optional<RecordingEntry> take_recording_entry(CallMedia& media, const std::string& key) {
  std::lock_guard lock(media.recordings.mutex);
  auto found = media.recordings.value.find(key);
  if (found == media.recordings.value.end()) return std::nullopt;
  RecordingEntry entry = std::move(found->second);
  media.recordings.value.erase(found);
  return entry;
}

void discard_recording(std::optional<RecordingEntry> entry) {
  if (!entry) return;
  if (entry->recording) {
    // What finishing makes, or why it could not, is of no use to anyone.
    (void)call::finish_message_recording(std::move(*entry->recording));
    entry->recording.reset();
  }
  entry->preview.reset();
}

Task<void> discard_recording_on_pool(Runtime& runtime, std::optional<RecordingEntry> entry) {
  if (!entry) co_return;
  // The entry goes into the work and ends there, so the recording's engines
  // stop on the blocking pool and not on the thread awaiting this.
  auto held = std::make_shared<std::optional<RecordingEntry>>(std::move(entry));
  // The work answers something: the pool's failure catcher takes no void.
  auto work = [held] {
    discard_recording(std::exchange(*held, std::nullopt));
    return true;
  };
  (void)co_await runtime.blocking_to_end(work);
}

Task<void> cancel_message_recording(CallMedia& media, Runtime& runtime, std::string key) {
  co_await discard_recording_on_pool(runtime, take_recording_entry(media, key));
}

Task<Result<void>> begin_message_recording(CallMedia& media, Runtime& runtime, std::string key,
                                           bool video, PageChannel on_frame,
                                           std::uint64_t max_duration_ms) {
  call::CallEngineConfig sources = read_call_media_sources(video);
  co_return co_await begin_message_recording_from(media, runtime, std::move(key),
                                                  std::move(sources), video, std::move(on_frame),
                                                  max_duration_ms);
}

Task<Result<void>> begin_message_recording_from(CallMedia& media, Runtime& runtime, std::string key,
                                                call::CallEngineConfig sources, bool video,
                                                PageChannel on_frame, std::uint64_t max_duration_ms,
                                                ForwarderThreadStarter start_preview) {
  co_await cancel_message_recording(media, runtime, key);
  Result<std::shared_ptr<call::MessageRecording>> started =
      co_await start_recording_on_pool(runtime, std::move(sources), video, max_duration_ms);
  if (!started) co_return std::unexpected(std::move(started.error()));
  std::shared_ptr<call::MessageRecording> recording = std::move(*started);

  Result<std::pair<SharedFrameSink, std::shared_ptr<FrameForwarder>>> forwarder =
      try_start_frame_forwarder(std::move(on_frame), start_preview);
  if (!forwarder) {
    // No preview, no recording: its engines stop on the pool, and the page
    // is told why. A named local, not a temporary, across the suspension
    // (GCC 12).
    Error failure = std::move(forwarder.error());
    std::optional<RecordingEntry> unused = RecordingEntry{std::move(recording), nullptr};
    co_await release_recording_on_pool(runtime, std::move(unused));
    co_return std::unexpected(std::move(failure));
  }
  SharedFrameSink sink = std::move(forwarder->first);
  std::shared_ptr<FrameForwarder> preview = std::move(forwarder->second);
  // A voice message shows nothing: its sink goes at once.
  if (video) call::set_message_preview_callback(*recording, preview_tap(std::move(sink)));
  sink.reset();

  std::optional<RecordingEntry> replaced;
  {
    std::lock_guard lock(media.recordings.mutex);
    RecordingEntry& slot = media.recordings.value[key];
    if (slot.recording || slot.preview) replaced = std::move(slot);
    slot = RecordingEntry{std::move(recording), std::move(preview)};
  }
  // A start under the same key got in between: the later one stays.
  co_await release_recording_on_pool(runtime, std::move(replaced));
  co_return Result<void>();
}

Task<Result<call::RecordedMessage>> take_recorded_message(CallMedia& media, Runtime& runtime,
                                                          std::string key) {
  std::optional<RecordingEntry> entry = take_recording_entry(media, key);
  if (!entry) co_return std::unexpected(Error(std::string("no message is being recorded")));
  std::shared_ptr<FrameForwarder> preview = std::move(entry->preview);
  auto held =
      std::make_shared<std::shared_ptr<call::MessageRecording>>(std::move(entry->recording));
  entry.reset();
  auto finish = [held]() -> std::expected<call::RecordedMessage, std::string> {
    std::shared_ptr<call::MessageRecording> recording = std::exchange(*held, nullptr);
    if (!recording) return std::unexpected(std::string("no message is being recorded"));
    return call::finish_message_recording(std::move(*recording));
  };
  auto finished = co_await runtime.blocking_to_end(finish);
  preview.reset();
  if (!finished) co_return std::unexpected(Error(std::move(finished.error())));
  if (!*finished) co_return std::unexpected(Error(std::move(finished->error())));
  co_return std::move(**finished);
}

}  // namespace tavrin::calls
