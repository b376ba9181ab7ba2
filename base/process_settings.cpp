#include "base/process_settings.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/json/value.hpp"

namespace tavrin {

void apply_process_settings(ProcessSettings settings) {
  // One arena for every thread: each arena keeps what its threads freed
  // for later, and a call's threads in arenas of their own kept more than
  // twice as much (rtc_call: 161 MiB at most, against 398-420), for no CPU
  // or frame latency the call benchmarks tell apart, with a calendar
  // file's road and an event stream beside the call too. The growing mmap
  // threshold stays, so frame-sized blocks keep coming from the heap.
  if (settings.one_arena) ::mallopt(M_ARENA_MAX, 1);
}

namespace {

// Each madvise holds the address space's lock for reading, which a thread
// that maps or unmaps (a growing heap) waits out: a slice takes a fraction
// of a millisecond.
constexpr std::uintptr_t kSliceBytes = std::uintptr_t{2} << 20;

void give_back_buffer(std::string& text) {
  if (text.capacity() >= kGiveBackFromBytes) give_back_pages(text.data(), text.capacity() + 1);
}

void give_back_strings(json::Value& value) {
  if (std::string* text = value.if_string()) {
    give_back_buffer(*text);
  } else if (json::Array* items = value.if_array()) {
    for (json::Value& item : *items) give_back_strings(item);
  } else if (json::Object* members = value.if_object()) {
    for (auto& [key, item] : *members) {
      give_back_buffer(key);
      give_back_strings(item);
    }
  }
}

}  // namespace

void give_back_pages(void* block, std::size_t bytes) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  // Whole pages only: the partial first and last ones may hold the
  // allocator's bookkeeping, or a neighbour.
  std::uintptr_t from = (start + page - 1) & ~(page - 1);
  const std::uintptr_t to = (start + bytes) & ~(page - 1);
  while (from < to) {
    const std::uintptr_t end = std::min(to, (from & ~(kSliceBytes - 1)) + kSliceBytes);
    ::madvise(reinterpret_cast<void*>(from), end - from, MADV_DONTNEED);
    from = end;
  }
}

void free_giving_back(std::string& text) {
  give_back_buffer(text);
  std::string().swap(text);
}

void free_giving_back(json::Value& value) {
  give_back_strings(value);
  value = json::Value();
}

}  // namespace tavrin
