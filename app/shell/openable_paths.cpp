#include "app/shell/openable_paths.hpp"

#include <utility>

#include "app/shell/helpers.hpp"
#include "base/async/runtime.hpp"

namespace tavrin::shell {

void OpenablePaths::allow(std::string_view path) {
  // A relative path would be judged against whatever the working directory is.
  if (trim_ascii(path).empty() || !std::filesystem::path(path).is_absolute()) return;
  auto normal = normalize_path(path);  // file system work stays outside the lock
  std::lock_guard lock(mutex_);
  paths_.insert(std::move(normal));
}

bool OpenablePaths::contains(std::string_view path) const {
  if (trim_ascii(path).empty()) return false;
  auto normal = normalize_path(path);
  std::lock_guard lock(mutex_);
  return paths_.contains(normal);
}

// Not a coroutine: the work owns the list, so nothing of the caller's frame
// is borrowed while it waits.
Task<void> OpenablePaths::allow_all(Runtime& runtime, std::vector<std::string> paths) {
  return runtime.blocking([this, paths = std::move(paths)] {
    for (const std::string& path : paths) allow(path);
  });
}

}  // namespace tavrin::shell
