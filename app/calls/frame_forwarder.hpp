// Frame forwarders: one worker per forwarded video stream, carrying the
// call engine's frame messages to a page channel and keeping the run since
// the last key message for windows that attach later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/calls/call_media.hpp"
#include "call/call_thread.hpp"

namespace tavrin::calls {

// Messages waiting for a forwarder's worker; a full queue refuses the next
// message, so a slow page never holds up a media thread.
inline constexpr std::size_t kFrameQueueCapacity = 30;
// The most a forwarder keeps for windows that attach later.
inline constexpr std::size_t kFrameReplayLimit = 8u << 20;

// One message: the kind byte, the number as 8 big-endian bytes (below 1
// written as 0), then the payload.
std::vector<std::uint8_t> frame_message(call::ByteView payload, std::uint8_t kind,
                                        std::int64_t number);

// Starts a forwarder's worker on a thread that its starter does not join
// (call::start_call_thread's are joined by the process's reaper); the
// operating system's error text when none could be made. Forwarders take
// call::start_call_thread unless a caller has reason to choose.
using ForwarderThreadStarter =
    std::function<std::expected<void, std::string>(std::function<void()>)>;

// A forwarder and the sink that feeds it; the worker ends once every copy
// of the sink is released. The sink answers false for a message the full
// queue refused. Fails with "failed to spawn thread: ..." when the system
// gives no thread for the worker.
Result<std::pair<SharedFrameSink, std::shared_ptr<FrameForwarder>>> try_start_frame_forwarder(
    PageChannel channel, const ForwarderThreadStarter& start_worker = call::start_call_thread);

// The same for starts that cannot go on without it: the failure is thrown.
std::pair<SharedFrameSink, std::shared_ptr<FrameForwarder>> start_frame_forwarder(
    PageChannel channel);

// Replays the kept run to `channel`, then makes it the forwarder's channel.
Result<void> attach_frame_channel(FrameForwarder& forwarder, PageChannel channel);

// The channel the forwarder sends to now, or none.
PageChannel frame_channel_of(FrameForwarder& forwarder);

// What the environment decides of a new engine's settings.
call::CallEngineConfig read_call_media_sources(bool video);

}  // namespace tavrin::calls
