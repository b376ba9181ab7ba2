// The allow-list of local files the page may open or show: only files the
// app saved or learned from the local service. Grows only; not persisted.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>

namespace tavrin::shell {

class OpenablePaths {
 public:
  // Adds the normal form of `path`; a blank or relative one is ignored.
  void allow(std::string_view path);
  bool contains(std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

}  // namespace tavrin::shell
