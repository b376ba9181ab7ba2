#include "app/shell/helpers.hpp"

#include <glib.h>

#include <charconv>
#include <system_error>

#include "app/shell/openable_paths.hpp"
#include "base/error_chain.hpp"

namespace tavrin::shell {
namespace fs = std::filesystem;

std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

void once_the_loop_runs(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

fs::path lexical_normal(const fs::path& path) {
  fs::path out;
  bool rooted = false;
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (part == "/") {
      rooted = true;
    } else if (part == "." || part.empty()) {
      continue;
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  if (rooted) out = "/";
  for (const fs::path& part : parts) out /= part;
  return out;
}

fs::path normalize_path(std::string_view text) {
  fs::path path(text);
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  return lexical_normal(path);
}

std::expected<void, TavrinError> check_openable_path(const OpenablePaths& registry,
                                                     std::string_view path,
                                                     std::string_view action) {
  if (!registry.contains(path))
    return std::unexpected(tavrin_error_from_display(
        "Not allowed to " + std::string(action) + " " + std::string(path) + ": " +
        std::string(kProductName) + " did not save it"));
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(path), ec))
    return std::unexpected(tavrin_error_from_display(std::string(path) + " no longer exists"));
  return {};
}

json::Value link_event_payload(std::string_view link) {
  return json::Value::object({{"link", std::string(link)}});
}

std::string tray_tooltip_text(const std::optional<std::string>& identity,
                              const std::optional<std::string>& instance_label,
                              std::uint64_t unread) {
  std::string_view who = identity ? trim_ascii(*identity) : std::string_view();
  std::string_view label = instance_label ? trim_ascii(*instance_label) : std::string_view();
  std::string out(kProductName);
  if (!who.empty()) {
    out += " - ";
    out += who;
  }
  if (!label.empty()) {
    out += " (";
    out += label;
    out += ')';
  }
  if (unread != 0) {
    out += " \u00b7 ";
    out += std::to_string(unread);
    out += " unread message";
    if (unread != 1) out += 's';
  }
  return out;
}

std::optional<ReleaseVersion> desktop_version_string(std::string_view text) {
  while (text.starts_with("tavrin-v")) text.remove_prefix(8);
  while (text.starts_with("v")) text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
      if (c < '0' || c > '9') return std::nullopt;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    if (dot == std::string_view::npos) {
      if (i < 2) return std::nullopt;
      text = {};
    } else {
      text.remove_prefix(dot + 1);
    }
  }
  return ReleaseVersion{parts[0], parts[1], parts[2]};
}

}  // namespace tavrin::shell
