// The path a launch named the program by: what a restart runs again and an
// update is looked for at, so that an update that re-points a link to
// another folder's program is followed, as one that replaces the file is.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrin::webview {

// `argv0` found as execvp finds it: as given when it holds a slash, else in
// the first folder of `search` (PATH's value; an empty entry is the start
// folder; none: execvp's default) holding an executable regular file of
// that name; made absolute against `start_dir`, its links kept. None when
// that names nothing, or another file than `image` (the running program;
// both followed to the file they name).
std::optional<std::filesystem::path> launch_path(std::string_view argv0,
                                                 std::optional<std::string_view> search,
                                                 const std::filesystem::path& start_dir,
                                                 const std::filesystem::path& image);

}  // namespace tavrin::webview
