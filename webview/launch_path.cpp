#include "webview/launch_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::webview {

namespace {

namespace fs = std::filesystem;

// glibc's execvp searches these without a PATH.
constexpr std::string_view kLaunchDefaultSearch = "/bin:/usr/bin";

// `rest` after `base`, without its "." and empty elements. A ".." stays: a
// link before it decides where it leads.
fs::path launch_joined(const fs::path& base, const fs::path& rest) {
  fs::path out = rest.is_absolute() ? rest.root_path() : base;
  for (const fs::path& part : rest.relative_path())
    if (!part.empty() && part != ".") out /= part;
  return out;
}

bool launch_runnable(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::optional<fs::path> launch_path(std::string_view argv0, std::optional<std::string_view> search,
                                    const fs::path& start_dir, const fs::path& image) {
  if (argv0.empty()) return std::nullopt;
  fs::path named;
  if (argv0.find('/') != std::string_view::npos) {
    named = launch_joined(start_dir, argv0);
  } else {
    std::string_view folders = search.value_or(kLaunchDefaultSearch);
    for (bool more = true; more && named.empty();) {
      const std::size_t colon = folders.find(':');
      const fs::path candidate =
          launch_joined(launch_joined(start_dir, folders.substr(0, colon)), argv0);
      if (candidate.is_absolute() && launch_runnable(candidate)) named = candidate;
      more = colon != std::string_view::npos;
      if (more) folders.remove_prefix(colon + 1);
    }
  }
  // Relative to a start folder that could not be read: it names nothing.
  if (!named.is_absolute()) return std::nullopt;
  struct stat there {
  }, running{};
  if (::stat(named.c_str(), &there) != 0 || ::stat(image.c_str(), &running) != 0 ||
      there.st_dev != running.st_dev || there.st_ino != running.st_ino)
    return std::nullopt;
  return named;
}

}  // namespace tavrin::webview
