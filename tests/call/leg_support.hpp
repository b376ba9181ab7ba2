// Legs of engines in one process for the engine tests: legs whose events and
// received frames are recorded, and the offer/answer exchange between two
// legs as the app makes it.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/timing.hpp"
#include "call/controls.hpp"
#include "call/engine.hpp"
#include "call/leg.hpp"
#include "call/negotiation.hpp"
#include "tests/call/engine_support.hpp"

namespace tavrin::call::test {

// The same call key in every engine of a test, each with its own index.
inline void give_key(CallEngine& engine, std::uint32_t own_index) {
  const std::vector<std::uint8_t> key{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  set_call_key(engine, 1, key, own_index);
}

// What a leg reported.
class LegRecord {
 public:
  void add(const LegEvent& event) {
    std::lock_guard lock(mutex_);
    if (const auto* c = std::get_if<rtc::IceCandidate>(&event)) {
      candidates_.push_back(*c);
    } else {
      states_.push_back(std::get<LegConnectionState>(event));
    }
    changed_.notify_all();
  }
  bool wait_state(LegConnectionState state) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventLimit,
                             [&] { return !states_.empty() && states_.back() == state; });
  }
  std::vector<rtc::IceCandidate> candidates() const {
    std::lock_guard lock(mutex_);
    return candidates_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<rtc::IceCandidate> candidates_;
  std::vector<LegConnectionState> states_;
};

// Counts the frames a sink or tap is handed.
class FrameLog {
 public:
  void add(bool key) {
    std::lock_guard lock(mutex_);
    if (count_ == 0) first_key_ = key;
    if (key && first_key_at_ < 0) first_key_at_ = count_;
    ++count_;
    changed_.notify_all();
  }
  bool wait_count(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventLimit, [&] { return count_ >= n; });
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool first_key() const {
    std::lock_guard lock(mutex_);
    return first_key_;
  }
  // Waits for a key frame; how many frames came before it, or -1.
  int wait_key() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kEventLimit, [&] { return first_key_at_ >= 0; });
    return first_key_at_;
  }
  EncodedVideoSink sink() {
    return [this](ByteView, bool key, std::int64_t) {
      add(key);
      return true;
    };
  }
  LocalVideoTap tap() {
    return [this](ByteView, bool key, std::int64_t) {
      add(key);
      return true;
    };
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  int first_key_at_ = -1;
  bool first_key_ = false;
};

struct TestLeg {
  std::shared_ptr<LegRecord> record = std::make_shared<LegRecord>();
  std::shared_ptr<LegMedia> leg;
};

inline TestLeg make_leg(const std::shared_ptr<CallEngine>& engine, bool relay = false,
                        std::optional<EncodedVideoSink> camera_sink = std::nullopt) {
  TestLeg t;
  auto made = create_call_peer_connection(
      engine, [record = t.record](const LegEvent& e) { record->add(e); }, std::move(camera_sink),
      relay);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  if (made) t.leg = *made;
  return t;
}

// `a` offers, `b` answers; each description carries the candidates
// gathered for it, as the service carries them.
inline void join(LegMedia& a, LegMedia& b) {
  auto offer = make_call_offer(a, timings().call_gathering_wait);
  ASSERT_TRUE(offer.has_value()) << offer.error();
  auto answer = make_call_answer(b, *offer, timings().call_gathering_wait);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  auto applied = apply_remote_description(a, *answer);
  ASSERT_TRUE(applied.has_value()) << applied.error();
}

inline std::vector<std::string> sender_track_ids(rtc::PeerConnection& pc) {
  std::vector<std::string> ids;
  for (const auto& t : pc.transceivers()) {
    if (auto track = t->sender()->track()) ids.push_back(track->id());
  }
  return ids;
}

}  // namespace tavrin::call::test
