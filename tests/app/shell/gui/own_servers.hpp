// Servers of a GUI test's own for one launch (a session bus here; an X
// display is a tavrin::test::OwnXvfb) that the test ends when it says, and
// keys pressed in the app's window.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace tavrin::shell {

// A server of the test's own for one launch, ended when the test says (the
// session going away under the app).
struct OwnServer {
  pid_t pid = -1;
  std::string address;  // the bus address
  ~OwnServer() { end(); }
  void end() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }
};

// Runs `argv` with a pipe at descriptor `fd` and reads the first line it
// writes there (the bus daemon's address).
inline OwnServer start_own_server(std::vector<std::string> argv, int fd) {
  OwnServer server;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return server;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], fd);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawnp(&server.pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    server.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string line;
  char c = 0;
  while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(pipe_fds[0]);
  server.address = line;
  return server;
}

inline OwnServer own_session_bus() {
  return start_own_server(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, 3);
}

// Shell words that find a shown window of `pid` into $w (`search` adds to
// xdotool's search) and succeed when there is one. xdotool's search fails
// when a window goes while it walks the tree, as one of the app's may while
// it starts or restarts: it looks again at once, a few times.
inline std::string window_of(pid_t pid, const std::string& search = "") {
  return "w=; for i in 1 2 3 4 5; do w=$(xdotool search --pid " + std::to_string(pid) +
         " --onlyvisible " + search + " 2>/dev/null | head -n1); [ -n \"$w\" ] && break; done; " +
         "[ -n \"$w\" ]";
}

// Presses keys in the main window of `pid`, as a user does.
inline void keys_to(pid_t pid, const std::string& keys) {
  EXPECT_EQ(std::system((window_of(pid) + " && " + keys).c_str()), 0);
}

// Types the restart into the console's command field of the main window
// of `pid`, as a developer does (with no restart notice above it, the field
// is the first after the page's header); `ask_restart` presses Return. The
// pointer goes into the window, so that it takes the keys, but no click:
// the engine queues keys apart from clicks, and while its page is busy a
// key can overtake a click, which would then take the focus back from the
// field. A page that nothing has focused yet starts Tab from its top.
inline constexpr const char* kTypeRestart =
    " 600 30 && xdotool key Tab && xdotool type --delay 5 'plugin:process|restart'";
inline void type_restart(pid_t pid) {
  keys_to(pid, std::string("xdotool mousemove --window \"$w\"") + kTypeRestart);
}
// Whether the window was still there to take the Return.
inline bool ask_restart(pid_t pid) {
  return std::system((window_of(pid) + " && xdotool key Return").c_str()) == 0;
}

}  // namespace tavrin::shell
