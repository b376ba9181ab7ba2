#include "call/rtc/rtp_objects.hpp"

#include <algorithm>

#include <openssl/rand.h>

namespace tavrin::call::rtc {

std::uint32_t random_ssrc() {
  std::uint32_t v = 0;
  while (v == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::string random_token(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> bytes(length);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  std::string out;
  for (std::uint8_t b : bytes) out.push_back(kAlphabet[b % 64]);
  return out;
}

SenderImpl::SenderImpl(MediaKind kind, std::shared_ptr<MediaStreamTrack> track,
                       std::vector<std::string> stream_ids)
    : kind_(kind), track_(std::move(track)), stream_ids_(std::move(stream_ids)) {
  // No preference set: the stream keeps a screen's size and a camera's rate.
  parameters_.encodings.resize(1);
}

std::shared_ptr<MediaStreamTrack> SenderImpl::track() const {
  std::lock_guard lock(mutex_);
  return track_;
}

std::vector<std::string> SenderImpl::stream_ids() const {
  std::lock_guard lock(mutex_);
  return stream_ids_;
}

RtpParameters SenderImpl::get_parameters() const {
  std::lock_guard lock(mutex_);
  RtpParameters p = parameters_;
  for (auto& e : p.encodings) e.request_key_frame = false;
  return p;
}

std::expected<void, std::string> SenderImpl::set_parameters(const RtpParameters& parameters) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    if (parameters.encodings.size() != parameters_.encodings.size()) {
      return std::unexpected(std::string("the number of encodings cannot change"));
    }
    for (const auto& e : parameters.encodings) {
      if (e.max_bitrate_bps && *e.max_bitrate_bps <= 0) {
        return std::unexpected(std::string("a maximum bitrate must be positive"));
      }
      if (e.max_framerate && !(*e.max_framerate >= 0.0)) {
        return std::unexpected(std::string("a maximum frame rate must not be negative"));
      }
    }
    bool key = false;
    for (const auto& e : parameters.encodings) key = key || (e.request_key_frame && e.active);
    parameters_ = parameters;
    for (auto& e : parameters_.encodings) e.request_key_frame = false;
    if (key) key_frame_requested_ = true;
    listener = listener_;
  }
  if (listener) listener();
  return {};
}

void SenderImpl::generate_key_frame() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    const bool active = std::ranges::any_of(parameters_.encodings, &RtpEncodingParameters::active);
    if (!active) return;
    key_frame_requested_ = true;
    listener = listener_;
  }
  if (listener) listener();
}

void SenderImpl::set_frame_transformer(std::shared_ptr<FrameTransformer> transformer) {
  std::lock_guard lock(mutex_);
  transformer_ = std::move(transformer);
}

void SenderImpl::set_track(std::shared_ptr<MediaStreamTrack> track,
                           std::vector<std::string> stream_ids) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    track_ = std::move(track);
    stream_ids_ = std::move(stream_ids);
    listener = listener_;
  }
  if (listener) listener();
}

std::shared_ptr<FrameTransformer> SenderImpl::transformer() const {
  std::lock_guard lock(mutex_);
  return transformer_;
}

bool SenderImpl::take_key_frame_request() {
  std::lock_guard lock(mutex_);
  return std::exchange(key_frame_requested_, false);
}

void SenderImpl::set_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

ReceiverImpl::ReceiverImpl(MediaKind kind, std::string track_id)
    : kind_(kind), track_(std::make_shared<RemoteTrack>(kind, std::move(track_id))) {}

std::vector<std::string> ReceiverImpl::stream_ids() const {
  std::lock_guard lock(mutex_);
  return stream_ids_;
}

void ReceiverImpl::set_frame_transformer(std::shared_ptr<FrameTransformer> transformer) {
  std::lock_guard lock(mutex_);
  transformer_ = std::move(transformer);
}

void ReceiverImpl::set_stream_ids(std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  stream_ids_ = std::move(ids);
}

std::shared_ptr<FrameTransformer> ReceiverImpl::transformer() const {
  std::lock_guard lock(mutex_);
  return transformer_;
}

}  // namespace tavrin::call::rtc
