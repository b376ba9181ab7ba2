// The launch arguments of one launch (the first, or one handed over by a
// later launch), and what the first launch queues for the page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace tavrin::shell {

// The product's public invitation address; links starting with it are
// invitations.
inline constexpr std::string_view kWebInvitePrefix = "https://tavrin.app/i/";

struct DataRoomLink {
  std::string room;
  std::optional<std::string> focus;  // "members" or "agreements"
  friend bool operator==(const DataRoomLink&, const DataRoomLink&) = default;
};

struct LaunchArgs {
  std::optional<std::string> context;
  std::optional<std::string> context_path;
  std::optional<std::string> context_name;
  std::optional<std::string> seal;
  std::optional<std::string> verify;
  std::optional<std::string> privacy_mask;
  std::vector<std::string> share_files;
  std::optional<std::string> invite_link;
  std::optional<std::string> sp_auth_link;
  std::optional<std::string> enroll_link;
  std::optional<std::string> channel_link;
  std::optional<std::string> view;
  std::optional<DataRoomLink> data_room;
  std::optional<std::string> ics_path;
  friend bool operator==(const LaunchArgs&, const LaunchArgs&) = default;
};

// What a parse left aside, counted by kind: never the texts, which may carry
// tokens.
struct LaunchNotes {
  unsigned other_paths = 0;        // paths that do not name a calendar file
  unsigned unknown_options = 0;    // arguments starting with "-" that nothing takes
  unsigned foreign_file_uris = 0;  // file:// URIs that name no local file
  unsigned malformed_links = 0;    // data-room links that do not read
  unsigned repeated = 0;           // values given again: the last one counts
  unsigned missing_values = 0;     // options last, without their value
  friend bool operator==(const LaunchNotes&, const LaunchNotes&) = default;
};

// Never fails; the first element (the program) is skipped. `notes`, when
// given, counts what was ignored.
LaunchArgs parse_launch_args(const std::vector<std::string>& argv, LaunchNotes* notes = nullptr);

// "vornel", "apps", "devices", "unlock", "calendar" or "data-rooms" for a
// "tavrin://<view>[/?...]" link.
std::optional<std::string> view_from_link(std::string_view link);

// What a launch carries, by kind and never by text (links carry tokens):
// "channel link, calendar file", or "nothing".
std::string launch_kinds(const LaunchArgs& args);

// The kinds a launch carried that are not acted on, with why: for a later
// launch all but the first (it acts on one item), for the first launch the
// views that lost to the one shown. "nothing" when all were taken.
std::string launch_ignored(const LaunchArgs& args, const LaunchNotes& notes, bool later_launch);

// Any element exactly "--multi-instance".
bool multi_instance_flag(const std::vector<std::string>& argv);

// Relative file paths of a handed-over launch resolved against the working
// directory of that launch, not against ours.
void resolve_against(LaunchArgs& args, const std::filesystem::path& cwd);

// "%41" -> "A"; malformed escapes stay as written. Bytes, maybe not UTF-8.
std::string percent_decode(std::string_view text);

// The process's arguments as UTF-8 texts (invalid bytes replaced).
std::vector<std::string> process_args(int argc, char** argv);

// The view the first launch asks for (shared files, seal, verify, privacy
// mask, in that order of precedence), as a ViewRequest.
std::optional<json::Value> launch_view_of(const LaunchArgs& args);

// The first launch's link events, {"event", "payload"} each, in the order
// sign-in request, route, enrolment, channel, invitation.
std::vector<json::Value> launch_link_entries(const LaunchArgs& args);

}  // namespace tavrin::shell
