#include "app/calls/call_tasks.hpp"
#include "base/base64.hpp"

namespace tavrin::calls {

namespace {

constexpr std::size_t kMinCallKeyBytes = 16;
constexpr std::uint64_t kOwnIndexLimit = 65536;  // 16 key-id bits

std::optional<std::uint64_t> non_negative_integer(const json::Value* value) {
  if (!value) return std::nullopt;
  if (const std::uint64_t* n = value->if_u64()) return *n;
  if (const std::int64_t* n = value->if_i64(); n && *n >= 0) return static_cast<std::uint64_t>(*n);
  return std::nullopt;
}

}  // namespace

std::optional<CallKeyGrant> read_call_key_grant(const json::Value& value) {
  const json::Value* key_b64 = value.find("key_b64");
  const std::string* key_text = key_b64 ? key_b64->if_string() : nullptr;
  std::optional<std::uint64_t> epoch = non_negative_integer(value.find("epoch"));
  std::optional<std::uint64_t> own_index = non_negative_integer(value.find("own_index"));
  if (!key_text || !epoch || !own_index) return std::nullopt;
  auto key = base64_decode(*key_text);
  if (!key || key->size() < kMinCallKeyBytes || *own_index >= kOwnIndexLimit) return std::nullopt;
  return CallKeyGrant{std::move(*key), *epoch, static_cast<std::uint32_t>(*own_index)};
}

}  // namespace tavrin::calls
