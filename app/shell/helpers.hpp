// Small path and text helpers shared by the shell and the commands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/calendar_invites.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"

namespace tavrin::shell {

class OpenablePaths;

inline constexpr std::string_view kProductName = "Tavrin";

// The canonical form when the file system gives one, else the lexical
// normal form ("." dropped, ".." removes the previous component).
std::filesystem::path normalize_path(std::string_view path);
std::filesystem::path lexical_normal(const std::filesystem::path& path);

// The path must be registered and still be a regular file; `action` is
// "open" or "show".
std::expected<void, TavrinError> check_openable_path(const OpenablePaths& registry,
                                                     std::string_view path,
                                                     std::string_view action);

// {"link": link}
json::Value link_event_payload(std::string_view link);

// "Tavrin - Alice (dev) · 2 unread messages" and its shorter forms.
std::string tray_tooltip_text(const std::optional<std::string>& identity,
                              const std::optional<std::string>& instance_label,
                              std::uint64_t unread);

struct ReleaseVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend bool operator==(const ReleaseVersion&, const ReleaseVersion&) = default;
  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// "tavrin-v0.7.3+build" -> 0.7.3; none unless three numbers lead.
std::optional<ReleaseVersion> desktop_version_string(std::string_view text);

// Whether the message is a quiet calendar-invitation update in the list.
template <class Messages>
bool is_quiet_invite_update(const Messages& messages, std::string_view message_id) {
  return collect_quiet_invite_updates(messages).contains(std::string(message_id));
}

// White space of ASCII trimmed from both ends.
std::string_view trim_ascii(std::string_view text);

// Runs `work` on the main thread once the default main loop runs, which only
// the instance's does: a launch that hands over ends before, so what it
// would say there is the instance's alone.
void once_the_loop_runs(std::function<void()> work);

}  // namespace tavrin::shell
