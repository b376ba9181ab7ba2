#include "app/shell/instance.hpp"

#include <cstdlib>

#include "app/shell/helpers.hpp"
#include "base/paths.hpp"

namespace tavrin::shell {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The last component without its extension; a leading "." starts none.
std::string_view file_stem(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return {};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::optional<std::string> instance_label_from(const std::optional<std::string>& socket,
                                               const std::optional<std::string>& http) {
  if (socket && !trim_ascii(*socket).empty()) {
    std::string_view stem = file_stem(*socket);
    // The default socket's own name is no instance of its own: a default
    // run is plain "Tavrin", and --multi-instance runs it unguarded.
    if (stem.starts_with("tavrin-") && stem.size() > 7 && stem != kDefaultSocketStem)
      return std::string(stem.substr(7));
  }
  if (http) {
    std::string_view h = trim_ascii(*http);
    if (!h.empty() && *http != kDefaultHttpEndpoint) {
      auto colon = http->rfind(':');
      if (colon != std::string::npos) {
        std::string_view port = std::string_view(*http).substr(colon + 1);
        while (port.ends_with('/')) port.remove_suffix(1);
        bool digits = !port.empty();
        for (char c : port) digits = digits && c >= '0' && c <= '9';
        if (digits) return ":" + std::string(port);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> instance_label() {
  return instance_label_from(env_text("TAVRIN_SOCKET"), env_text("TAVRIN_HTTP"));
}

std::string instance_bus_identity(std::string_view label) {
  std::string out = std::string(kAppIdentifier) + ".dev_";
  // One "_" per character, not per byte.
  for (std::size_t i = 0; i < label.size();) {
    auto c = static_cast<unsigned char>(label[i]);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += alnum ? static_cast<char>(c) : '_';
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i += len;
  }
  return out;
}

std::optional<std::string> single_instance_identity(bool multi_instance,
                                                    const std::optional<std::string>& label) {
  if (!multi_instance) return std::string(kAppIdentifier);
  if (label && !label->empty()) return instance_bus_identity(*label);
  return std::nullopt;
}

}  // namespace tavrin::shell
