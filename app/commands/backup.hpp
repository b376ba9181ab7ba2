// Backups of the local service's data: made by the service and written to a
// file the page names, read back for the page, verified and restored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"

namespace tavrin::app {

// The largest backup file read for the page: its JSON text takes up to four
// characters a byte.
inline constexpr std::uint64_t kMaxBackupFileBytes = std::uint64_t{256} << 20;

// "[0,10,255]": each byte as a decimal number.
std::string byte_array_text(std::string_view bytes);

// Mebibytes with one decimal: 1572864 bytes give "1.5".
std::string mebibytes_text(std::uint64_t bytes);

void register_backup_commands(CommandRegistry& registry);

}  // namespace tavrin::app
