#include "app/shell/openable_paths.hpp"

#include "app/shell/helpers.hpp"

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

}  // namespace tavrin::shell
