// Names of voice-message recordings in the call media state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// "chat:" + key for a key of 1 to 64 ASCII letters, digits, "-" or "_";
// none for any other key. Call messages are named by the bare call id, so
// the prefix keeps the page's keys apart from them.
std::optional<std::string> chat_recording_key(std::string_view key);

// The message of a voice-message command refusing `key`.
std::string not_a_recording_key_text(std::string_view key);

}  // namespace tavrin
