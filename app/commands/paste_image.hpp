// Pasted images and temporary files: image bytes from the page or the
// clipboard's image written to a private temporary file, shared into a
// channel by path, deleted again, and the small preview of a file before it
// is sent. Only files this app named "paste-<uuid>.<ext>" in its runtime
// directory are ever deleted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

// The page's extension: its first eight ASCII letters and digits,
// lower-cased; "png" when it has none.
std::string temp_extension(std::string_view page_extension);

// Whether `path` names a temporary file of ours: "paste-" + UUID + "." +
// extension directly in `runtime_dir`, with no "." or ".." component.
bool is_own_temp_file(std::string_view path, const std::filesystem::path& runtime_dir);

void register_paste_commands(CommandRegistry& registry);

}  // namespace tavrin::app
