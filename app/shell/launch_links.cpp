#include "app/shell/launch_links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/shell/launch_args.hpp"
#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "base/paths.hpp"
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

json::Value read_ics_payload(std::string_view path) {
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
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read ", std::strerror(errno));
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxIcsBytes)
      return ics_error(path, name + " is too large to be a calendar file");
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  std::string text = utf8_lossy(bytes);
  std::string_view rest = text;
  while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  rest = trim_unicode_white_space_start(rest);
  if (!starts_with_ascii_nocase(rest, "BEGIN:VCALENDAR"))
    return ics_error(path, name + " is not an iCalendar file");
  return json::Value::object({{"name", std::move(name)}, {"text", std::move(text)}});
}

}  // namespace tavrin::shell
