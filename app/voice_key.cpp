#include "app/voice_key.hpp"

#include <algorithm>

namespace tavrin {
namespace {

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<std::string> chat_recording_key(std::string_view key) {
  if (key.empty() || key.size() > 64 || !std::ranges::all_of(key, allowed)) return std::nullopt;
  return "chat:" + std::string(key);
}

std::string not_a_recording_key_text(std::string_view key) {
  return "not a recording key: " + std::string(key);
}

}  // namespace tavrin
