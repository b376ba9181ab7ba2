// Two peers in one process: an observer that records what a connection
// reports, and the offer/answer/candidate exchange between two connections.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call/rtc/peer_connection.hpp"
#include "tests/support/eventually.hpp"

namespace tavrin::call::rtc::test {

using namespace std::chrono_literals;

inline constexpr char kDependencyDescriptorTrial[] =
    "WebRTC-DependencyDescriptorAdvertised/Enabled/";

// A factory with the silent audio device (unless the options name sources)
// and the dependency descriptor offered.
inline std::shared_ptr<PeerConnectionFactory> make_factory(FactoryOptions options = {}) {
  options.dummy_audio = options.audio_capture_source.empty();
  options.field_trials = kDependencyDescriptorTrial;
  auto made = create_peer_connection_factory(options);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return made.value_or(nullptr);
}

// Offers to receive audio without sending any.
inline OfferOptions receive_audio() {
  OfferOptions o;
  o.offer_to_receive_audio = 1;
  return o;
}

class RecordingObserver : public PeerConnectionObserver {
 public:
  void on_ice_candidate(const IceCandidate& candidate) override {
    std::function<void(const IceCandidate&)> forward;
    {
      std::lock_guard lock(mutex_);
      candidates_.push_back(candidate);
      forward = forward_;
      if (!forward) backlog_.push_back(candidate);
    }
    if (forward) forward(candidate);
    changed_.notify_all();
  }
  void on_ice_gathering_change(IceGatheringState state) override {
    std::lock_guard lock(mutex_);
    gathering_.push_back(state);
    changed_.notify_all();
  }
  void on_ice_connection_change(IceConnectionState state) override {
    std::lock_guard lock(mutex_);
    ice_.push_back(state);
    changed_.notify_all();
  }
  void on_connection_change(PeerConnectionState state) override {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
    changed_.notify_all();
  }
  void on_track(std::shared_ptr<RtpTransceiver> transceiver) override {
    std::function<void(std::shared_ptr<RtpTransceiver>)> hook;
    {
      std::lock_guard lock(mutex_);
      tracks_.push_back(transceiver);
      hook = track_hook_;
    }
    if (hook) hook(transceiver);
    changed_.notify_all();
  }

  // From now on candidates go straight to `forward`; those gathered before
  // go first.
  void forward_candidates(std::function<void(const IceCandidate&)> forward) {
    std::vector<IceCandidate> backlog;
    {
      std::lock_guard lock(mutex_);
      forward_ = forward;
      backlog.swap(backlog_);
    }
    for (const auto& c : backlog) forward(c);
  }
  void on_track_hook(std::function<void(std::shared_ptr<RtpTransceiver>)> hook) {
    std::lock_guard lock(mutex_);
    track_hook_ = std::move(hook);
  }

  // A generous bound, only so that a fault fails instead of hanging.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      lock.unlock();
      const bool ok = done();
      lock.lock();
      return ok;
    });
  }
  bool wait_state(PeerConnectionState state, std::chrono::milliseconds limit = 20s) {
    return wait_for([&] { return last_state() == state; }, limit);
  }

  PeerConnectionState last_state() const {
    std::lock_guard lock(mutex_);
    return states_.empty() ? PeerConnectionState::New : states_.back();
  }
  std::vector<PeerConnectionState> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<IceConnectionState> ice_states() const {
    std::lock_guard lock(mutex_);
    return ice_;
  }
  std::vector<IceCandidate> candidates() const {
    std::lock_guard lock(mutex_);
    return candidates_;
  }
  std::vector<std::shared_ptr<RtpTransceiver>> tracks() const {
    std::lock_guard lock(mutex_);
    return tracks_;
  }
  bool gathering_complete() const {
    std::lock_guard lock(mutex_);
    return std::count(gathering_.begin(), gathering_.end(), IceGatheringState::Complete) > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<IceCandidate> candidates_;
  std::vector<IceCandidate> backlog_;
  std::vector<IceGatheringState> gathering_;
  std::vector<IceConnectionState> ice_;
  std::vector<PeerConnectionState> states_;
  std::vector<std::shared_ptr<RtpTransceiver>> tracks_;
  std::function<void(const IceCandidate&)> forward_;
  std::function<void(std::shared_ptr<RtpTransceiver>)> track_hook_;
};

