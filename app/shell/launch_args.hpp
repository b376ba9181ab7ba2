// The launch arguments of one launch (the first, or one handed over by a
// later launch), and what the first launch queues for the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"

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
  unsigned foreign_file_uris = 0;  // file:// URIs that name no local file as written
  unsigned malformed_links = 0;    // data-room links that do not read
  unsigned nul_links = 0;          // links whose escapes hold a NUL (%00)
  unsigned non_text_paths = 0;     // paths for the page that are not UTF-8
  unsigned repeated = 0;           // values given again: the last one counts
  unsigned missing_values = 0;     // options last, without their value
  friend bool operator==(const LaunchNotes&, const LaunchNotes&) = default;
};

// What one argument is to the parser, for the hand-over of a later launch.
enum class ArgRole : std::uint8_t {
  Text,          // the program, an option, a link, a text value, or ignored
  PathValue,     // the value of a path option, or a file to share
  CalendarPath,  // a positional path that names a calendar file
  Uri,           // a "file://" URI, or one of another scheme's files
};

// The item of the launch an argument gave (an option: the option itself,
// its value is part of it), to tell which ones a launch leaves out.
enum class Given : std::uint8_t {
  Nothing,
  SignIn,
  View,
  Enrolment,
  Channel,
  Invitation,
  Calendar,
  ShareFile,
  Seal,
  Verify,
  PrivacyMask,
  Context,
  ContextPath,
  ContextName,
};

// Never fails, never logs; the first element (the program) is skipped.
// Arguments are bytes: everything but the calendar file's path comes out as
// UTF-8 text (links and text values with invalid bytes replaced; paths for
// the page that are not UTF-8 left out, since the page would be given
// another name), while that path keeps its bytes: the file is read here.
// A calendar file named by a URI of another scheme than "file" is kept as
// that URI (as text). GTK's own options ("--display=:1") are GTK's.
// `notes`, when given, counts what was ignored; `roles` and `given`, one
// per argument.
LaunchArgs parse_launch_args(const std::vector<std::string>& argv, LaunchNotes* notes = nullptr,
                             std::vector<ArgRole>* roles = nullptr,
                             std::vector<Given>* given = nullptr);

// "sftp://host/a.ics", "trash:///a.ics", "https://host/cal.ics": a URI
// whose scheme (two characters or more) is neither "file" nor this app's.
// The file it names is read through GIO, never taken for a relative path.
bool is_other_scheme_uri(std::string_view text);
// The scheme of a URI, lower-cased ("sftp").
std::string uri_scheme(std::string_view uri);

// The warning lines of what a parse refused ("ignoring a malformed data-room
// link", "ignoring 3 malformed data-room links"), one per kind however many
// a launch carried, told apart for a later launch's arguments.
void log_refused_links(const LaunchNotes& notes, bool later_launch);

// "vornel", "apps", "devices", "unlock", "calendar" or "data-rooms" for a
// "tavrin://<view>[/?...]" link.
std::optional<std::string> view_from_link(std::string_view link);

// What a launch carries, by kind and never by text (links carry tokens):
// "channel link, calendar file", or "nothing".
std::string launch_kinds(const LaunchArgs& args);
// The same, of its items that `shown` does not say a page listed.
std::string launch_kinds(const LaunchArgs& args, const std::function<bool(Given)>& shown);

// The kinds a launch carried that are not acted on, with why: for a later
// launch all but the first (it acts on one item), for the first launch the
// views that lost to the one shown. "nothing" when all were taken.
std::string launch_ignored(const LaunchArgs& args, const LaunchNotes& notes, bool later_launch);

// The items of a launch (`argv`, the program first) that it does not act
// on, each with why, in the order given: an item refused (a link or file
// URI that does not read, an option without its value), an argument that
// nothing takes (a path that names no calendar file, an unknown option:
// by its place and text), a value given again before the one that counts
// and, for a later launch, every item but the one it acts on; for the
// first launch, the views that give way to the one shown. Paths are named
// by their text and URIs without their user, password, query or fragment;
// links by their kind and place (their text may hold a token).
std::vector<std::string> launch_left_out(const std::vector<std::string>& argv, bool later_launch);
// The one line a launch says about them on standard error
// ("tavrin-desktop: left out: a; b"), or "" when there are none. Past the
// first five items it gives their count ("...; and 4,995 more"). Control
// bytes in it are escaped as the log escapes them.
std::string left_out_line(const std::vector<std::string>& items);

// What a later launch says on standard error, and whether it hands over.
struct LaterLaunchWords {
  std::string line;  // "" when it has nothing to say
  // When it gave arguments and each was refused or ignored, none left the
  // instance could act on: they, each with why ("argument 1, a sign-in
  // request (...)"), counted past the first five as in left_out_line,
  // unescaped. It then hands nothing over and ends with
  // status 1; its line says so.
  std::string refused;
};
// For `argv` (the program first) and what its hand-over left out
// (hand_over_args), followed by the items launch_left_out names. A launch
// that gave no argument at all, or flags alone ("--multi-instance" against a
// service of its own, which hands over only to an instance run so), still
// hands over: the window comes forward.
LaterLaunchWords later_launch_words(const std::vector<std::string>& argv,
                                    std::vector<std::string> left_out);

// Any element exactly "--multi-instance".
bool multi_instance_flag(const std::vector<std::string>& argv);

// Relative file paths of a handed-over launch resolved against the working
// directory of that launch, not against ours.
void resolve_against(LaunchArgs& args, const std::filesystem::path& cwd);

// "%41" -> "A"; malformed escapes stay as written. Bytes, maybe not UTF-8.
std::string percent_decode(std::string_view text);

// "file://" and the path with every byte but the unreserved ones and "/"
// escaped, so that the URI is text whatever the path's bytes are.
std::string file_uri_of(std::string_view absolute_path);

// The process's arguments, byte for byte.
std::vector<std::string> process_args(int argc, char** argv);

// What a later launch hands over in place of its own arguments (`argv`,
// bytes): the texts the bus carries, which read as these arguments do here.
// Relative paths are resolved in `cwd` (none: this launch's folder is gone,
// and a relative path fails the hand-over); a calendar path or file URI
// that is not UTF-8 goes as an escaped file URI. A path for the page that
// is not UTF-8 is left out, with its option, and said in `left_out`.
Result<std::vector<std::string>> hand_over_args(const std::vector<std::string>& argv,
                                                const std::optional<std::string>& cwd,
                                                std::vector<std::string>* left_out = nullptr);

// The view the first launch asks for (shared files, seal, verify, privacy
// mask, in that order of precedence), as a ViewRequest.
std::optional<json::Value> launch_view_of(const LaunchArgs& args);

// The first launch's link events, {"event", "payload"} each, in the order
// sign-in request, route, enrolment, channel, invitation.
std::vector<json::Value> launch_link_entries(const LaunchArgs& args);

// The command line a restart runs: the first launch's (`argv`), without the
// items `shown` says a page has shown already (an option with its value),
// so the restarted app acts on none of them again; its options and what no
// page has shown yet stay.
std::vector<std::string> restart_args(const std::vector<std::string>& argv,
                                      const std::function<bool(Given)>& shown);

}  // namespace tavrin::shell
