// The encoded-frame transformers that sit between WebRTC's encoder and
// packetiser (sending) and its depacketiser and decoder (receiving): SFrame on
// every frame, counters, local taps, and for received video the ordering that
// feeds the app's encoded-video sink in dependency order.
//
// WebRTC stays behind TransformableFrame; the binding layer adapts its frames.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "call/sframe.hpp"

namespace tavrin::call {

// Engine-wide frame counters, shared by all transformers of a call engine.
class FrameCounters {
 public:
  enum Index : std::size_t {
    FramesEncrypted,
    FramesDecrypted,
    FramesRefused,
    AudioSealed,
    VideoSealed,
    ScreenSealed,
    AudioOpened,
    VideoOpened,
    ScreenOpened,
    VideoWithoutId,
    VideoLosses,
    VideoNotTaken,
    kCount,
  };
  // Names in index order; the first nine are statistics keys.
  static constexpr std::array<std::string_view, kCount> kNames = {
      "frames_encrypted", "frames_decrypted", "frames_refused", "audio_sealed",
      "video_sealed",     "screen_sealed",    "audio_opened",   "video_opened",
      "screen_opened",    "video_without_id", "video_losses",   "video_not_taken"};

  void add(Index i) { values_[i].fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t get(Index i) const { return values_[i].load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<std::uint64_t>, kCount> values_{};
};

// Sender kind is also the SFrame stream kind.
enum class SenderKind : std::uint8_t { Audio = 0, Camera = 1, Screen = 2 };
enum class ReceiverKind : std::uint8_t { Camera = 0, Screen = 1 };

// The frame operations the transformers need from WebRTC's transformable frame.
class TransformableFrame {
 public:
  virtual ~TransformableFrame() = default;
  virtual ByteView payload() const = 0;
  virtual void set_payload(Bytes data) = 0;
  virtual bool is_video() const = 0;  // MIME type starts with "video/"
  virtual bool is_key_frame() const = 0;
  virtual std::optional<std::int64_t> frame_id() const = 0;
  virtual std::vector<std::int64_t> dependencies() const = 0;
};

enum class FrameFate : std::uint8_t { Forward, Drop };

// (frame bytes, key frame, time in ms) -> false when refused. A tap that
// refused a frame gets none until a key frame, which its sender is asked for.
using LocalVideoTap = std::function<bool(ByteView, bool, std::int64_t)>;
// (media: 0 audio, 1 video, frame bytes, key frame, time in ms)
using RecorderTap = std::function<void(std::uint8_t, ByteView, bool, std::int64_t)>;
// (frame bytes, key frame, time in ms) -> true when taken
using EncodedVideoSink = std::function<bool(ByteView, bool, std::int64_t)>;
// WebRTC's monotonic millisecond clock.
using MillisClock = std::function<std::int64_t()>;
std::int64_t steady_millis();

// A shared, lockable optional reference to a tap; the lock is held only to
// copy the reference out.
template <class F>
class TapSlot {
 public:
  void set(std::shared_ptr<const F> f) {
    std::lock_guard lock(mutex_);
    f_ = std::move(f);
  }
  void clear() { set(nullptr); }
  std::shared_ptr<const F> get() const {
    std::lock_guard lock(mutex_);
    return f_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const F> f_;
};

// The engine's SFrame context under the mutex every user shares.
struct SharedSframe {
  explicit SharedSframe(SframeContext c) : context(std::move(c)) {}
  std::mutex mutex;
  SframeContext context;
};

struct SenderTransformState {
  std::shared_ptr<SharedSframe> sframe;
  std::shared_ptr<FrameCounters> counters;
  std::shared_ptr<TapSlot<LocalVideoTap>> leg_tap;  // camera slot for kinds 0 and 1, else screen
  std::shared_ptr<TapSlot<RecorderTap>> recorder;
  SenderKind kind = SenderKind::Audio;
  MillisClock clock = steady_millis;
  // Asks this sender's encoder for a key frame; empty: nobody to ask.
  std::function<void()> request_key_frame{};
  // The leg tap refused a frame and gets none until a key frame. Only the
  // sender's encoder thread transforms its frames, so no lock is needed.
  bool tap_waits_for_key_frame = false;
  std::optional<std::int64_t> key_frame_asked_ms{};  // the clock at the last request
};

// A refused tap asks again this long after its last request while no key
// frame comes (a request may meet a key frame that is itself refused).
inline constexpr std::int64_t kTapKeyFrameRequestSpacingMs = 200;

struct EncodedVideoFrame {
  std::optional<std::int64_t> frame_id;
  std::vector<std::int64_t> dependencies;
  Bytes data;
  bool is_key_frame = false;
};

struct FrameOrderState {
  std::set<std::int64_t> delivered;  // pruned at every key frame
  std::map<std::int64_t, EncodedVideoFrame> held;
  std::uint64_t lost = 0;
  std::uint64_t refused = 0;
  bool waiting_for_key_frame = true;
  bool resync_after_refusal = false;
};

inline constexpr std::size_t kMaxHeldFrames = 30;

// Moves every held frame whose dependencies are all delivered to out, lowest id
// first, restarting from the lowest id after each move.
void release_ready_frames(std::set<std::int64_t>& delivered,
                          std::map<std::int64_t, EncodedVideoFrame>& held,
                          std::vector<EncodedVideoFrame>& out);

// Files one received video frame into the ordering state; answers the frames to
// hand to the sink now, in order.
std::vector<EncodedVideoFrame> order_received_frame(FrameOrderState& state,
                                                    EncodedVideoFrame frame);

struct ReceiverTransformState {
  std::shared_ptr<SharedSframe> sframe;
  std::shared_ptr<FrameCounters> counters;
  EncodedVideoSink sink;  // empty: no sink
  std::mutex order_mutex;
  FrameOrderState order;
  ReceiverKind kind = ReceiverKind::Camera;
  MillisClock clock = steady_millis;
};

FrameFate protect_outgoing_frame(SenderTransformState& state, TransformableFrame& frame);
FrameFate unprotect_incoming_frame(ReceiverTransformState& state, TransformableFrame& frame);

}  // namespace tavrin::call