inline std::expected<std::string, std::string> await_description(PeerConnection& pc, bool offer,
                                                                 OfferOptions options = {}) {
  auto reply = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto answered = reply->get_future();
  auto done = [reply](std::expected<std::string, std::string> sdp) {
    reply->set_value(std::move(sdp));
  };
  if (offer) {
    pc.create_offer(options, done);
  } else {
    pc.create_answer(options, done);
  }
  if (answered.wait_for(10s) != std::future_status::ready) return std::unexpected("no answer");
  return answered.get();
}

struct Peer {
  std::shared_ptr<PeerConnectionFactory> factory;
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<PeerConnection> pc;

  static Peer make(std::shared_ptr<PeerConnectionFactory> factory, RtcConfiguration config = {},
                   std::shared_ptr<CertificateVerifier> verifier = nullptr) {
    Peer p;
    p.factory = std::move(factory);
    auto pc = p.factory->create_peer_connection(config, {p.observer, std::move(verifier)});
    EXPECT_TRUE(pc.has_value());
    if (pc) p.pc = *pc;
    return p;
  }
};

// Edits applied to descriptions on their way between the peers.
struct Exchange {
  OfferOptions offer_options;
  OfferOptions answer_options;
  std::function<std::string(std::string)> edit_offer;
  std::function<std::string(std::string)> edit_answer;
  bool trickle = true;
};

// `a` offers, `b` answers; candidates then flow both ways as gathered.
inline void negotiate(Peer& a, Peer& b, const Exchange& exchange = {}) {
  auto offer = await_description(*a.pc, true, exchange.offer_options);
  ASSERT_TRUE(offer.has_value()) << offer.error();
  ASSERT_TRUE(a.pc->set_local_description(SdpType::Offer, *offer));
  const std::string sent_offer = exchange.edit_offer ? exchange.edit_offer(*offer) : *offer;
  auto set_offer = b.pc->set_remote_description(SdpType::Offer, sent_offer);
  ASSERT_TRUE(set_offer.has_value()) << set_offer.error();
  auto answer = await_description(*b.pc, false, exchange.answer_options);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(b.pc->set_local_description(SdpType::Answer, *answer));
  const std::string sent_answer = exchange.edit_answer ? exchange.edit_answer(*answer) : *answer;
  auto set_answer = a.pc->set_remote_description(SdpType::Answer, sent_answer);
  ASSERT_TRUE(set_answer.has_value()) << set_answer.error();
  if (!exchange.trickle) return;
  std::weak_ptr<PeerConnection> to_b = b.pc;
  std::weak_ptr<PeerConnection> to_a = a.pc;
  a.observer->forward_candidates([to_b](const IceCandidate& c) {
    if (auto pc = to_b.lock()) pc->add_ice_candidate(c);
  });
  b.observer->forward_candidates([to_a](const IceCandidate& c) {
    if (auto pc = to_a.lock()) pc->add_ice_candidate(c);
  });
}

// An offer that only receives audio, answered; true once both are connected.
inline bool connect_receiving_audio(Peer& a, Peer& b) {
  Exchange exchange;
  exchange.offer_options = receive_audio();
  negotiate(a, b, exchange);
  return a.observer->wait_state(PeerConnectionState::Connected) &&
         b.observer->wait_state(PeerConnectionState::Connected);
}

// Replaces the value of every "a=<key>:" line.
inline std::string replace_attribute(std::string sdp, const std::string& key,
                                     const std::string& value) {
  const std::string prefix = "a=" + key + ":";
  std::size_t at = 0;
  while ((at = sdp.find(prefix, at)) != std::string::npos) {
    const std::size_t end = sdp.find("\r\n", at);
    sdp.replace(at + prefix.size(), end - at - prefix.size(), value);
    at = end;
  }
  return sdp;
}

