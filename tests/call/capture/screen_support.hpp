// Stand-ins for the screen capture tests: a fake gst-launch-1.0 the capture
// child's environment puts first on its PATH, an Xvfb display of the test's
// own, and ways to tell whether a capture child is still there.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/own_xvfb.hpp"

extern char** environ;

namespace tavrin::call::capture::test {

// It notes its arguments and pid, then does what FAKE_GST_MODE says.
inline constexpr const char* kFakeLauncher = R"sh(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_GST_DIR/args"
echo $$ > "$FAKE_GST_DIR/pid"
case "$FAKE_GST_MODE" in
  remote)
    # One frame that starts with what the descriptor at 3 holds.
    { cat <&3; head -c "$FAKE_GST_FRAME" /dev/zero; } | head -c "$FAKE_GST_FRAME" ;;
  frames) head -c "$((FAKE_GST_FRAME * FAKE_GST_COUNT))" /dev/zero ;;
  numbered)
    # Frame i (from 0) is all bytes i + 1.
    i=0
    while [ $i -lt "$FAKE_GST_COUNT" ]; do
      head -c "$FAKE_GST_FRAME" /dev/zero | tr '\000' "$(printf '\\%03o' $((i + 1)))"
      i=$((i + 1))
    done ;;
  stream) exec cat /dev/zero ;;
  gate)
    # Frames only once the test opens the gate.
    while [ ! -e "$FAKE_GST_DIR/go" ]; do sleep 0.02; done
    exec cat /dev/zero ;;
  fail) printf '  no element "pipewiresrc"\n\n' >&2; exit 1 ;;
  hang) exec sleep 600 ;;
  behind)
    # A process left behind holds both pipes after the launcher is gone.
    sleep 600 & echo $! > "$FAKE_GST_DIR/left"
    echo ready > "$FAKE_GST_DIR/ready"
    exec cat /dev/zero ;;
  chatty)
    i=0
    while [ $i -lt 100 ]; do printf 'é%03d-ünï ' $i >&2; i=$((i+1)); done
    exit 1 ;;
esac
)sh";

class LauncherDir {
 public:
  LauncherDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavrin-screen-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    const std::string launcher = dir_ + "/gst-launch-1.0";
    std::ofstream(launcher) << kFakeLauncher;
    ::chmod(launcher.c_str(), 0755);
  }
  ~LauncherDir() { std::filesystem::remove_all(dir_); }
  LauncherDir(const LauncherDir&) = delete;
  LauncherDir& operator=(const LauncherDir&) = delete;

  std::vector<std::string> environment(const std::string& mode, std::size_t frame_length,
                                       std::size_t count = 1) const {
    return {"PATH=" + dir_ + ":/usr/bin:/bin", "FAKE_GST_DIR=" + dir_, "FAKE_GST_MODE=" + mode,
            "FAKE_GST_FRAME=" + std::to_string(frame_length),
            "FAKE_GST_COUNT=" + std::to_string(count)};
  }
  std::vector<std::string> args() const {
    std::ifstream in(dir_ + "/args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // -1 until the launcher has started.
  pid_t pid() const {
    std::ifstream in(dir_ + "/pid");
    pid_t pid = -1;
    in >> pid;
    return pid;
  }
  const std::string& dir() const { return dir_; }
  // The process a launcher in the "behind" mode left; -1 before it is made.
  pid_t left_behind() const {
    std::ifstream in(dir_ + "/left");
    pid_t pid = -1;
    in >> pid;
    return pid;
  }
  // Lets a launcher in the "gate" mode begin its frames.
  void open_gate() const { std::ofstream(dir_ + "/go") << "go\n"; }

 private:
  std::string dir_;
};

inline bool process_gone(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The gst-launch-1.0 children of this process, reaped ones excepted.
inline std::vector<pid_t> child_launchers() {
  std::vector<pid_t> found;
  const std::string own = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid ...; comm may hold blanks, so read after the last ')'.
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::string state;
    std::string ppid;
    std::istringstream rest(stat.substr(close + 1));
    rest >> state >> ppid;
    if (ppid == own && comm == "gst-launch-1.0") found.push_back(std::stoi(name));
  }
  return found;
}

// A display of our own, 1280 by 800.
class OwnXvfb : public tavrin::test::OwnXvfb {
 public:
  OwnXvfb() : tavrin::test::OwnXvfb({"-screen", "0", "1280x800x24", "-nolisten", "tcp"}) {}

  // This process's environment with DISPLAY pointing here: for the capture
  // child only, this process's own stays as it is.
  std::vector<std::string> child_environment() const {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with("DISPLAY=")) environment.emplace_back(*entry);
    }
    environment.push_back("DISPLAY=" + display());
    return environment;
  }
};

}  // namespace tavrin::call::capture::test
