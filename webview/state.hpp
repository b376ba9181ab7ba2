// Application state by type: registered once, looked up from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrin::webview {

namespace detail {
inline std::atomic<std::size_t> state_slots{0};
// Each type gets its slot on first use: a lookup is an index, not a hash
// of the type's name (commands look their state up on every call).
template <class T>
std::size_t state_slot() {
  static const std::size_t slot = state_slots.fetch_add(1, std::memory_order_relaxed);
  return slot;
}
}  // namespace detail

class StateRegistry {
 public:
  // Registers `value` under T; a second value of the same type is dropped
  // and false returned.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    const std::size_t slot = detail::state_slot<T>();
    std::lock_guard lock(mu_);
    if (slot >= states_.size()) states_.resize(slot + 1);
    if (states_[slot].taken) return false;
    states_[slot] = {true, std::move(value)};
    return true;
  }

  // The registered value, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    const std::size_t slot = detail::state_slot<T>();
    std::lock_guard lock(mu_);
    if (slot >= states_.size()) return nullptr;
    return std::static_pointer_cast<T>(states_[slot].value);
  }

 private:
  mutable std::mutex mu_;
  struct Slot {
    bool taken = false;
    std::shared_ptr<void> value;
  };
  std::vector<Slot> states_;
};

}  // namespace tavrin::webview