inline std::string attribute(const std::string& sdp, const std::string& key) {
  const std::string prefix = "a=" + key + ":";
  const std::size_t at = sdp.find(prefix);
  if (at == std::string::npos) return {};
  return sdp.substr(at + prefix.size(), sdp.find("\r\n", at) - at - prefix.size());
}

// Feeds a video source with moving test pictures from a thread of its own,
// the way capture code does: ask the source, then hand it the frame.
class PatternFeeder {
 public:
  // `noise` makes pictures an encoder cannot shrink, so that it uses all
  // the bit rate it is given.
  PatternFeeder(std::shared_ptr<VideoTrackSource> source, int width, int height, int fps,
                bool noise = false)
      : source_(std::move(source)), width_(width), height_(height), fps_(fps), noise_(noise) {
    thread_ = std::thread([this] { run(); });
  }
  ~PatternFeeder() {
    stop_ = true;
    thread_.join();
  }
  int frames() const { return frames_.load(); }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    int n = 0;
    while (!stop_) {
      next += std::chrono::microseconds(1'000'000 / fps_);
      std::this_thread::sleep_until(next);
      const std::int64_t time_us = time_millis() * 1000;
      const auto adapted = source_->adapt_frame(width_, height_, time_us);
      if (!adapted) continue;
      auto buffer = I420Buffer::create(adapted->width, adapted->height);
      // A gradient that moves, so every frame differs.
      for (int y = 0; y < buffer->height(); ++y) {
        for (int x = 0; x < buffer->width(); ++x) {
          std::uint8_t value = static_cast<std::uint8_t>(x + y + 4 * n);
          if (noise_) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 17;
            state_ ^= state_ << 5;
            value = static_cast<std::uint8_t>(value / 2 + (state_ & 0x0F));
          }
          buffer->y()[y * buffer->stride_y() + x] = value;
        }
      }
      std::fill(buffer->u(), buffer->u() + buffer->stride_u() * buffer->chroma_height(),
                static_cast<std::uint8_t>(128 + n));
      std::fill(buffer->v(), buffer->v() + buffer->stride_v() * buffer->chroma_height(),
                static_cast<std::uint8_t>(128 - n));
      source_->on_frame(VideoFrame{buffer, time_us, 0});
      ++n;
      ++frames_;
    }
  }

  std::shared_ptr<VideoTrackSource> source_;
  int width_;
  int height_;
  int fps_;
  bool noise_ = false;
  std::uint32_t state_ = 2463534242u;
  std::atomic<bool> stop_{false};
  std::atomic<int> frames_{0};
  std::thread thread_;
};

// Keeps what it sees of each frame; can drop the next delta frames.
class RecordingTransformer : public FrameTransformer {
 public:
  struct Seen {
    std::optional<std::int64_t> id;
    std::vector<std::int64_t> deps;
    bool key = false;
    bool video = false;
    std::vector<std::uint8_t> data;
    bool dropped = false;
  };
  FrameFate transform(TransformableFrame& frame) override {
    Seen s;
    s.id = frame.frame_id();
    s.deps = frame.dependencies();
    s.key = frame.is_key_frame();
    s.video = frame.is_video();
    s.data.assign(frame.payload().begin(), frame.payload().end());
    std::lock_guard lock(mutex_);
    if (!s.key && drop_deltas_ > 0) {
      --drop_deltas_;
      s.dropped = true;
    }
    const bool dropped = s.dropped;
    seen_.push_back(std::move(s));
    return dropped ? FrameFate::Drop : FrameFate::Forward;
  }
  void drop_next_deltas(int n) {
    std::lock_guard lock(mutex_);
    drop_deltas_ = n;
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = 20s) const {
    return tavrin::test::eventually([&] { return count() >= n; }, limit, 10ms);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  int drop_deltas_ = 0;
};

inline std::string stats_of(PeerConnection& pc) {
  auto reply = std::make_shared<std::promise<std::string>>();
  auto got = reply->get_future();
  pc.get_stats([reply](std::string json) { reply->set_value(std::move(json)); });
  if (got.wait_for(10s) != std::future_status::ready) return "[]";
  return got.get();
}

}  // namespace tavrin::call::rtc::test
