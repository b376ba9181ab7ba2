// How much more memory the process can take, and the check a masking pass
// makes before it grows a large buffer: content that cannot fit is refused
// before it is allocated, instead of running the machine out of memory.
#pragma once

#include <cstdint>
#include <exception>

namespace tavrin::pdf {

// The bytes the process can still allocate: the least of the memory the
// system has available, the room under its address space and data limits,
// and the room left in its control group and every group above it.
std::uint64_t memory_room();

// Thrown by MemoryGuard::check.
struct MemoryShortage : std::exception {
  std::uint64_t needed = 0;
  std::uint64_t available = 0;  // what the check allowed
  MemoryShortage(std::uint64_t needed, std::uint64_t available)
      : needed(needed), available(available) {}
  const char* what() const noexcept override { return "not enough memory"; }
};

class MemoryGuard {
 public:
  // Growth is taken without asking until this much is held: ordinary pages
  // never look up the room.
  static constexpr std::uint64_t kUnchecked = std::uint64_t{64} << 20;

  // Throws MemoryShortage when `bytes` more do not fit. What counts is what
  // the pass holds: everything asked for and not given back since the room
  // was first looked up, against the room then, less an eighth kept for the
  // rest of the system. Memory others take or give back meanwhile does not
  // move the line.
  void check(std::uint64_t bytes) {
    asked_ += bytes;
    if (asked_ - given_back_ > kUnchecked) check_room(bytes);
  }
  // Memory asked for and given back (a form's decoded content once walked).
  void release(std::uint64_t bytes) {
    given_back_ += bytes < asked_ - given_back_ ? bytes : asked_ - given_back_;
  }

 private:
  void check_room(std::uint64_t bytes);
  std::uint64_t asked_ = 0;
  std::uint64_t given_back_ = 0;
  // The room when first looked up, and what was held then.
  bool measured_ = false;
  std::uint64_t room_ = 0;
  std::uint64_t held_then_ = 0;
};

}  // namespace tavrin::pdf
