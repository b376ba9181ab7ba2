// What the whole process runs under: the allocator's settings, made once at
// the start of the app and of each benchmark that measures one of its roads,
// so that the benchmarks measure what users run.
#pragma once

#include <cstddef>

namespace tavrin {

// Once, first thing in main, before any thread starts.
void apply_process_settings();

// Gives the pages of freed blocks back to the system: after a road that
// freed large blocks once (a calendar file, its text, its payload), which
// the allocator would otherwise keep in its arenas for good.
void give_back_freed_memory();

// A freed block at least this large is worth a give-back of its own.
inline constexpr std::size_t kGiveBackFromBytes = std::size_t{1} << 20;

}  // namespace tavrin
