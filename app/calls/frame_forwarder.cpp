#include "app/calls/frame_forwarder.hpp"

namespace tavrin::calls {

// Placeholder until the forwarder's worker lands: frames are dropped.
struct FrameForwarder {
  PageChannel channel;
};

std::pair<SharedFrameSink, std::shared_ptr<FrameForwarder>> start_frame_forwarder(
    PageChannel channel) {
  auto forwarder = std::make_shared<FrameForwarder>();
  forwarder->channel = std::move(channel);
  return {std::make_shared<const FrameSink>([](call::ByteView, std::uint8_t, std::int64_t) {}),
          forwarder};
}

Result<void> attach_frame_channel(FrameForwarder& forwarder, PageChannel channel) {
  forwarder.channel = std::move(channel);
  return {};
}

call::CallEngineConfig read_call_media_sources(bool video) {
  call::CallEngineConfig config;
  config.video = video;
  return config;
}

}  // namespace tavrin::calls
