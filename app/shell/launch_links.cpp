#include "app/shell/launch_links.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "app/shell/launch_args.hpp"
#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"
#include "base/process_settings.hpp"
#include "base/text.hpp"

namespace tavrin::shell {
namespace {

// The last component as a path library of the platform sees it ("a/b/" is
// "b", "a/." is "a"); none for a root or a final "..".
std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string_view piece = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool leading_dot = piece == "." && start == 0;
    if (!piece.empty() && (piece != "." || leading_dot)) last = piece;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!last || *last == ".." || *last == ".") return std::nullopt;
  return last;
}

bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

json::Value ics_error(std::string_view path, std::string message) {
  log::event(log::Level::Warn, "tavrin_lib", "opened .ics could not be read",
             {{"path", utf8_lossy(path)}, {"error", message}});
  return json::Value::object({{"error", std::move(message)}});
}

}  // namespace

json::Value view_request(const ViewRequestFields& f) {
  json::Value files(nullptr);
  if (f.files) {
    json::Array items;
    for (const std::string& file : *f.files) items.emplace_back(file);
    files = json::Value(std::move(items));
  }
  return json::Value::object({{"view", f.view},
                              {"file_hash", json::text_or_null(f.file_hash)},
                              {"file_path", json::text_or_null(f.file_path)},
                              {"file_name", json::text_or_null(f.file_name)},
                              {"files", std::move(files)},
                              {"verify_path", json::text_or_null(f.verify_path)},
                              {"privacy_mask_path", json::text_or_null(f.privacy_mask_path)}});
}

