// A temporary folder of fake desktop tools (shell scripts) put first on
// PATH for the test's lifetime. The scripts find the system's own commands
// through a PATH of their own, so a test may leave the folder alone on PATH.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace tavrin::call::capture::test
