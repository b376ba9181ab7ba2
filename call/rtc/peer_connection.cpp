#include "call/rtc/peer_connection.hpp"

#include <algorithm>
#include <utility>

#include "call/rtc/connection.hpp"
#include "call/rtc/event_loop.hpp"
#include "call/rtc/ice_gather.hpp"
#include "call/rtc/media_engine.hpp"
#include "call/rtc/tracks.hpp"

namespace tavrin::call::rtc {
namespace {

constexpr char kDependencyDescriptorTrial[] = "WebRTC-DependencyDescriptorAdvertised";

// "Name/Value/Name/Value/": names and values without slashes, never empty.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_field_trials(
    std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto name_end = text.find('/');
    if (name_end == std::string_view::npos || name_end == 0) {
      return std::unexpected("unreadable field trial at \"" + std::string(text) + "\"");
    }
    const auto rest = text.substr(name_end + 1);
    const auto value_end = rest.find('/');
    if (value_end == std::string_view::npos || value_end == 0) {
      return std::unexpected("field trial " + std::string(text.substr(0, name_end)) +
                             " has no value");
    }
    out.emplace_back(std::string(text.substr(0, name_end)), std::string(rest.substr(0, value_end)));
    text = rest.substr(value_end + 1);
  }
  return out;
}

class LoopThread final : public RtcThread {
 public:
  explicit LoopThread(std::weak_ptr<EventLoop> loop) : loop_(std::move(loop)) {}
  bool running() const override { return !loop_.expired(); }
  bool blocking_call(const std::function<void()>& task) override {
    auto loop = loop_.lock();
    if (!loop) return false;
    return loop->invoke([&task] {
      task();
      return true;
    });
  }

 private:
  std::weak_ptr<EventLoop> loop_;
};

class Factory final : public PeerConnectionFactory {
 public:
  // The loops run until the factory and its last connection are gone.
  explicit Factory(std::shared_ptr<FactoryContext> context) : context_(std::move(context)) {}

  std::expected<std::shared_ptr<PeerConnection>, std::string> create_peer_connection(
      const RtcConfiguration& configuration, PeerConnectionDependencies dependencies) override {
    if (!dependencies.observer) return std::unexpected(std::string("no observer given"));
    GatherPlan plan;
    plan.relay_only = configuration.relay_only;
    for (const auto& server : configuration.servers) {
      for (const auto& url : server.urls) {
        // An unusable URL is left out; the others still serve.
        auto parsed = parse_server_url(url);
        if (!parsed) continue;
        plan.servers.push_back(
            GatherServer{std::move(*parsed), server.username, server.credential});
      }
    }
    return std::shared_ptr<PeerConnection>(Connection::create(
        context_, std::move(plan), configuration.timings, std::move(dependencies)));
  }

  std::expected<std::shared_ptr<AudioSource>, std::string> create_audio_source(
      const AudioOptions& /*options*/) override {
    return std::shared_ptr<AudioSource>(context_->media->create_audio_source());
  }

  std::expected<std::shared_ptr<AudioTrack>, std::string> create_audio_track(
      const std::string& id, std::shared_ptr<AudioSource> source) override {
    auto local = std::dynamic_pointer_cast<LocalAudioSource>(source);
    if (!local) return std::unexpected(std::string("the source was not made by this factory"));
    auto track = std::make_shared<LocalAudioTrack>(id, local);
    local->add_track(track);
    return std::shared_ptr<AudioTrack>(track);
  }

  std::shared_ptr<VideoTrackSource> create_video_source(bool screencast) override {
    return std::make_shared<AdaptedVideoSource>(screencast);
  }

  std::expected<std::shared_ptr<VideoTrack>, std::string> create_video_track(
      const std::string& id, std::shared_ptr<VideoTrackSource> source) override {
    auto adapted = std::dynamic_pointer_cast<AdaptedVideoSource>(source);
    if (!adapted) return std::unexpected(std::string("the source was not made by this factory"));
    auto track = std::make_shared<LocalVideoTrack>(id, adapted);
    adapted->add_track(track);
    return std::shared_ptr<VideoTrack>(track);
  }

  std::shared_ptr<AudioDeviceModule> audio_device_module() override {
    return context_->media->device();
  }