json::Value link_query_params(std::string_view link) {
  json::Object params;
  std::string_view query;
  if (link.starts_with("tavrin://auth?"))
    query = link.substr(14);
  else if (link.starts_with("tavrin://auth/?"))
    query = link.substr(15);
  else
    return json::Value(std::move(params));
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string_view key = piece.substr(0, eq);
      std::string_view raw =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      std::string value = percent_decode(raw);
      if (!is_valid_utf8(value)) value = std::string(raw);
      params.insert(std::string(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return json::Value(std::move(params));
}

json::Value sp_auth_link_payload(std::string_view link) {
  return json::Value::object({{"link", std::string(link)}, {"params", link_query_params(link)}});
}

json::Value route_payload(std::string_view view, const std::optional<std::string>& room,
                          const std::optional<std::string>& focus) {
  json::Value out = json::Value::object({{"route", std::string(view)}});
  if (room) {
    out.if_object()->insert("room", *room);
    if (focus) out.if_object()->insert("focus", *focus);
  }
  return out;
}

namespace {

// Appends what was read. Room is made once, for the size the file has; a
// file that grew meanwhile gets a larger buffer, and the one it outgrew is
// given back rather than left in the allocator's heap.
void append_read(LargeText& bytes, const char* data, std::size_t n) {
  if (bytes.size() + n > bytes.capacity()) {
    LargeText grown;
    grown.reserve(std::max(2 * bytes.capacity(), bytes.size() + n));
    grown.append(bytes);
    bytes.swap(grown);
  }
  bytes.append(data, n);
}

// The text of a calendar file's bytes, or why it is none. Bytes that are
// UTF-8 already are the text: a large file is not copied.
json::Value ics_payload_of(std::string_view logged, std::string name, LargeText bytes) {
  LargeText text = is_valid_utf8(bytes) ? std::move(bytes) : LargeText(utf8_lossy(bytes));
  std::string_view rest = text;
  while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  rest = trim_unicode_white_space_start(rest);
  if (!starts_with_ascii_nocase(rest, "BEGIN:VCALENDAR"))
    return ics_error(logged, name + " is not an iCalendar file");
  // Inserted one by one: an object built from a list copies its members.
  json::Object payload;
  payload.insert("name", std::move(name));
  payload.insert("text", std::move(text));
  return json::Value(std::move(payload));
}

}  // namespace

json::Value read_ics_payload(std::string_view path) {
  if (is_other_scheme_uri(path)) return read_ics_payload_through_gio(path);
  auto last = last_component(path);
  std::string name = last ? utf8_lossy(*last) : std::string(path);
  auto fail = [&](std::string_view lead, std::string_view why) {
    return ics_error(path, std::string(lead) + name + ": " + std::string(why));
  };
  std::string p(path);
  // Only a regular file is read: a FIFO would hold the reader until some
  // writer comes, and a device may never end.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail("cannot open ", std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail("cannot read ", std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("cannot read ", "not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxIcsBytes)
    return ics_error(path, name + " is too large to be a calendar file");
  // O_NONBLOCK in case the name was swapped for a FIFO since the check.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail("cannot read ", std::strerror(errno));
  if (::fstat(fd.get(), &st) != 0) return fail("cannot read ", std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("cannot read ", "not a regular file");
  // The cap holds while reading too, for a file that grows meanwhile.
  LargeText bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read ", std::strerror(errno));
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxIcsBytes)
      return ics_error(path, name + " is too large to be a calendar file");
    append_read(bytes, buffer, static_cast<std::size_t>(n));
  }
  return ics_payload_of(path, std::move(name), std::move(bytes));
}

namespace {

// What of a URI may be logged and shown: its scheme, host and path, without
// a user, password, query or fragment, which may hold a secret.
struct IcsUriParts {
  std::string scheme;
  std::string shown;  // "sftp://host/dir/a.ics"
  std::string path;   // "/dir/a.ics", escapes kept
};

IcsUriParts ics_uri_parts(std::string_view uri) {
  const std::size_t sep = uri.find("://");
  std::string_view rest = sep == std::string_view::npos ? uri : uri.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view path = rest.substr(authority.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string shown = uri_scheme(uri) + "://" + std::string(authority) + std::string(path);
  return {uri_scheme(uri), utf8_lossy(shown), std::string(path)};
}

struct IcsGioUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using IcsGioPtr = std::unique_ptr<T, IcsGioUnref>;

}  // namespace

std::string shown_uri(std::string_view uri) {
  return ics_uri_parts(uri).shown;
}

json::Value read_ics_payload_through_gio(std::string_view uri) {
  const IcsUriParts parts = ics_uri_parts(uri);
  const std::string decoded = percent_decode(parts.path);
  auto last = last_component(decoded);
  std::string name = last ? utf8_lossy(*last) : parts.shown;
  GError* error = nullptr;
  // GIO's reason, or `why` where GIO gave none; either with the scheme.
  auto fail = [&](std::string_view lead, std::string why = {}) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED))
      why = "this system cannot read " + parts.scheme + " URIs";
    else
      why = (error ? std::string(error->message) : why) + " (" + parts.scheme + " URI)";
    g_clear_error(&error);
    return ics_error(parts.shown, std::string(lead) + name + ": " + why);
  };

  IcsGioPtr<GFile> file(g_file_new_for_uri(std::string(uri).c_str()));
  IcsGioPtr<GFileInfo> info(g_file_query_info(
      file.get(), G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_SIZE,
      G_FILE_QUERY_INFO_NONE, nullptr, &error));
  if (!info) return fail("cannot open ");
  // As for a local file: a directory, a FIFO or a device is no calendar.
  const GFileType type = g_file_info_get_file_type(info.get());
  if (type == G_FILE_TYPE_DIRECTORY) return fail("cannot read ", std::strerror(EISDIR));
  if (type == G_FILE_TYPE_SPECIAL) return fail("cannot read ", "not a regular file");
  if (g_file_info_has_attribute(info.get(), G_FILE_ATTRIBUTE_STANDARD_SIZE) &&
      static_cast<std::uint64_t>(g_file_info_get_size(info.get())) > kMaxIcsBytes)
    return ics_error(parts.shown, name + " is too large to be a calendar file");

  IcsGioPtr<GFileInputStream> in(g_file_read(file.get(), nullptr, &error));
  if (!in) return fail("cannot read ");
  LargeText bytes;
  if (g_file_info_has_attribute(info.get(), G_FILE_ATTRIBUTE_STANDARD_SIZE))
    bytes.reserve(static_cast<std::size_t>(g_file_info_get_size(info.get())));
  char buffer[65536];
  while (true) {
    gssize n =
        g_input_stream_read(G_INPUT_STREAM(in.get()), buffer, sizeof buffer, nullptr, &error);
    if (n < 0) return fail("cannot read ");
    if (n == 0) break;
    // The cap holds while reading too: a size may be missing or wrong.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxIcsBytes)
      return ics_error(parts.shown, name + " is too large to be a calendar file");
    append_read(bytes, buffer, static_cast<std::size_t>(n));
  }
  return ics_payload_of(parts.shown, std::move(name), std::move(bytes));
}

}  // namespace tavrin::shell
