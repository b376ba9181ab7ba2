// Child processes started with posix_spawn: a program looked up on PATH, an
// explicit environment, standard streams from pipes or the null device and
// one extra descriptor placed at 3. Nothing runs in the child between fork
// and exec but the spawn's own file actions, so starting one is safe from
// any thread of a threaded process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fs.hpp"

namespace tavrin {

// Where a standard stream of the child goes.
enum class ChildStream : std::uint8_t { Null, Pipe };

struct ChildOptions {
  // argv[0] without a slash is looked up on the PATH of `environment` (or of
  // this process when none is given); one with a slash is used as it is.
  std::vector<std::string> argv;
  // "NAME=value" entries; none: this process's environment.
  std::optional<std::vector<std::string>> environment;
  ChildStream in = ChildStream::Null;
  ChildStream out = ChildStream::Null;
  ChildStream err = ChildStream::Null;
  // When set, the child finds a copy of this descriptor at 3; the caller
  // keeps its own.
  int fd3 = -1;
  std::optional<std::filesystem::path> working_directory;
  bool new_session = false;
};

struct ChildExit {
  std::optional<int> code;    // none: ended by a signal
  std::optional<int> signal;  // the signal that ended it
  bool success() const { return code == 0; }
};

// A started child. Dropping one that has not been waited for kills and
// reaps it, so no child outlives its owner unless a ChildReaper took it.
class ChildProcess {
 public:
  // The operating system's error when the program cannot be found or run.
  static std::expected<ChildProcess, std::error_code> start(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes asked for (invalid otherwise).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  // Becomes readable when the child ends; -1 when the kernel offers none
  // or the child has been reaped.
  int exit_fd() const { return pidfd_.get(); }

  // SIGKILL; false when the child has already been reaped.
  bool kill();
  // The exit when the child has ended, without waiting; an error only when
  // the system cannot tell.
  std::expected<std::optional<ChildExit>, std::error_code> try_wait();
  // Waits at most `timeout` for the end; none when it is still running.
  std::optional<ChildExit> wait_for(std::chrono::nanoseconds timeout);
  ChildExit wait();

 private:
  friend class ChildReaper;
  ChildProcess() = default;
  void reset();

  pid_t pid_ = -1;  // -1 once reaped or handed over
  UniqueFd pidfd_;  // readable when the child ends (when the kernel has it)
  std::optional<ChildExit> exit_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Children left to run on: one thread of its own waits for them all and
// reaps each as it ends. That thread ends once none is left and is joined
// by the next hand-over or by the destructor, which leaves the children
// still running alone.
class ChildReaper {
 public:
  ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;
  ~ChildReaper();

  // Its pipes are closed; without a thread now, a later hand-over's thread
  // reaps it.
  void adopt(ChildProcess child);
  // How a child this process did not start stands among the others.
  enum class Role : std::uint8_t {
    Alone,
    // It watches other children of this process by their process IDs alone,
    // which name them only until they are reaped.
    Watcher,
    // Reaped only once no Watcher is left to be reaped: until then one that
    // ended stays a zombie, its process ID its own.
    Watched,
  };
  // A child this process did not start itself, by its process ID. Given
  // `kill_after`, it is killed should it still run that long after.
  void adopt(pid_t pid, std::optional<std::chrono::nanoseconds> kill_after = std::nullopt,
             Role role = Role::Alone);
  // The children handed over and not yet reaped.
  std::size_t waiting() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The process's, joined as the program's statics go.
ChildReaper& child_reaper();

// A descriptor (close-on-exec) that names process `pid` for as long as it is
// open, even once it ended and another took its number; -1 with errno set
// (ENOSYS where the system has none).
int open_pidfd(pid_t pid);

// Process `pid`'s /proc/<pid>/stat split where its name ends: the name (it
// stands in parentheses and may hold any byte) and the fields after it,
// its state first. Nullopt once it is gone.
struct ProcessStat {
  std::string name;
  std::string after;
};
std::optional<ProcessStat> process_stat(pid_t pid);

// The children of this process's thread `tid` now: a child belongs to the
// thread that started it, and one whose thread went in an exec to the
// thread that ran it.
std::vector<pid_t> children_of_thread(pid_t tid);
// Those of all its threads (each costs a few microseconds: the process may
// have dozens).
std::vector<pid_t> children_of_this_process();

// What becomes of one of them: killed should it still run `kill_after`
// after (given); a watcher of the others (see ChildReaper::Role).
struct ChildAdoption {
  std::optional<std::chrono::nanoseconds> kill_after;
  bool watcher = false;
};

// The children this process has and did not start: an image that replaced
// another by exec has the other's (the web engine's processes, a service it
// left running, the end image bounding the engine's). Each goes to the child
// reaper, to be reaped as it ends, and killed as `adoption` (given) says;
// where a watcher is among them, the others are reaped only once each
// watcher is. Called before this image starts any child of its own; how many
// there were.
std::size_t adopt_children_of_the_image_before(
    const std::function<ChildAdoption(pid_t)>& adoption = {});

struct ChildRun {
  ChildExit exit;
  std::string out;  // the first `max_output` bytes of each stream piped
  std::string err;
  bool timed_out = false;  // killed when the time-out passed
};

// Runs a child to its end, reading the streams piped in `options` (standard
// input, when piped, is closed at once) and killing it when `timeout` passes
// first. The start error when it cannot run.
std::expected<ChildRun, std::error_code> run_child(const ChildOptions& options,
                                                   std::chrono::nanoseconds timeout,
                                                   std::size_t max_output = 64 * 1024);

// This process's environment for a child: the variables named in `unset`
// and the namesakes of the "NAME=value" entries of `set` left out, and the
// entries of `set` added.
std::vector<std::string> environment_with(std::initializer_list<std::string_view> set,
                                          std::initializer_list<std::string_view> unset = {});

// The program `name` in a colon-separated `path_list`: the first absolute
// entry holding a regular executable file of that name (relative entries
// would let the working directory choose). No such file: ENOENT; only files
// that cannot be executed: EACCES.
std::expected<std::filesystem::path, std::error_code> search_path(std::string_view name,
                                                                  std::string_view path_list);

}  // namespace tavrin
