// Voice and video messages while they are recorded: the recordings table of
// the call media state, keyed by the call id for a message inside a call and
// by "chat:" + the page's key for a chat message. The recording engine's
// start and finish block on WebRTC's threads, so they run on the blocking
// pool; the table is locked only to look up, insert or remove an entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/calls/call_media.hpp"
#include "app/calls/frame_forwarder.hpp"
#include "base/async/runtime.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "call/engine.hpp"
#include "call/message_recording.hpp"

namespace tavrin::calls {

// The longest message the engine records: five minutes in a chat, two
// inside a call.
inline constexpr std::uint64_t kChatMessageLimitMs = 300'000;
inline constexpr std::uint64_t kCallMessageLimitMs = 120'000;

// {"elapsed_ms": n, "full": bool} of the recording under `key`, or null
// when none runs. Reaching the limit changes nothing but "full".
json::Value get_message_recording_status(CallMedia& media, const std::string& key);

// Removes the entry under `key`; none when nothing records under it.
std::optional<RecordingEntry> take_recording_entry(CallMedia& media, const std::string& key);

// Finishes a removed recording and throws away what it made, failure
// included, then lets its preview go. Blocks until the recording engine has
// stopped: only on the blocking pool.
void discard_recording(std::optional<RecordingEntry> entry);

// discard_recording on the blocking pool; ends once the recording's engines
// have stopped.
Task<void> discard_recording_on_pool(Runtime& runtime, std::optional<RecordingEntry> entry);

// Removes the recording under `key` and discards it on the blocking pool.
Task<void> cancel_message_recording(CallMedia& media, Runtime& runtime, std::string key);

// Starts a recording under `key` with the media sources the environment
// chooses, after cancelling the one running under it. A video message's
// camera frames go to `on_frame` (none: nowhere) while it records.
Task<Result<void>> begin_message_recording(CallMedia& media, Runtime& runtime, std::string key,
                                           bool video, PageChannel on_frame,
                                           std::uint64_t max_duration_ms);

// The same with the sources given, and the preview forwarder's worker
// started by `start_preview`.
Task<Result<void>> begin_message_recording_from(
    CallMedia& media, Runtime& runtime, std::string key, call::CallEngineConfig sources, bool video,
    PageChannel on_frame, std::uint64_t max_duration_ms,
    ForwarderThreadStarter start_preview = call::start_call_thread);

// Takes the recording under `key` out of the table and finishes it; fails
// with "no message is being recorded" when there is none. The recording is
// gone afterwards, whether finishing succeeded or not.
Task<Result<call::RecordedMessage>> take_recorded_message(CallMedia& media, Runtime& runtime,
                                                          std::string key);

}  // namespace tavrin::calls
