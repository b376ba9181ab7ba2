#include "webview/ipc.hpp"

#include <charconv>

#include "base/json/reader.hpp"
#include "webview/csp.hpp"

namespace tavrin::webview {

std::optional<InvokeMessage> parse_invoke_message(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* cmd = value->find("cmd");
  const json::Value* key = value->find("key");
  const json::Value* payload = value->find("payload");
  const json::Value* doc = value->find("doc");
  if (!cmd || !cmd->is_string()) return std::nullopt;
  InvokeMessage msg;
  msg.command = *cmd->if_string();
  if (key && key->is_string()) msg.key = *key->if_string();
  if (doc && doc->is_string()) msg.document = *doc->if_string();
  if (!payload || payload->is_null()) {
    msg.args = json::Value::object();
  } else if (payload->is_object()) {
    msg.args = *payload;
  } else {
    return std::nullopt;
  }
  return msg;
}

std::optional<std::uint32_t> parse_channel_ref(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kChannelPrefix.size());
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return id;
}

std::string new_invoke_key() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 2; ++i) {
    std::uint64_t r = os_random64();
    for (int k = 0; k < 16; ++k, r >>= 4) key += kHex[r & 15];
  }
  return key;
}

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace tavrin::webview
