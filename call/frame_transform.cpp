#include "call/frame_transform.hpp"

#include <chrono>

#include "base/log/log.hpp"

namespace tavrin::call {
namespace {

constexpr std::string_view kTarget = "tavrin_call";

template <class F>
std::shared_ptr<const F> tap_of(const std::shared_ptr<TapSlot<F>>& slot) {
  return slot ? slot->get() : nullptr;
}

bool all_delivered(const std::set<std::int64_t>& delivered, const std::vector<std::int64_t>& deps) {
  for (std::int64_t d : deps) {
    if (!delivered.contains(d)) return false;
  }
  return true;
}

void ask_for_key_frame(SenderTransformState& state, std::int64_t now) {
  if (state.key_frame_asked_ms && now - *state.key_frame_asked_ms < kTapKeyFrameRequestSpacingMs)
    return;
  state.key_frame_asked_ms = now;
  if (state.request_key_frame) state.request_key_frame();
}

// A window fed from a tap cannot decode past a frame it lost: after a
// refusal the tap waits for a key frame, which the encoder makes only on
// request.
void feed_leg_tap(SenderTransformState& state, const LocalVideoTap& tap, ByteView plaintext,
                  bool key, std::int64_t now) {
  if (state.tap_waits_for_key_frame) {
    if (!key) {
      ask_for_key_frame(state, now);
      return;
    }
    state.tap_waits_for_key_frame = false;
  }
  if (tap(plaintext, key, now)) return;
  state.tap_waits_for_key_frame = true;
  ask_for_key_frame(state, now);
}

}  // namespace

std::int64_t steady_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void release_ready_frames(std::set<std::int64_t>& delivered,
                          std::map<std::int64_t, EncodedVideoFrame>& held,
                          std::vector<EncodedVideoFrame>& out) {
  bool moved = true;
  while (moved && !held.empty()) {
    moved = false;
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (!all_delivered(delivered, it->second.dependencies)) continue;
      delivered.insert(it->first);
      out.push_back(std::move(it->second));
      held.erase(it);
      moved = true;
      break;
    }
  }
}

std::vector<EncodedVideoFrame> order_received_frame(FrameOrderState& s, EncodedVideoFrame frame) {
  std::vector<EncodedVideoFrame> out;
  if (s.resync_after_refusal) {
    if (!frame.is_key_frame) return out;
    s.resync_after_refusal = false;
  }
  if (!frame.frame_id) {
    if (frame.is_key_frame) s.waiting_for_key_frame = false;
    out.push_back(std::move(frame));
    return out;
  }
  std::int64_t id = *frame.frame_id;
  if (s.delivered.contains(id) || s.held.contains(id)) return out;
  if (frame.is_key_frame) {
    s.held.erase(s.held.begin(), s.held.upper_bound(id));
    s.delivered.erase(s.delivered.begin(), s.delivered.upper_bound(id));
    s.waiting_for_key_frame = false;
    s.delivered.insert(id);
    out.push_back(std::move(frame));
    release_ready_frames(s.delivered, s.held, out);
    return out;
  }
  if (s.waiting_for_key_frame) return out;
  // Older than the last key frame.
  if (!s.delivered.empty() && id < *s.delivered.begin()) return out;
  if (all_delivered(s.delivered, frame.dependencies)) {
    s.delivered.insert(id);
    out.push_back(std::move(frame));
    release_ready_frames(s.delivered, s.held, out);
    return out;
  }
  s.held.emplace(id, std::move(frame));
  if (s.held.size() > kMaxHeldFrames) {
    s.held.clear();
    s.waiting_for_key_frame = true;
    ++s.lost;
  }
  return out;
}