  std::shared_ptr<RtcThread> network_thread() override {
    return std::make_shared<LoopThread>(context_->network);
  }
  std::shared_ptr<RtcThread> signalling_thread() override {
    return std::make_shared<LoopThread>(context_->signalling);
  }

 private:
  std::shared_ptr<FactoryContext> context_;
};

}  // namespace

std::expected<std::shared_ptr<PeerConnectionFactory>, std::string> create_peer_connection_factory(
    bool dummy_audio) {
  FactoryOptions options;
  options.dummy_audio = dummy_audio;
  return create_peer_connection_factory(options);
}

std::expected<std::shared_ptr<PeerConnectionFactory>, std::string> create_peer_connection_factory(
    const FactoryOptions& options) {
  auto trials = parse_field_trials(options.field_trials);
  if (!trials) return std::unexpected("field trials: " + trials.error());
  auto context = std::make_shared<FactoryContext>();
  for (const auto& [name, value] : *trials) {
    if (name == kDependencyDescriptorTrial) context->dependency_descriptor = value == "Enabled";
  }
  auto network = EventLoop::start();
  if (!network) return std::unexpected("peer connection factory: " + network.error());
  auto signalling = EventLoop::start();
  if (!signalling) return std::unexpected("peer connection factory: " + signalling.error());
  context->network = std::move(*network);
  context->signalling = std::move(*signalling);
  auto media = MediaEngine::create(options, context->network);
  if (!media) return std::unexpected("audio device module: " + media.error());
  context->media = std::move(*media);
  return std::make_shared<Factory>(std::move(context));
}

std::int64_t time_millis() {
  return steady_millis();
}

// ---------------------------------------------------------------------------
// I420Buffer

I420Buffer::I420Buffer(int width, int height, std::vector<std::uint8_t> data)
    : width_(width), height_(height), data_(std::move(data)) {}

bool I420Buffer::valid_size(int width, int height) {
  return width > 0 && height > 0 && width <= 16384 && height <= 16384;
}

std::size_t I420Buffer::byte_size(int width, int height) {
  return std::size_t(width) * height + 2 * std::size_t((width + 1) / 2) * ((height + 1) / 2);
}

std::shared_ptr<I420Buffer> I420Buffer::create(int width, int height) {
  if (!valid_size(width, height)) return nullptr;
  return std::shared_ptr<I420Buffer>(
      new I420Buffer(width, height, std::vector<std::uint8_t>(byte_size(width, height))));
}

namespace {

// Box-filters one plane from (sw x sh, stride ss) into (dw x dh, stride ds).
void scale_plane(const std::uint8_t* src, int sw, int sh, int ss, std::uint8_t* dst, int dw, int dh,
                 int ds) {
  for (int y = 0; y < dh; ++y) {
    const int y0 = static_cast<int>(std::int64_t(y) * sh / dh);
    const int y1 = std::max(y0 + 1, static_cast<int>(std::int64_t(y + 1) * sh / dh));
    for (int x = 0; x < dw; ++x) {
      const int x0 = static_cast<int>(std::int64_t(x) * sw / dw);
      const int x1 = std::max(x0 + 1, static_cast<int>(std::int64_t(x + 1) * sw / dw));
      unsigned sum = 0;
      for (int yy = y0; yy < y1; ++yy) {
        for (int xx = x0; xx < x1; ++xx) sum += src[std::size_t(yy) * ss + xx];
      }
      dst[std::size_t(y) * ds + x] =
          static_cast<std::uint8_t>(sum / static_cast<unsigned>((y1 - y0) * (x1 - x0)));
    }
  }
}

}  // namespace

std::shared_ptr<I420Buffer> I420Buffer::scaled(int width, int height) const {
  auto out = create(width, height);
  if (!out) return nullptr;
  scale_plane(y(), width_, height_, stride_y(), out->y(), width, height, out->stride_y());
  scale_plane(u(), stride_u(), chroma_height(), stride_u(), out->u(), out->stride_u(),
              out->chroma_height(), out->stride_u());
  scale_plane(v(), stride_v(), chroma_height(), stride_v(), out->v(), out->stride_v(),
              out->chroma_height(), out->stride_v());
  return out;
}

}  // namespace tavrin::call::rtc
