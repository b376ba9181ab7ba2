// An Opener that records what it was asked to open instead of launching.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/shell/opener.hpp"

namespace tavrin::shell::test {

class RecordingOpener : public Opener {
 public:
  bool fails = false;  // every call answers "no handler for {path}"

  // "open /a/b", "reveal /a/b"
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  Result<void> open_with_default_app(const std::string& path_or_url) override {
    return record("open ", path_or_url);
  }
  Result<void> reveal_in_file_manager(const std::string& path) override {
    return record("reveal ", path);
  }

 private:
  Result<void> record(const char* what, const std::string& path) {
    std::lock_guard lock(mutex_);
    calls_.push_back(what + path);
    if (fails) return std::unexpected(Error("no handler for " + path));
    return {};
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace tavrin::shell::test
