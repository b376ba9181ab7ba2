#include "call/rtc/media_engine.hpp"

#include <algorithm>

#include "call/frame_transform.hpp"

namespace tavrin::call::rtc {

std::expected<std::shared_ptr<MediaEngine>, std::string> MediaEngine::create(
    const FactoryOptions& options, std::shared_ptr<EventLoop> network) {
  std::shared_ptr<MediaEngine> engine(new MediaEngine());
  engine->network_ = std::move(network);
  auto worker = EventLoop::start();
  if (!worker) return std::unexpected(worker.error());
  engine->worker_ = std::move(*worker);
  if (options.audio_device) {
    engine->device_ = options.audio_device(engine);
    if (!engine->device_) return std::unexpected(std::string("no audio device module was made"));
  } else if (options.dummy_audio) {
    engine->device_ = create_dummy_audio_device(engine);
  } else {
    auto device = create_gstreamer_audio_device(engine, options.audio_capture_source,
                                                options.audio_playout_sink, true);
    if (!device) return std::unexpected(device.error());
    engine->device_ = std::move(*device);
  }
  engine->mix_.resize(kAudioFrame);
  engine->sum_.resize(kAudioFrame);
  return engine;
}

MediaEngine::~MediaEngine() {
  if (device_) {
    device_->stop_recording();
    device_->stop_playout();
  }
  if (worker_) worker_->stop();
}

std::shared_ptr<LocalAudioSource> MediaEngine::create_audio_source() {
  auto source = std::make_shared<LocalAudioSource>();
  std::lock_guard lock(mutex_);
  std::erase_if(sources_, [](const auto& weak) { return weak.expired(); });
  sources_.push_back(source);
  return source;
}

// The device is driven from the network loop, the thread it is bound to.
void MediaEngine::add_sender() {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    start = senders_++ == 0;
  }
  if (!start) return;
  std::weak_ptr<MediaEngine> weak = weak_from_this();
  network_->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->device_->recording()) {
      self->device_->init_recording();
      self->device_->start_recording();
    }
  });
}

void MediaEngine::remove_sender() {
  bool stop = false;
  {
    std::lock_guard lock(mutex_);
    stop = --senders_ == 0;
  }
  if (!stop) return;
  std::weak_ptr<MediaEngine> weak = weak_from_this();
  network_->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    bool idle = false;
    {
      std::lock_guard lock(self->mutex_);
      idle = self->senders_ == 0;
    }
    // Outside the lock: stopping waits for a delivery that may want it.
    if (idle) self->device_->stop_recording();
  });
}

void MediaEngine::add_playout(PlayoutSource* source) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    start = playout_.empty();
    playout_.push_back(source);
  }
  if (!start) return;
  std::weak_ptr<MediaEngine> weak = weak_from_this();
  network_->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->device_->playing()) {
      self->device_->init_playout();
      self->device_->start_playout();
    }
  });
}

void MediaEngine::remove_playout(PlayoutSource* source) {
  bool stop = false;
  {
    std::lock_guard lock(mutex_);
    std::erase(playout_, source);
    stop = playout_.empty();
  }
  if (!stop) return;
  std::weak_ptr<MediaEngine> weak = weak_from_this();
  network_->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    bool empty = false;
    {
      std::lock_guard lock(self->mutex_);
      empty = self->playout_.empty();
    }
    if (empty) self->device_->stop_playout();
  });
}

void MediaEngine::recorded(const std::int16_t* samples, int frames) {
  std::vector<std::shared_ptr<LocalAudioSource>> sources;
  {
    std::lock_guard lock(mutex_);
    for (auto& weak : sources_) {
      if (auto s = weak.lock()) sources.push_back(std::move(s));
    }
  }
  const std::int64_t now = steady_millis();
  for (auto& s : sources) s->deliver(samples, frames, now);
}

void MediaEngine::playout(std::int16_t* samples, int frames) {
  std::fill(samples, samples + frames, std::int16_t{0});
  if (frames > kAudioFrame) return;
  const std::int64_t now = steady_millis();
  // The lock also keeps a source alive while it is pulled: removal waits.
  std::lock_guard lock(mutex_);
  if (playout_.empty()) return;
  std::fill(sum_.begin(), sum_.end(), 0);
  for (PlayoutSource* source : playout_) {
    source->pull(mix_.data(), frames, now);
    for (int i = 0; i < frames; ++i) sum_[i] += mix_[i];
  }
  for (int i = 0; i < frames; ++i) {
    samples[i] = static_cast<std::int16_t>(std::clamp(sum_[i], -32768, 32767));
  }
}

}  // namespace tavrin::call::rtc
