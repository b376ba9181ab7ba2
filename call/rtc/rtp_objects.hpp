// The sender and receiver objects a connection hands out, and the tracks of
// remote media. They hold what the page-facing side sets (parameters,
// transformers) for the media streams to read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "call/rtc/peer_connection.hpp"

namespace tavrin::call::rtc {

std::uint32_t random_ssrc();
std::string random_token(std::size_t length);

class SenderImpl final : public RtpSender {
 public:
  SenderImpl(MediaKind kind, std::shared_ptr<MediaStreamTrack> track,
             std::vector<std::string> stream_ids);

  std::shared_ptr<MediaStreamTrack> track() const override;
  MediaKind media_type() const override { return kind_; }
  std::vector<std::string> stream_ids() const override;
  RtpParameters get_parameters() const override;
  std::expected<void, std::string> set_parameters(const RtpParameters& parameters) override;
  void generate_key_frame() override;
  void set_frame_transformer(std::shared_ptr<FrameTransformer> transformer) override;

  void set_track(std::shared_ptr<MediaStreamTrack> track, std::vector<std::string> stream_ids);
  std::shared_ptr<FrameTransformer> transformer() const;
  // Takes the one-shot key-frame request, if any.
  bool take_key_frame_request();
  // Called (outside the lock) whenever parameters change.
  void set_listener(std::function<void()> listener);

  const std::uint32_t ssrc = random_ssrc();
  const std::uint32_t rtx_ssrc = random_ssrc();

 private:
  const MediaKind kind_;
  mutable std::mutex mutex_;
  std::shared_ptr<MediaStreamTrack> track_;
  std::vector<std::string> stream_ids_;
  RtpParameters parameters_;
  bool key_frame_requested_ = false;
  std::shared_ptr<FrameTransformer> transformer_;
  std::function<void()> listener_;
};

// A track of remote media: what the peer sends on one transceiver.
class RemoteTrack final : public MediaStreamTrack {
 public:
  RemoteTrack(MediaKind kind, std::string id) : kind_(kind), id_(std::move(id)) {}
  std::string id() const override { return id_; }
  MediaKind kind() const override { return kind_; }
  bool enabled() const override { return enabled_.load(); }
  void set_enabled(bool enabled) override { enabled_.store(enabled); }

 private:
  MediaKind kind_;
  std::string id_;
  std::atomic<bool> enabled_{true};
};

class ReceiverImpl final : public RtpReceiver {
 public:
  ReceiverImpl(MediaKind kind, std::string track_id);
  std::shared_ptr<MediaStreamTrack> track() const override { return track_; }
  MediaKind media_type() const override { return kind_; }
  std::vector<std::string> stream_ids() const override;
  void set_frame_transformer(std::shared_ptr<FrameTransformer> transformer) override;

  void set_stream_ids(std::vector<std::string> ids);
  std::shared_ptr<FrameTransformer> transformer() const;

 private:
  const MediaKind kind_;
  std::shared_ptr<RemoteTrack> track_;
  mutable std::mutex mutex_;
  std::vector<std::string> stream_ids_;
  std::shared_ptr<FrameTransformer> transformer_;
};

}  // namespace tavrin::call::rtc
