// The page's voice and video messages: recorded in a chat and shared into
// the channel, or recorded inside a call and handed to the call; with the
// status and cancel controls of a running recording.
//
// The recorded file goes to the service by its path only, so it is written
// where no one else can reach it: a folder of our own (0700) in the user's
// cache, never a shared temporary folder, under a name with a random part,
// created new (never through a link, never over an existing file) with mode
// 0600. It is written whole under a hidden temporary name first and renamed
// only then, so no quit leaves part of a message under a message name.
// Message files are never removed here: the service may read a queued
// share's file long after the send. Only the hidden files that quits left
// mid-write are, at the next write in their folder; a write holds a lock on
// its hidden file, so no other write, in this process or another, removes it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "base/result.hpp"
#include "call/sframe.hpp"

namespace tavrin::calls {

inline constexpr std::string_view kVoiceMessageFolder = "voice-messages";
inline constexpr std::string_view kCallMessageFolder = "call-messages";

// <cache>/tavrin/<folder>, the cache being XDG_CACHE_HOME when it is an
// absolute path, else ".cache" in the home folder. Fails when neither
// exists, and when the path is not UTF-8: the service reads the path as
// text and would look for another file.
Result<std::filesystem::path> message_folder_path(std::string_view folder);

// Writes `bytes` to a new hidden file in the open folder with mode 0600,
// then gives it `name`; fails when anything (a link too) has that name
// already, which stays as it is. A failed write leaves no file behind.
Result<void> create_message_file(int folder_fd, const std::string& name, call::ByteView bytes);

// Opens (and makes) the message folder, removes the hidden files writes cut
// short left there, and writes "<stem>-<random>.<extension>" there; the new
// file's path as text.
Result<std::string> write_message_file(std::string_view folder, std::string_view stem,
                                       std::string_view extension, call::ByteView bytes);

// voice_message_start, voice_message_send, call_message_start,
// call_message_send (tasks), voice_message_status, voice_message_cancel,
// call_message_status and call_message_cancel (inline).
void register_message_commands(app::CommandRegistry& registry);

}  // namespace tavrin::calls
