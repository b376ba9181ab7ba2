#include "app/shell/launch_args.hpp"

#include <algorithm>
#include <array>

#include "app/shell/launch_links.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"

namespace tavrin::shell {
namespace {

constexpr std::string_view kScheme = "tavrin://";
constexpr std::string_view kInviteCode = "tavrin://invite?code=";
constexpr std::string_view kDataRooms = "tavrin://data-rooms?";
constexpr std::string_view kHoldsNul = "an escape in it holds a NUL";
constexpr std::string_view kNoValue = "last, without its value";
constexpr std::string_view kNotAnItem = "not a link, a calendar file or an option";
constexpr std::string_view kUnknownOption = "an unknown option";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "4,995"
std::string with_thousands(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

bool room_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A good link's room and focus; none when any piece spoils it.
std::optional<DataRoomLink> parse_data_room_link(std::string_view link) {
  if (!link.starts_with(kDataRooms)) return std::nullopt;
  std::string_view query = link.substr(kDataRooms.size());
  std::optional<std::string> room, focus;
  std::size_t start = 0;
  while (true) {
    auto amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    if (key == "room") {
      if (room || value.empty() || value.size() > 128) return std::nullopt;
      for (char c : value)
        if (!room_char(c)) return std::nullopt;
      room = std::string(value);
    } else if (key == "focus") {
      if (focus || (value != "members" && value != "agreements")) return std::nullopt;
      focus = std::string(value);
    } else {
      return std::nullopt;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (!room) return std::nullopt;
  return DataRoomLink{std::move(*room), std::move(focus)};
}

// The local path a "file://" URI names, as bytes, or why it names none
// (`why`): its authority must be empty or "localhost", as any other host's
// file is not ours to open. The system would take an escaped NUL for the
// path's end, and an escaped slash ("a%2Fb.ics", one name that no file can
// have) for two names: either would open another file than the one named.
std::optional<std::string> local_file_uri_path(std::string_view uri, std::string_view& why) {
  std::string_view rest = uri.substr(7);
  std::string_view host = rest.substr(0, rest.find('/'));
  std::string_view raw = rest.substr(host.size());
  std::string path = percent_decode(raw);
  if (!host.empty() && ascii_lower(host) != "localhost")
    why = "not of this computer";
  else if (path.empty())
    why = "names no file";
  else if (path.find('\0') != std::string::npos)
    why = kHoldsNul;
  else if (std::ranges::count(path, '/') != std::ranges::count(raw, '/'))
    why = "an escape in it holds a slash";
  else
    return path;
  return std::nullopt;
}

std::optional<std::string>* value_option(LaunchArgs& args, std::string_view a) {
  if (a == "--context") return &args.context;
  if (a == "--context-path") return &args.context_path;
  if (a == "--context-name") return &args.context_name;
  if (a == "--privacy-mask") return &args.privacy_mask;
  if (a == "--seal") return &args.seal;
  if (a == "--verify") return &args.verify;
  return nullptr;
}

bool path_option(std::string_view a) {
  return a == "--context-path" || a == "--privacy-mask" || a == "--seal" || a == "--verify";
}

Given given_by_option(std::string_view a) {
  if (a == "--context") return Given::Context;
  if (a == "--context-path") return Given::ContextPath;
  if (a == "--context-name") return Given::ContextName;
  if (a == "--privacy-mask") return Given::PrivacyMask;
  if (a == "--seal") return Given::Seal;
  return Given::Verify;
}

// URI schemes are case-insensitive: "TAVRIN://x" is the link "tavrin://x",
// "FILE:///a.ics" a file URI.
std::string with_scheme_lowered(const std::string& a) {
  auto end = a.find("://");
  if (end == std::string::npos || end == 0 || end > 6) return a;
  std::string scheme = ascii_lower(std::string_view(a).substr(0, end));
  if (scheme != "tavrin" && scheme != "file" && scheme != "http" && scheme != "https") return a;
  return scheme + a.substr(end);
}

void append_escape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

// A URI as text: its bytes that are not ASCII escaped, as they decode.
std::string uri_as_text(std::string_view uri) {
  if (is_valid_utf8(uri)) return std::string(uri);
  std::string out;
  for (char c : uri) {
    auto u = static_cast<unsigned char>(c);
    u < 0x80 ? void(out += c) : append_escape(out, u);
  }
  return out;
}

// How many arguments from `a` on are an option of GTK's, which takes them
// out of the list at a first launch ("--display=:1", or "--display" and its
// value); 0 for any other.
std::size_t gtk_option_length(std::string_view a, bool value_follows) {
  if (a == "--g-fatal-warnings") return 1;
  for (std::string_view name : {"--display", "--class", "--name", "--gtk-module"}) {
    if (!a.starts_with(name)) continue;
    std::string_view rest = a.substr(name.size());
    if (rest.starts_with('=')) return 1;
    if (rest.empty()) return value_follows ? 2 : 1;
  }
  return 0;
}

// Whether a URI's path (its query and fragment aside) ends in ".ics".
bool uri_names_calendar(std::string_view uri) {
  std::string_view path = uri.substr(0, uri.find_first_of("?#"));
  return ascii_lower(path).ends_with(".ics");
}

// Why a file URI is left out whose path, up to a query or a fragment, names
// a calendar file: a local file has neither, and which file was meant is
// not guessed at.
std::string_view what_follows_calendar_name(std::string_view uri) {
  const std::size_t at = uri.find_first_of("?#");
  return at != std::string_view::npos && uri[at] == '?' ? "a query follows the file's name"
                                                        : "a fragment follows the file's name";
}

// A NUL escaped in a link's parameters would reach the page inside a value.
bool holds_escaped_nul(std::string_view link) {
  return percent_decode(link).find('\0') != std::string::npos;
}

// What goes to the page goes as JSON text. Text values and links with
// invalid bytes are read with those replaced; a path is not: the page would
// be given another file's name, so it is left out.
void page_fields_as_text(LaunchArgs& args, LaunchNotes& notes) {
  for (auto* text : {&args.context, &args.context_name, &args.invite_link, &args.sp_auth_link,
                     &args.enroll_link, &args.channel_link})
    if (*text && !is_valid_utf8(**text)) **text = utf8_lossy(**text);
  for (auto* path : {&args.seal, &args.verify, &args.privacy_mask, &args.context_path})
    if (*path && !is_valid_utf8(**path)) {
      path->reset();
      ++notes.non_text_paths;
    }
  notes.non_text_paths += unsigned(
      std::erase_if(args.share_files, [](const std::string& f) { return !is_valid_utf8(f); }));
}

}  // namespace

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && hex(text[i + 1]) >= 0 &&
        hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> view_from_link(std::string_view link) {
  if (!link.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = link.substr(kScheme.size());
  std::string_view host = rest.substr(0, rest.find_first_of("/?"));
  static constexpr std::array<std::string_view, 6> kViews = {"vornel", "apps",     "devices",
                                                             "unlock", "calendar", "data-rooms"};
  for (std::string_view v : kViews)
    if (host == v) return std::string(v);
  return std::nullopt;
}

bool is_other_scheme_uri(std::string_view text) {
  auto end = text.find("://");
  if (end == std::string_view::npos || end < 2) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text[0])) return false;
  for (char c : text.substr(1, end - 1))
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  const std::string scheme = uri_scheme(text);
  return scheme != "file" && scheme != "tavrin";
}

std::string uri_scheme(std::string_view uri) {
  return ascii_lower(uri.substr(0, uri.find(':')));
}

namespace {

// An argument the parse refused, as a launch names it: by its kind and
// place (none: by its own text, an option's) and why. Never by a link's
// text, which may hold a token. One that nothing takes (a path that names
// no calendar file, an unknown option) is ignored: named by place and text.
struct Refused {
  std::string_view kind;
  std::string_view why;  // none: neither refused nor ignored
  bool ignored = false;
};

LaunchArgs parse_args(const std::vector<std::string>& argv, LaunchNotes* notes,
                      std::vector<ArgRole>* roles, std::vector<Given>* given,
                      std::vector<Refused>* refused) {
  LaunchArgs args;
  LaunchNotes counted;
  std::vector<ArgRole> role(argv.size(), ArgRole::Text);
  std::vector<Given> gave(argv.size(), Given::Nothing);
  std::vector<Refused> refusal(argv.size());
  std::size_t i = 0;
  auto set = [&](std::optional<std::string>& field, std::string value, Given what) {
    if (field) ++counted.repeated;
    field = std::move(value);
    gave[i] = what;
  };
  auto refuse = [&](unsigned& count, std::string_view kind, std::string_view why) {
    ++count;
    refusal[i] = {kind, why};
  };
  auto ignore = [&](unsigned& count, std::string_view why) {
    ++count;
    refusal[i] = {{}, why, true};
  };
  bool share_mode = false;
  bool options_ended = false;  // after "--", nothing is an option
  for (i = 1; i < argv.size(); ++i) {
    const std::string a = with_scheme_lowered(argv[i]);
    const bool options = !options_ended;
    // In share mode every later argument is a file to share, "--" too.
    if (options && !share_mode && a == "--") {
      options_ended = true;
      continue;
    }
    if (std::size_t gtk = options ? gtk_option_length(a, i + 1 < argv.size()) : 0) {
      i += gtk - 1;
      continue;
    }
    bool handled = true;
    if (auto* field = options ? value_option(args, a) : nullptr) {
      const Given what = given_by_option(a);
      if (i + 1 < argv.size()) {
        if (path_option(a)) role[i + 1] = ArgRole::PathValue;
        set(*field, argv[i + 1], what);
        ++i;
      } else {
        field->reset();
        gave[i] = what;
        refuse(counted.missing_values, {}, kNoValue);
      }
    } else if (options && a == "--share-file") {
      if (i + 1 < argv.size()) {
        role[i + 1] = ArgRole::PathValue;
        args.share_files.push_back(argv[i + 1]);
        gave[i] = Given::ShareFile;
        ++i;
      } else {
        refuse(counted.missing_values, {}, kNoValue);
      }
    } else if (options && a == "--share") {
      share_mode = true;
      continue;  // never appended itself
    } else if (a.starts_with("tavrin://auth")) {
      if (holds_escaped_nul(a))
        refuse(counted.nul_links, "sign-in request", kHoldsNul);
      else
        set(args.sp_auth_link, a, Given::SignIn);
    } else if (a.starts_with("tavrin://enroll")) {
      set(args.enroll_link, a, Given::Enrolment);
    } else if (a.starts_with(kWebInvitePrefix)) {
      set(args.invite_link, a, Given::Invitation);
    } else if (a.starts_with("http://") && a.find("/i/") != std::string::npos) {
      set(args.invite_link, a, Given::Invitation);
    } else if (a.starts_with("tavrin://channel")) {
      set(args.channel_link, a, Given::Channel);
    } else if (auto view = view_from_link(a)) {
      if (*view == "data-rooms") {
        if (auto link = parse_data_room_link(a)) {
          set(args.view, "data-rooms", Given::View);
          args.data_room = std::move(*link);
        } else {
          refuse(counted.malformed_links, "data-room link", "malformed");
        }
      } else {
        set(args.view, std::move(*view), Given::View);
      }
    } else if (a.starts_with(kScheme)) {
      if (a.starts_with(kInviteCode)) {
        std::string rest = percent_decode(std::string_view(a).substr(kInviteCode.size()));
        if (rest.find('\0') != std::string::npos)
          refuse(counted.nul_links, "invitation link", kHoldsNul);
        else
          set(args.invite_link,
              std::string(kInviteCode) +
                  (is_valid_utf8(rest) ? rest : a.substr(kInviteCode.size())),
              Given::Invitation);
      } else {
        set(args.invite_link, a, Given::Invitation);
      }
    } else {
      handled = false;
    }
    if (share_mode) {
      refusal[i] = {};  // a file to share, whatever it reads as
      if (!handled) {
        role[i] = ArgRole::PathValue;
        gave[i] = Given::ShareFile;
      }
      args.share_files.push_back(handled ? a : argv[i]);
      continue;
    }
    if (handled) continue;
    // Another scheme's file ("sftp://host/a.ics", as a file manager passes
    // it) is no path in this folder: GIO reads it where the desktop reaches.
    if (is_other_scheme_uri(argv[i])) {
      role[i] = ArgRole::Uri;
      if (uri_names_calendar(argv[i]))
        set(args.ics_path, uri_as_text(argv[i]), Given::Calendar);
      else
        ignore(counted.other_paths, kNotAnItem);
      continue;
    }
    // A path is a file's name, whose case is its own: "A://x.ics" is a file
    // in the folder "A:".
    std::string path = argv[i];
    if (a.starts_with("file://")) {
      role[i] = ArgRole::Uri;
      std::string_view why;
      auto local = local_file_uri_path(a, why);
      if (!local) {
        refuse(counted.foreign_file_uris, "file URI", why);
        continue;
      }
      path = std::move(*local);
      if (!ascii_lower(path).ends_with(".ics") && uri_names_calendar(a)) {
        refuse(counted.foreign_file_uris, "file URI", what_follows_calendar_name(a));
        continue;
      }
    }
    if (ascii_lower(path).ends_with(".ics")) {
      if (role[i] == ArgRole::Text) role[i] = ArgRole::CalendarPath;
      set(args.ics_path, std::move(path), Given::Calendar);
    } else if (!options_ended && a == "--multi-instance") {
      // Read from the whole list by the run function, not here.
    } else if (!options_ended && a.starts_with('-')) {
      ignore(counted.unknown_options, kUnknownOption);
    } else if (!a.empty()) {  // an empty argument names nothing
      ignore(counted.other_paths, kNotAnItem);
    }
  }
  page_fields_as_text(args, counted);
  if (notes) *notes = counted;
  if (roles) *roles = std::move(role);
  if (given) *given = std::move(gave);
  if (refused) *refused = std::move(refusal);
  return args;
}

}  // namespace

LaunchArgs parse_launch_args(const std::vector<std::string>& argv, LaunchNotes* notes,
                             std::vector<ArgRole>* roles, std::vector<Given>* given) {
  return parse_args(argv, notes, roles, given, nullptr);
}

void log_refused_links(const LaunchNotes& notes, bool later_launch) {
  const std::string whose = later_launch ? " a later launch handed over" : "";
  auto say = [&](unsigned n, std::string_view one, std::string_view many) {
    if (n == 0) return;
    std::string what = n == 1 ? std::string(one) : with_thousands(n) + " " + std::string(many);
    log::event(log::Level::Warn, "tavrin_lib", "ignoring " + what + whose);
  };
  say(notes.malformed_links, "a malformed data-room link", "malformed data-room links");
  say(notes.nul_links, "a link whose escapes hold a NUL (%00)",
      "links whose escapes hold a NUL (%00)");
}

namespace {

// The items of a launch in the order a handed-over launch is acted on: what
// each is called (never by its text: links carry tokens) and whether the
// parse kept it. The context's three options are one item.
struct LaunchItem {
  Given given;
  std::string_view kind;
  bool (*present)(const LaunchArgs&);
};
constexpr LaunchItem kLaunchItems[] = {
    {Given::SignIn, "sign-in request", [](const LaunchArgs& a) { return !!a.sp_auth_link; }},
    {Given::View, "view link", [](const LaunchArgs& a) { return !!a.view; }},
    {Given::Enrolment, "enrolment link", [](const LaunchArgs& a) { return !!a.enroll_link; }},
    {Given::Channel, "channel link", [](const LaunchArgs& a) { return !!a.channel_link; }},
    {Given::Invitation, "invitation link", [](const LaunchArgs& a) { return !!a.invite_link; }},
    {Given::Calendar, "calendar file", [](const LaunchArgs& a) { return !!a.ics_path; }},
    {Given::ShareFile, "files to share",
     [](const LaunchArgs& a) { return !a.share_files.empty(); }},
    {Given::Seal, "document to seal", [](const LaunchArgs& a) { return !!a.seal; }},
    {Given::Verify, "document to verify", [](const LaunchArgs& a) { return !!a.verify; }},
    {Given::PrivacyMask, "document to mask", [](const LaunchArgs& a) { return !!a.privacy_mask; }},
    {Given::Context, "context", [](const LaunchArgs& a) { return a.context || a.context_path; }},
};

const LaunchItem* launch_item(Given g) {
  if (g == Given::ContextPath || g == Given::ContextName) g = Given::Context;
  for (const LaunchItem& item : kLaunchItems)
    if (item.given == g) return &item;
  return nullptr;
}

}  // namespace

std::string launch_kinds(const LaunchArgs& args) {
  return launch_kinds(args, [](Given) { return false; });
}

std::string launch_kinds(const LaunchArgs& args, const std::function<bool(Given)>& shown) {
  std::string out;
  for (const LaunchItem& item : kLaunchItems) {
    if (!item.present(args) || shown(item.given)) continue;
    if (!out.empty()) out += ", ";
    out += item.kind;
  }
  return out.empty() ? "nothing" : out;
}

namespace {

// "1 path that does not name a calendar file", "2 paths that ...".
void add_count(std::string& out, unsigned n, std::string_view one, std::string_view many,
               std::string_view why) {
  if (n == 0) return;
  if (!out.empty()) out += ", ";
  out += std::to_string(n) + " " + std::string(n == 1 ? one : many) + " (" + std::string(why) + ")";
}

}  // namespace

std::string launch_ignored(const LaunchArgs& args, const LaunchNotes& notes, bool later_launch) {
  std::string out;
  if (later_launch) {
    // Acted on: the first kind, in the order launch_kinds names them.
    std::string kinds = launch_kinds(args);
    if (auto comma = kinds.find(", "); comma != std::string::npos)
      out = kinds.substr(comma + 2) + " (a later launch acts on its first item only)";
  } else {
    // One view is shown at launch; the others give way to it.
    std::vector<std::string_view> views;
    if (!args.share_files.empty()) views.push_back("files to share");
    if (args.seal) views.push_back("document to seal");
    if (args.verify) views.push_back("document to verify");
    if (args.privacy_mask) views.push_back("document to mask");
    for (std::size_t i = 1; i < views.size(); ++i) {
      if (!out.empty()) out += ", ";
      out += std::string(views[i]) + " (" + std::string(views[0]) + " shown instead)";
    }
  }
  add_count(out, notes.other_paths, "path that does not name a calendar file",
            "paths that do not name calendar files", "only .ics files are opened");
  add_count(out, notes.unknown_options, "unknown option", "unknown options", "not understood");
  add_count(out, notes.foreign_file_uris, "file URI", "file URIs",
            "not of a local file, or not a readable path");
  add_count(out, notes.malformed_links, "data-room link", "data-room links", "malformed");
  add_count(out, notes.nul_links, "link", "links", kHoldsNul);
  add_count(out, notes.non_text_paths, "path for the page", "paths for the page", "not UTF-8 text");
  add_count(out, notes.repeated, "value given again", "values given again", "the last one counts");
  add_count(out, notes.missing_values, "option", "options", kNoValue);
  return out.empty() ? "nothing" : out;
}

namespace {

bool is_launch_link(Given g) {
  return g == Given::SignIn || g == Given::View || g == Given::Enrolment || g == Given::Channel ||
         g == Given::Invitation;
}

// "argument 2, an invitation link"
std::string by_place(std::size_t at, std::string_view kind) {
  const bool vowel = kind.front() == 'e' || kind.front() == 'i';
  return "argument " + std::to_string(at) + (vowel ? ", an " : ", a ") + std::string(kind);
}

// A path by its text; a URI as the log shows it, without its user,
// password, query or fragment.
std::string path_name(std::string_view text) {
  if (is_other_scheme_uri(text) || ascii_lower(text.substr(0, 7)) == "file://")
    return shown_uri(text);
  return utf8_lossy(text);
}

// A path by its text, a path option with it; a link by its kind and place.
std::string launch_item_name(const std::vector<std::string>& argv, std::size_t at, Given g) {
  if (is_launch_link(g)) return by_place(at, launch_item(g)->kind);
  if (g == Given::ShareFile) return "the files to share";
  if (g == Given::Calendar) return path_name(argv[at]);
  std::string out = utf8_lossy(argv[at]);
  if (path_option(argv[at]) && at + 1 < argv.size()) out += " " + path_name(argv[at + 1]);
  return out;
}

}  // namespace

std::vector<std::string> launch_left_out(const std::vector<std::string>& argv, bool later_launch) {
  std::vector<Given> given;
  std::vector<Refused> refused;
  LaunchArgs args = parse_args(argv, nullptr, nullptr, &given, &refused);
  // The argument whose value counts, per item; the files to share are one
  // item, told by its first argument.
  std::vector<std::size_t> counts(std::size_t(Given::ContextName) + 1, 0);
  for (std::size_t i = 1; i < given.size(); ++i)
    if (given[i] != Given::ShareFile || !counts[std::size_t(Given::ShareFile)])
      counts[std::size_t(given[i])] = i;

  // What the launch acts on of the items there: a later launch on the first
  // one, the first launch on one view (and on all the rest).
  static constexpr Given kViews[] = {Given::ShareFile, Given::Seal, Given::Verify,
                                     Given::PrivacyMask};
  auto is_view = [](Given g) { return std::ranges::find(kViews, g) != std::end(kViews); };
  const LaunchItem* acted = nullptr;
  for (const LaunchItem& item : kLaunchItems)
    if (!acted && item.present(args) && (later_launch || is_view(item.given))) acted = &item;

  std::vector<std::string> out;
  for (std::size_t i = 1; i < given.size(); ++i) {
    if (const Refused& r = refused[i]; !r.why.empty()) {
      std::string name = r.kind.empty() ? utf8_lossy(argv[i]) : by_place(i, r.kind);
      if (r.ignored) name = "argument " + std::to_string(i) + ", " + path_name(argv[i]);
      out.push_back(name + " (" + std::string(r.why) + ")");
      continue;
    }
    const Given g = given[i];
    if (g == Given::Nothing) continue;
    const LaunchItem* item = launch_item(g);
    std::string why;
    if (g == Given::ShareFile && i != counts[std::size_t(g)]) {
      continue;
    } else if (i != counts[std::size_t(g)]) {
      why = "given again: the last one counts";
    } else if (!item->present(args) || !acted || item == acted) {
      continue;
    } else if (later_launch) {
      why = "a later launch acts on one item, the " + std::string(acted->kind);
    } else if (is_view(g)) {
      why = "the " + std::string(acted->kind) + " shown instead";
    } else {
      continue;
    }
    out.push_back(launch_item_name(argv, i, g) + " (" + why + ")");
  }
  return out;
}

namespace {

// A launch of thousands of links would say a line as long: past the first
// few items, their count. One more is named rather than counted.
constexpr std::size_t kItemsNamed = 5;

std::string joined(const std::vector<std::string>& items) {
  const std::size_t named = items.size() > kItemsNamed + 1 ? kItemsNamed : items.size();
  std::string out;
  for (std::size_t i = 0; i < named; ++i) out += (i ? "; " : "") + items[i];
  if (named < items.size()) out += "; and " + with_thousands(items.size() - named) + " more";
  return out;
}

}  // namespace

// Paths reach a terminal as the log writes them: a line break or an escape
// sequence in a file's name neither breaks the line nor steers the terminal.
std::string left_out_line(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  return "tavrin-desktop: left out: " + log::escape_control_bytes(joined(items));
}

LaterLaunchWords later_launch_words(const std::vector<std::string>& argv,
                                    std::vector<std::string> left_out) {
  std::vector<std::string> by_rules = launch_left_out(argv, true);
  left_out.insert(left_out.end(), by_rules.begin(), by_rules.end());
  const LaunchArgs args = parse_launch_args(argv);
  const bool carries =
      std::ranges::any_of(kLaunchItems, [&](const LaunchItem& item) { return item.present(args); });
  // With no argument at all, or flags alone ("--multi-instance" against a
  // service of its own), it still goes: the instance brings its window
  // forward. Arguments all refused or ignored would ask it for nothing.
  if (carries || left_out.empty()) return {left_out_line(left_out), {}};
  std::string refused = joined(left_out);
  return {"tavrin-desktop: nothing to hand over: " + log::escape_control_bytes(refused),
          std::move(refused)};
}

bool multi_instance_flag(const std::vector<std::string>& argv) {
  for (const std::string& a : argv)
    if (a == "--multi-instance") return true;
  return false;
}

void resolve_against(LaunchArgs& args, const std::filesystem::path& cwd) {
  if (cwd.empty() || !cwd.is_absolute()) return;
  auto fix = [&](std::string& p) {
    if (p.empty() || p.front() == '/') return;
    p = (cwd / p).string();
  };
  for (auto* field : {&args.seal, &args.verify, &args.privacy_mask, &args.context_path})
    if (*field) fix(**field);
  // A calendar file's URI names it wherever the launch ran.
  if (args.ics_path && !is_other_scheme_uri(*args.ics_path)) fix(*args.ics_path);
  for (std::string& f : args.share_files) fix(f);
}

std::vector<std::string> process_args(int argc, char** argv) {
  return {argv, argv + argc};
}

std::string file_uri_of(std::string_view absolute_path) {
  std::string out = "file://";
  for (char c : absolute_path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    keep ? void(out += c) : append_escape(out, static_cast<unsigned char>(c));
  }
  return out;
}

Result<std::vector<std::string>> hand_over_args(const std::vector<std::string>& argv,
                                                const std::optional<std::string>& cwd,
                                                std::vector<std::string>* left_out) {
  std::vector<ArgRole> roles;
  (void)parse_launch_args(argv, nullptr, &roles);
  auto absolute = [&cwd](const std::string& p) -> Result<std::string> {
    if (p.empty() || p.front() == '/') return p;
    if (!cwd) return std::unexpected(Error("the folder this launch ran in no longer exists"));
    return *cwd + (cwd->ends_with('/') ? "" : "/") + p;
  };
  std::vector<std::string> out;
  out.reserve(argv.size());
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    switch (roles[i]) {
      case ArgRole::Text:
        out.push_back(utf8_lossy(a));
        break;
      case ArgRole::Uri:
        out.push_back(uri_as_text(a));
        break;
      case ArgRole::CalendarPath: {
        auto path = absolute(a);
        if (!path) return std::unexpected(path.error());
        out.push_back(is_valid_utf8(*path) ? *path : file_uri_of(*path));
        break;
      }
      case ArgRole::PathValue: {
        auto path = absolute(a);
        if (!path) return std::unexpected(path.error());
        if (is_valid_utf8(*path)) {
          out.push_back(*path);
          break;
        }
        // The page would be given another name: it goes without, as at a
        // first launch, and the option with it.
        std::string what = "a file to share";
        if (i > 1 && roles[i - 1] == ArgRole::Text &&
            (path_option(argv[i - 1]) || argv[i - 1] == "--share-file")) {
          what = argv[i - 1] == "--share-file" ? what : argv[i - 1];
          out.pop_back();
        }
        if (left_out) left_out->push_back(what + " names a path that is not UTF-8 text");
        break;
      }
    }
  }
  return out;
}

std::optional<json::Value> launch_view_of(const LaunchArgs& args) {
  if (!args.share_files.empty()) return view_request({.view = "share", .files = args.share_files});
  if (args.seal) return view_request({.view = "documents", .file_path = args.seal});
  if (args.verify) return view_request({.view = "documents", .verify_path = args.verify});
  if (args.privacy_mask)
    return view_request({.view = "documents", .privacy_mask_path = args.privacy_mask});
  return std::nullopt;
}

std::vector<json::Value> launch_link_entries(const LaunchArgs& args) {
  std::vector<json::Value> out;
  auto add = [&](std::string_view event, json::Value payload) {
    out.push_back(
        json::Value::object({{"event", std::string(event)}, {"payload", std::move(payload)}}));
  };
  if (args.sp_auth_link) add("sp-auth-request-received", sp_auth_link_payload(*args.sp_auth_link));
  if (args.view) {
    std::optional<std::string> room, focus;
    if (args.data_room) {
      room = args.data_room->room;
      focus = args.data_room->focus;
    }
    add("notification-route", route_payload(*args.view, room, focus));
  }
  if (args.enroll_link)
    add("enroll-link-received", json::Value::object({{"link", *args.enroll_link}}));
  if (args.channel_link)
    add("channel-link-received", json::Value::object({{"link", *args.channel_link}}));
  if (args.invite_link)
    add("invite-link-received", json::Value::object({{"link", *args.invite_link}}));
  return out;
}

std::vector<std::string> restart_args(const std::vector<std::string>& argv,
                                      const std::function<bool(Given)>& shown) {
  std::vector<Given> given;
  (void)parse_args(argv, nullptr, nullptr, &given, nullptr);
  std::vector<std::string> out;
  if (!argv.empty()) out.push_back(argv.front());
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const Given g = given[i];
    LaunchArgs fields;
    // An option that takes a value gave its item at its own place.
    const bool valued = g != Given::Nothing && i + 1 < argv.size() &&
                        (value_option(fields, argv[i]) != nullptr ||
                         (g == Given::ShareFile && argv[i] == "--share-file"));
    if (g != Given::Nothing && shown(g)) {
      i += valued;
      continue;
    }
    out.push_back(argv[i]);
    if (valued) out.push_back(argv[++i]);
  }
  return out;
}

}  // namespace tavrin::shell
