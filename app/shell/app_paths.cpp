#include "app/shell/app_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/paths.hpp"

namespace tavrin::shell {
namespace fs = std::filesystem;

fs::path app_data_dir() {
  if (auto home = home_dir()) return *home / ".tavrin";
  return fs::path("/tmp") / ".tavrin";
}

namespace {

bool is_existing_dir(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

struct LogRow {
  std::string_view name;
  std::string_view label;
  std::string_view sub_dir;
  std::string_view file_name;
};

constexpr LogRow kLogRows[] = {
    {"desktop", "desktop", "desktop", "desktop.log"},
    {"serviced", "daemon", "serviced", "serviced.log"},
};

}  // namespace

LogLocations locate_log_dirs(const std::optional<std::string>& service_reported) {
  std::vector<fs::path> bases;
  if (auto home = home_dir()) bases.push_back(*home / ".tavrin");
  if (auto data = data_dir()) {
    fs::path second = *data / "Tavrin";
    if (std::find(bases.begin(), bases.end(), second) == bases.end()) bases.push_back(second);
  }

  std::optional<std::string> desktop_reported;
  if (const char* v = std::getenv("TAVRIN_DESKTOP_LOG_DIR"); v && *v) desktop_reported = v;

  LogLocations out;
  for (const LogRow& row : kLogRows) {
    const std::optional<std::string>& reported =
        row.name == "desktop" ? desktop_reported : service_reported;
    std::vector<fs::path> found;
    if (reported) {
      fs::path dir(*reported);
      if (is_existing_dir(dir)) {
        found.push_back(dir);
      } else {
        out.notes.push_back(std::string(row.label) + "-reported log dir not found at " +
                            dir.string());
      }
    }
    for (const fs::path& base : bases) {
      fs::path candidate = base / "logs" / row.sub_dir;
      if (std::find(found.begin(), found.end(), candidate) == found.end() &&
          is_existing_dir(candidate))
        found.push_back(candidate);
    }
    if (found.empty()) {
      std::string joined;
      for (const fs::path& base : bases) {
        if (!joined.empty()) joined += ", ";
        joined += base.string();
      }
      out.notes.push_back("no " + std::string(row.name) + " log dir found under " + joined);
    }
    for (fs::path& dir : found)
      out.sources.push_back(
          LogSource{std::string(row.name), std::move(dir), std::string(row.file_name)});
  }
  return out;
}

fs::path system_temp_dir() {
  if (const char* v = std::getenv("TMPDIR"); v && *v) return fs::path(v);
  return fs::path("/tmp");
}

fs::path app_runtime_dir() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && is_valid_utf8(v)) {
    fs::path candidate = fs::path(v) / "tavrin";
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  fs::path base = home_dir().value_or(system_temp_dir());
  return base / ".tavrin" / "tmp";
}

bool temp_dir_can_hold(std::size_t bytes) {
  std::string name =
      (system_temp_dir() / ("tavrin-icon-probe-" + std::to_string(::getpid()) + "-XXXXXX"))
          .string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  static const char zeros[4096] = {};
  std::size_t left = bytes;
  while (ok && left > 0) {
    ssize_t n = ::write(fd, zeros, std::min(left, sizeof zeros));
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else {
      left -= static_cast<std::size_t>(n);
    }
  }
  if (ok) {
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    ok = rc == 0;
  }
  ::close(fd);
  ::unlink(name.c_str());
  return ok;
}

}  // namespace tavrin::shell
