#include "app/shell/launch_args.hpp"

#include <array>

#include "app/shell/launch_links.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"

namespace tavrin::shell {
namespace {

constexpr std::string_view kScheme = "tavrin://";
constexpr std::string_view kInviteCode = "tavrin://invite?code=";
constexpr std::string_view kDataRooms = "tavrin://data-rooms?";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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

// The local path a "file://" URI names: its authority must be empty or
// "localhost", as any other host's file is not ours to open. None as well
// when the decoded path is empty, not UTF-8, or holds a NUL, which the system
// would take as the path's end and so open another file.
std::optional<std::string> local_file_uri_path(std::string_view uri) {
  std::string_view rest = uri.substr(7);
  std::string_view host = rest.substr(0, rest.find('/'));
  if (!host.empty() && ascii_lower(host) != "localhost") return std::nullopt;
  std::string path = percent_decode(rest.substr(host.size()));
  if (path.empty() || !is_valid_utf8(path) || path.find('\0') != std::string::npos)
    return std::nullopt;
  return path;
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

LaunchArgs parse_launch_args(const std::vector<std::string>& argv, LaunchNotes* notes) {
  LaunchArgs args;
  LaunchNotes counted;
  auto set = [&counted](std::optional<std::string>& field, std::string value) {
    if (field) ++counted.repeated;
    field = std::move(value);
  };
  bool share_mode = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    bool handled = true;
    if (auto* field = value_option(args, a)) {
      if (i + 1 < argv.size()) {
        set(*field, argv[++i]);
      } else {
        field->reset();
        ++counted.missing_values;
      }
    } else if (a == "--share-file") {
      if (i + 1 < argv.size())
        args.share_files.push_back(argv[++i]);
      else
        ++counted.missing_values;
    } else if (a == "--share") {
      share_mode = true;
      continue;  // never appended itself
    } else if (a.starts_with("tavrin://auth")) {
      set(args.sp_auth_link, a);
    } else if (a.starts_with("tavrin://enroll")) {
      set(args.enroll_link, a);
    } else if (a.starts_with(kWebInvitePrefix)) {
      set(args.invite_link, a);
    } else if (a.starts_with("http://") && a.find("/i/") != std::string::npos) {
      set(args.invite_link, a);
    } else if (a.starts_with("tavrin://channel")) {
      set(args.channel_link, a);
    } else if (auto view = view_from_link(a)) {
      if (*view == "data-rooms") {
        if (auto link = parse_data_room_link(a)) {
          set(args.view, "data-rooms");
          args.data_room = std::move(*link);
        } else {
          log::event(log::Level::Warn, "tavrin_lib", "ignoring a malformed data-room link");
          ++counted.malformed_links;
        }
      } else {
        set(args.view, std::move(*view));
      }
    } else if (a.starts_with(kScheme)) {
      if (a.starts_with(kInviteCode)) {
        std::string rest = percent_decode(std::string_view(a).substr(kInviteCode.size()));
        set(args.invite_link,
            std::string(kInviteCode) + (is_valid_utf8(rest) ? rest : a.substr(kInviteCode.size())));
      } else {
        set(args.invite_link, a);
      }
    } else {
      handled = false;
    }
    if (share_mode) {
      args.share_files.push_back(a);
      continue;
    }
    if (handled) continue;
    std::string path = a;
    if (a.starts_with("file://")) {
      auto local = local_file_uri_path(a);
      if (!local) {
        ++counted.foreign_file_uris;
        continue;
      }
      path = std::move(*local);
    }
    if (ascii_lower(path).ends_with(".ics")) {
      set(args.ics_path, std::move(path));
    } else if (a == "--multi-instance") {
      // Read from the whole list by the run function, not here.
    } else if (a.starts_with('-')) {
      ++counted.unknown_options;
    } else {
      ++counted.other_paths;
    }
  }
  if (notes) *notes = counted;
  return args;
}

std::string launch_kinds(const LaunchArgs& args) {
  std::string out;
  auto add = [&](bool present, std::string_view kind) {
    if (!present) return;
    if (!out.empty()) out += ", ";
    out += kind;
  };
  // In the order a handed-over launch is acted on.
  add(args.sp_auth_link.has_value(), "sign-in request");
  add(args.view.has_value(), "view link");
  add(args.enroll_link.has_value(), "enrolment link");
  add(args.channel_link.has_value(), "channel link");
  add(args.invite_link.has_value(), "invitation link");
  add(args.ics_path.has_value(), "calendar file");
  add(!args.share_files.empty(), "files to share");
  add(args.seal.has_value(), "document to seal");
  add(args.verify.has_value(), "document to verify");
  add(args.privacy_mask.has_value(), "document to mask");
  add(args.context.has_value() || args.context_path.has_value(), "context");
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
  add_count(out, notes.repeated, "value given again", "values given again", "the last one counts");
  add_count(out, notes.missing_values, "option", "options", "last, without its value");
  return out.empty() ? "nothing" : out;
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
  for (auto* field :
       {&args.seal, &args.verify, &args.privacy_mask, &args.context_path, &args.ics_path})
    if (*field) fix(**field);
  for (std::string& f : args.share_files) fix(f);
}

std::vector<std::string> process_args(int argc, char** argv) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) out.push_back(utf8_lossy(argv[i]));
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

}  // namespace tavrin::shell
