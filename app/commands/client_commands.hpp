// Commands served by the client itself, and the pieces of them worth
// testing alone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "base/result.hpp"

namespace tavrin::app {

void register_client_commands(CommandRegistry& registry);

// A page error report is cut to this many characters.
inline constexpr std::size_t kFrontendMessageLimit = 4096;

// The first `limit` characters (Unicode scalar values) of UTF-8 text.
std::string_view cut_to_chars(std::string_view text, std::size_t limit);

// "[37,80,68]"
std::string bytes_as_json_text(std::string_view bytes);

// Reads and rewrites the install-link file; true on the first check (the
// file could not be read). Never fails.
bool take_install_link_at(const Result<std::filesystem::path>& path);

// Atomic replacement of the file; the path must be absolute.
Result<void> write_text_file_at(const std::filesystem::path& path, std::string_view contents);

}  // namespace tavrin::app
