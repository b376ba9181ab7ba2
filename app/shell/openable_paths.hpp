// The allow-list of local files the page may open or show: only files the
// app saved or learned from the local service. Grows only; not persisted.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"

namespace tavrin {
class Runtime;
}

namespace tavrin::shell {

class OpenablePaths {
 public:
  // Adds the normal form of `path`; a blank or relative one is ignored.
  // Finding the normal form reads the file system: call it where blocking
  // is allowed.
  void allow(std::string_view path);
  bool contains(std::string_view path) const;

  // As `allow` for each path, on the runtime's blocking pool; the list is
  // moved into the work. This object must outlive the wait.
  Task<void> allow_all(Runtime& runtime, std::vector<std::string> paths);

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

}  // namespace tavrin::shell
