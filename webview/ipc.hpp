// The page's side of a call as the native side receives it, and the page
// channel references that arguments may carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace tavrin::webview {

struct InvokeMessage {
  std::string command;
  json::Value args;  // an object
  std::string key;   // the per-process invoke key the page was given
  // Which document sent it: each document's bridge draws its own. A
  // document replaced a moment ago may still be heard after its successor
  // committed.
  std::string document;
};

// Reads {"cmd": text, "payload": object (or absent), "key": text, "doc": text}.
std::optional<InvokeMessage> parse_invoke_message(std::string_view text);

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// "__CHANNEL__:12" gives 12.
std::optional<std::uint32_t> parse_channel_ref(std::string_view text);

// 32 hex digits from the operating system's random source.
std::string new_invoke_key();

// Compares in time independent of where the texts differ.
bool same_key(std::string_view a, std::string_view b);

}  // namespace tavrin::webview
