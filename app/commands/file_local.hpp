// The file commands that read or write local files: content hashes, file
// facts and PDF privacy masks. Each runs its file work on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

struct FileDigest {
  std::string hex;         // SHA-256, lower-case hexadecimal
  std::uint64_t size = 0;  // the bytes hashed
};

// Hashes a regular file (links followed) in 64 KiB reads; anything else
// fails unread. The error is the whole message, path as given.
std::expected<FileDigest, std::string> hash_regular_file(const std::string& path);

// The extension of the path's last component, lower-cased; "" for none.
std::string file_type_of(std::string_view path);

void register_local_file_commands(CommandRegistry& registry);

}  // namespace tavrin::app