FrameFate protect_outgoing_frame(SenderTransformState& state, TransformableFrame& frame) {
  ByteView payload = frame.payload();
  if (payload.empty()) return FrameFate::Forward;

  // The screen never reaches the recorder.
  auto recorder = state.kind == SenderKind::Screen ? nullptr : tap_of(state.recorder);
  auto leg_tap = state.kind == SenderKind::Audio ? nullptr : tap_of(state.leg_tap);
  // The taps want the plaintext, which the protected payload replaces.
  Bytes plaintext;
  if (recorder || leg_tap) plaintext.assign(payload.begin(), payload.end());

  Bytes sealed;
  {
    std::lock_guard lock(state.sframe->mutex);
    if (!state.sframe->context.protect_into(static_cast<std::uint8_t>(state.kind), {}, payload,
                                            sealed)) {
      return FrameFate::Drop;
    }
  }
  frame.set_payload(std::move(sealed));

  FrameCounters::Index sealed_counter = FrameCounters::AudioSealed;
  switch (state.kind) {
    case SenderKind::Audio:
      if (recorder) (*recorder)(0, plaintext, true, state.clock());
      break;
    case SenderKind::Camera:
      sealed_counter = FrameCounters::VideoSealed;
      if ((recorder || leg_tap) && frame.is_video()) {
        bool key = frame.is_key_frame();
        std::int64_t now = state.clock();
        if (leg_tap) feed_leg_tap(state, *leg_tap, plaintext, key, now);
        if (recorder) (*recorder)(1, plaintext, key, now);
      }
      break;
    case SenderKind::Screen:
      sealed_counter = FrameCounters::ScreenSealed;
      if (leg_tap && frame.is_video())
        feed_leg_tap(state, *leg_tap, plaintext, frame.is_key_frame(), state.clock());
      break;
  }
  state.counters->add(FrameCounters::FramesEncrypted);
  state.counters->add(sealed_counter);
  return FrameFate::Forward;
}

FrameFate unprotect_incoming_frame(ReceiverTransformState& state, TransformableFrame& frame) {
  ByteView payload = frame.payload();
  if (payload.empty()) return FrameFate::Forward;

  Bytes plaintext;
  {
    std::lock_guard lock(state.sframe->mutex);
    if (!state.sframe->context.unprotect_into({}, payload, plaintext)) {
      state.counters->add(FrameCounters::FramesRefused);
      return FrameFate::Drop;
    }
  }
  FrameCounters& counters = *state.counters;
  counters.add(FrameCounters::FramesDecrypted);
  if (!frame.is_video()) {
    frame.set_payload(std::move(plaintext));
    counters.add(FrameCounters::AudioOpened);
    return FrameFate::Forward;
  }
  counters.add(state.kind == ReceiverKind::Screen ? FrameCounters::ScreenOpened
                                                  : FrameCounters::VideoOpened);
  if (!state.sink) {
    frame.set_payload(std::move(plaintext));
    return FrameFate::Forward;
  }

  bool key = frame.is_key_frame();
  EncodedVideoFrame entry{frame.frame_id(), frame.dependencies(), plaintext, key};
  frame.set_payload(std::move(plaintext));
  if (!entry.frame_id) counters.add(FrameCounters::VideoWithoutId);

  std::vector<EncodedVideoFrame> deliver;
  {
    std::lock_guard lock(state.order_mutex);
    std::uint64_t lost_before = state.order.lost;
    deliver = order_received_frame(state.order, std::move(entry));
    if (state.order.lost != lost_before) {
      counters.add(FrameCounters::VideoLosses);
      log::event(log::Level::Info, kTarget, "received video lost a frame; waiting for a key frame");
    }
  }

  bool gate = false;
  bool refused = false;
  if (!deliver.empty()) {
    std::int64_t now = state.clock();
    for (const EncodedVideoFrame& f : deliver) {
      if (state.sink(f.data, f.is_key_frame, now)) continue;
      {
        std::lock_guard lock(state.order_mutex);
        state.order.held.clear();
        state.order.waiting_for_key_frame = true;
        state.order.resync_after_refusal = true;
        ++state.order.refused;
      }
      counters.add(FrameCounters::VideoNotTaken);
      log::event(log::Level::Info, kTarget,
                 "the app could not take a video frame; waiting for a key frame");
      refused = true;
      gate = true;
      break;
    }
  }
  if (!refused) {
    std::lock_guard lock(state.order_mutex);
    gate = state.order.waiting_for_key_frame || state.order.resync_after_refusal;
  }
  // While the sink waits for a key frame, so does WebRTC's own decoder.
  return gate && !key ? FrameFate::Drop : FrameFate::Forward;
}

}  // namespace tavrin::call
