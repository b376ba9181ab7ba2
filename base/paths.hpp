// The product's directories and file paths, formed from the environment on
// every call (nothing is cached) by the XDG base-directory rules.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavrin {

// HOME when set and not empty, else the password database's entry when not empty.
std::optional<std::filesystem::path> home_dir();
// The XDG variable when it holds an absolute path, else below the home directory.
std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> data_dir();
// XDG_RUNTIME_DIR when it holds an absolute path.
std::optional<std::filesystem::path> runtime_dir();

// Each fails with "failed to get config directory" when no configuration
// directory can be formed.
Result<std::filesystem::path> app_config_dir();         // <config>/tavrin
Result<std::filesystem::path> app_config_file_path();   // .../tavrin-desktop.config
Result<std::filesystem::path> extension_grants_path();  // .../extension-grants.json
Result<std::filesystem::path> install_link_path();      // .../install-link.json

// <runtime>/tavrin-serviced.sock, else <home>/.tavrin/tavrin-serviced.sock,
// else /tmp/.tavrin/tavrin-serviced.sock.
std::filesystem::path default_service_socket_path();
// The same as text, invalid UTF-8 replaced by U+FFFD.
std::string default_service_socket_text();

// UTF-8 helpers for path and file texts.
bool is_valid_utf8(std::string_view bytes);
// Each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tavrin
