// Frame forwarders: one worker per forwarded video stream, carrying the
// call engine's frame messages to a page channel and keeping the run since
// the last key message for windows that attach later.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "app/calls/call_media.hpp"

namespace tavrin::calls {

// A forwarder and the sink that feeds it; the worker ends once every copy
// of the sink is released.
std::pair<SharedFrameSink, std::shared_ptr<FrameForwarder>> start_frame_forwarder(
    PageChannel channel);

// Replays the kept run to `channel`, then makes it the forwarder's channel.
Result<void> attach_frame_channel(FrameForwarder& forwarder, PageChannel channel);

// What the environment decides of a new engine's settings.
call::CallEngineConfig read_call_media_sources(bool video);

}  // namespace tavrin::calls
