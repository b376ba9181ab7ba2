// What the whole process runs under: the allocator's settings, made once at
// the start of the app and of each benchmark that measures one of its roads,
// so that the benchmarks measure what users run; and the give-back of the
// pages of the large blocks a road frees.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace tavrin {

namespace json {
class Value;
}

struct ProcessSettings {
  // Every thread allocates from one arena. Off only in the benchmarks that
  // measure what the one arena costs or saves.
  bool one_arena = true;
};

// Once, first thing in main, before any thread starts.
void apply_process_settings(ProcessSettings settings = {});

// A block at least this large has its pages given back when it dies: past
// the first few, the allocator's growing mmap threshold puts such blocks in
// its heap, which keeps their pages after they are freed.
inline constexpr std::size_t kGiveBackFromBytes = std::size_t{1} << 20;

// Gives the whole pages inside [block, block + bytes) back to the system:
// for a block the caller owns and frees next, whose contents are lost. It
// takes no allocator lock, so other threads allocate on meanwhile.
void give_back_pages(void* block, std::size_t bytes);

// Frees the text, or every string of the value, giving back the pages of
// each large one first.
void free_giving_back(std::string& text);
void free_giving_back(json::Value& value);

// A text that may be large (a calendar file's, its payload's JSON): when its
// buffer dies, wherever that is, a large one's pages go back to the system.
// Grown in place (append, reserve), it frees what it outgrew as a string
// does: its room is best made once.
class LargeText : public std::string {
 public:
  using std::string::string;
  LargeText() = default;
  LargeText(std::string&& text) noexcept : std::string(std::move(text)) {}
  LargeText(const LargeText&) = default;
  LargeText(LargeText&&) noexcept = default;
  LargeText& operator=(const LargeText& text) {
    LargeText copy(text);
    swap(copy);
    return *this;
  }
  // A moved-into string hands its old buffer to the source, which dies as
  // a LargeText too.
  LargeText& operator=(LargeText&&) noexcept = default;
  LargeText& operator=(std::string&& text) noexcept {
    LargeText outgrown(std::move(*this));
    std::string::operator=(std::move(text));
    return *this;
  }
  ~LargeText() {
    if (capacity() >= kGiveBackFromBytes) give_back_pages(data(), capacity() + 1);
  }
};

}  // namespace tavrin
