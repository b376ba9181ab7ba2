// A restart under way, told to later launches by a file beside the
// instance's name: the image that restarts lets its bus name go before the
// exec, and the restarted image (the same process) asks for it again only
// once it has started. A launch that finds the name free meanwhile, or whose
// call goes unanswered at the exec, waits for that image and hands over to
// it, instead of starting as a second instance.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace tavrin::webview {

// How long a mark holds at most: past it, a restarted image that has not
// asked for its name yet is taken to have failed, and launches go on.
inline constexpr std::chrono::milliseconds kRestartMarkBound{30'000};

// The mark of the instance named `bus_name`, in the user's runtime folder.
std::filesystem::path restart_mark_path(const std::filesystem::path& runtime_dir,
                                        std::string_view bus_name);

// Marks this process as restarting for `bound` from now. The file is
// replaced whole, so a reader never sees half of one.
Result<void> write_restart_mark(const std::filesystem::path& file,
                                std::chrono::milliseconds bound = kRestartMarkBound);

// The process that restarts, while its mark holds: the file names a process
// that still runs (the one that wrote it, told apart from a later one with
// its number by its start time) and its bound has not passed.
std::optional<pid_t> live_restart_mark(const std::filesystem::path& file);

// Removes the mark if this process wrote it.
void remove_own_restart_mark(const std::filesystem::path& file);

}  // namespace tavrin::webview
