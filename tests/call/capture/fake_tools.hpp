// A temporary folder of fake desktop tools (shell scripts) put first on
// PATH for the test's lifetime. The scripts find the system's own commands
// through a PATH of their own, so a test may leave the folder alone on PATH.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "call/capture/child_output.hpp"
#include "tests/support/scoped_env.hpp"

namespace tavrin::call::capture::test {

class FakeToolFolder {
 public:
  // `only`: PATH is the folder alone, so a tool it lacks (or holds without
  // the execute bit) is not found elsewhere.
  explicit FakeToolFolder(bool only = false) : env_({"PATH"}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-tools-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    const char* path = std::getenv("PATH");
    env_.set("PATH", only || !path ? dir_.string() : dir_.string() + ":" + path);
  }
  ~FakeToolFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeToolFolder(const FakeToolFolder&) = delete;
  FakeToolFolder& operator=(const FakeToolFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // A /bin/sh script named `name` running `body`.
  std::filesystem::path write(const std::string& name, const std::string& body,
                              bool executable = true) {
    const std::filesystem::path path = dir_ / name;
    {
      std::ofstream out(path, std::ios::trunc);
      out << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
    }
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
  }

 private:
  tavrin::test::ScopedEnv env_;
  std::filesystem::path dir_;
};

// Reader threads made as the capture makes them, counted while they run;
// the `fail_at`-th one asked for (from 1) is refused, as on a system out of
// threads. With `ready`, the first ask waits until the child writes a line
// to that FIFO (made here), so a child is known to be set up before its
// readers are refused.
class CountedReaders {
 public:
  explicit CountedReaders(int fail_at = 0, std::filesystem::path ready = {})
      : fail_at_(fail_at), ready_(std::move(ready)) {
    if (!ready_.empty()) ::mkfifo(ready_.c_str(), 0600);
  }
  CountedReaders(const CountedReaders&) = delete;
  CountedReaders& operator=(const CountedReaders&) = delete;

  ReaderThreadStarter starter() {
    return [this](std::function<void()> body) -> std::expected<CallThread, std::string> {
      if (++asked_ == 1 && !ready_.empty()) {
        std::string line;
        std::getline(std::ifstream(ready_), line);
      }
      if (asked_ == fail_at_) return std::unexpected(std::string("no thread for you"));
      ++running_;
      return CallThread::start([this, body = std::move(body)] {
        body();
        --running_;
      });
    };
  }
  int running() const { return running_.load(); }

 private:
  int fail_at_;
  std::filesystem::path ready_;
  std::atomic<int> asked_{0};
  std::atomic<int> running_{0};
};

}  // namespace tavrin::call::capture::test
