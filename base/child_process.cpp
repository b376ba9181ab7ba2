#include "base/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "base/start_signals.hpp"

extern char** environ;

namespace tavrin {
namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

// A close-on-exec copy of `fd` at 4 or above, out of the way of the
// descriptors the file actions write (0 to 3).
std::expected<UniqueFd, std::error_code> lifted_copy(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
  if (copy < 0) return std::unexpected(errno_code(errno));
  return UniqueFd(copy);
}

// A close-on-exec pipe whose ends both sit at 4 or above.
std::expected<std::pair<UniqueFd, UniqueFd>, std::error_code> lifted_pipe() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  for (UniqueFd* end : {&read_end, &write_end}) {
    if (end->get() >= 4) continue;
    const int copy = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 4);
    if (copy < 0) return std::unexpected(errno_code(errno));
    *end = UniqueFd(copy);
  }
  return std::pair{std::move(read_end), std::move(write_end)};
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string_view path_of(const std::optional<std::vector<std::string>>& environment) {
  if (!environment) {
    const char* path = std::getenv("PATH");
    return path ? std::string_view(path) : std::string_view();
  }
  for (const std::string& entry : *environment)
    if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
  return {};
}

ChildExit exit_of(int status) {
  ChildExit out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

// Milliseconds left until `deadline`, rounded up, for poll.
int poll_millis(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 1 << 30));
}

// Without a process descriptor the end is noticed by looking again after
// this slice.
constexpr int kWaitSliceMs = 10;
// The same for children left to run on, which may run for hours.
constexpr int kReapSliceMs = 1000;
}  // namespace

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

std::optional<ProcessStat> process_stat(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  const UniqueFd in(::open(path, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::nullopt;
  // Plain reads: the app's end looks at each of its engine's processes.
  char text[1024];
  const ssize_t n = ::read(in.get(), text, sizeof text);
  if (n <= 0) return std::nullopt;
  const std::string_view line(text, std::size_t(n));
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  const std::string_view after = line.substr(std::min(close + 2, line.size()));
  return ProcessStat{std::string(line.substr(open + 1, close - open - 1)), std::string(after)};
}

std::vector<std::string> environment_with(std::initializer_list<std::string_view> set,
                                          std::initializer_list<std::string_view> unset) {
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view name = name_of(*e);
    const auto named = [&](std::string_view other) { return name_of(other) == name; };
    if (std::ranges::any_of(unset, named) || std::ranges::any_of(set, named)) continue;
    env.emplace_back(*e);
  }
  for (std::string_view entry : set) env.emplace_back(entry);
  return env;
}

std::expected<fs::path, std::error_code> search_path(std::string_view name,
                                                     std::string_view path_list) {
  bool denied = false;
  if (!name.empty() && name.find('/') == std::string_view::npos) {
    while (true) {
      const std::size_t colon = path_list.find(':');
      const std::string_view entry = path_list.substr(0, colon);
      if (!entry.empty() && entry.front() == '/') {
        fs::path candidate = fs::path(entry) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          if (::access(candidate.c_str(), X_OK) == 0) return candidate;
          denied = true;
        }
      }
      if (colon == std::string_view::npos) break;
      path_list.remove_prefix(colon + 1);
    }
  }
  return std::unexpected(errno_code(denied ? EACCES : ENOENT));
}

std::expected<ChildProcess, std::error_code> ChildProcess::start(const ChildOptions& options) {
  if (options.argv.empty()) return std::unexpected(errno_code(EINVAL));
  std::string program = options.argv.front();
  if (program.find('/') == std::string::npos) {
    auto found = search_path(program, path_of(options.environment));
    if (!found) return std::unexpected(found.error());
    program = found->string();
  }

  ChildProcess child;
  // The child's ends stay here until the spawn has copied them.
  UniqueFd child_ends[3];
  const ChildStream modes[3] = {options.in, options.out, options.err};
  UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != ChildStream::Pipe) continue;
    auto pipe = lifted_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    // Standard input is read by the child; the others are written.
    if (i == 0) {
      child_ends[i] = std::move(pipe->first);
      *parent_ends[i] = std::move(pipe->second);
    } else {
      child_ends[i] = std::move(pipe->second);
      *parent_ends[i] = std::move(pipe->first);
    }
  }
  // dup2 onto 3 of a descriptor that already is 3 would keep its
  // close-on-exec flag; a copy elsewhere avoids changing the caller's.
  UniqueFd fd3_copy;
  if (options.fd3 >= 0) {
    auto copy = lifted_copy(options.fd3);
    if (!copy) return std::unexpected(copy.error());
    fd3_copy = std::move(*copy);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (child_ends[i].get() >= 0)
      posix_spawn_file_actions_adddup2(&actions, child_ends[i].get(), i);
    else
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (fd3_copy.get() >= 0) posix_spawn_file_actions_adddup2(&actions, fd3_copy.get(), 3);
  // Whatever else this process holds open stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, fd3_copy.get() >= 0 ? 4 : 3);
  if (options.working_directory)
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The mask and the ignored signals this process started with, where it
  // noted them (the app does, before it blocks or ignores any for itself).
  short flags = 0;
  if (!spawn_with_the_start_signals(&attr, &flags)) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // A parent that ignores SIGPIPE must not pass that on.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env;
  if (options.environment) {
    env = *options.environment;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(errno_code(rc));
  child.pid_ = pid;
  child.pidfd_ = UniqueFd(open_pidfd(pid));
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      exit_(std::move(other.exit_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    exit_ = std::move(other.exit_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  reset();
}

void ChildProcess::reset() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0) {
    kill();
    wait();
  }
  pidfd_.reset();
}

bool ChildProcess::kill() {
  // Until it is reaped the pid cannot name another process.
  if (pid_ <= 0) return false;
  return ::kill(pid_, SIGKILL) == 0;
}

std::expected<std::optional<ChildExit>, std::error_code> ChildProcess::try_wait() {
  if (exit_) return exit_;
  if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_code(errno));
  if (r == 0) return std::optional<ChildExit>();
  pid_ = -1;
  pidfd_.reset();
  exit_ = exit_of(status);
  return exit_;
}

std::optional<ChildExit> ChildProcess::wait_for(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto now = try_wait();
    if (!now) return std::nullopt;
    if (*now) return *now;
    const int left = poll_millis(deadline);
    if (left <= 0) return std::nullopt;
    if (pidfd_.get() >= 0) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kWaitSliceMs)));
    }
  }
}

ChildExit ChildProcess::wait() {
  if (exit_) return *exit_;
  if (pid_ <= 0) return {};
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  pidfd_.reset();
  exit_ = r < 0 ? ChildExit{} : exit_of(status);
  return *exit_;
}

struct ChildReaper::State {
  struct Child {
    pid_t pid = -1;
    UniqueFd pidfd;
    std::optional<std::chrono::steady_clock::time_point> kill_at;
    Role role = Role::Alone;
  };

  mutable std::mutex mutex;
  std::vector<Child> children;
  UniqueFd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  bool stopping = false;
  bool watching = false;  // the thread waits for children
  std::thread thread;

  // Until no child is left, or the reaper goes. Only this thread removes
  // children, so the descriptors it polls stay open meanwhile.
  void run() {
    std::vector<pollfd> fds;
    std::vector<pid_t> pids;
    while (true) {
      bool sliced = wake.get() < 0;
      int timeout = -1;
      {
        std::lock_guard lock(mutex);
        if (stopping || children.empty()) {
          watching = false;
          return;
        }
        fds.assign(1, pollfd{wake.get(), POLLIN, 0});
        pids.clear();
        const auto now = std::chrono::steady_clock::now();
        const bool holding = watchers_left();
        for (Child& child : children) {
          // Still ours, unreaped: its process ID names no other process.
          if (child.kill_at && *child.kill_at <= now) {
            ::kill(child.pid, SIGKILL);
            child.kill_at.reset();
          }
          if (child.kill_at) {
            const int left = poll_millis(*child.kill_at);
            timeout = timeout < 0 ? left : std::min(timeout, left);
          }
          // One held may have ended: its descriptor would wake this at once.
          if (holding && child.role == Role::Watched) continue;
          pids.push_back(child.pid);
          if (child.pidfd.get() >= 0)
            fds.push_back(pollfd{child.pidfd.get(), POLLIN, 0});
          else
            sliced = true;
        }
      }
      if (sliced) timeout = timeout < 0 ? kReapSliceMs : std::min(timeout, kReapSliceMs);
      ::poll(fds.data(), fds.size(), timeout);
      if (wake.get() >= 0) {
        eventfd_t ignored = 0;
        eventfd_read(wake.get(), &ignored);
      }
      // Reaped and forgotten in one step: once a child's process is gone,
      // `waiting` no longer counts it. Those held, once no watcher is left.
      std::lock_guard lock(mutex);
      const auto reaped = [&](const Child& child) {
        if (std::ranges::find(pids, child.pid) == pids.end()) return false;
        int status = 0;
        pid_t r = 0;
        do {
          r = ::waitpid(child.pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        return r != 0;  // reaped, or no child of ours any more
      };
      std::erase_if(children, reaped);
      if (!watchers_left())
        for (const Child& child : children)
          if (child.role == Role::Watched && std::ranges::find(pids, child.pid) == pids.end())
            pids.push_back(child.pid);
      std::erase_if(children, reaped);
    }
  }

  // Whether a watcher among the children is still to be reaped.
  bool watchers_left() const {
    return std::ranges::any_of(children,
                               [](const Child& child) { return child.role == Role::Watcher; });
  }

  void wake_up() const {
    if (wake.get() >= 0) eventfd_write(wake.get(), 1);
  }

  void adopt(Child taken);
};

ChildReaper::ChildReaper() : state_(std::make_unique<State>()) {}

ChildReaper::~ChildReaper() {
  std::thread thread;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    thread = std::move(state_->thread);
  }
  state_->wake_up();
  if (thread.joinable()) thread.join();
}

void ChildReaper::adopt(ChildProcess child) {
  child.stdin_.reset();
  child.stdout_.reset();
  child.stderr_.reset();
  if (child.pid_ <= 0) return;
  state_->adopt({std::exchange(child.pid_, -1), std::move(child.pidfd_), std::nullopt});
}

void ChildReaper::adopt(pid_t pid, std::optional<std::chrono::nanoseconds> kill_after, Role role) {
  if (pid <= 0) return;
  std::optional<std::chrono::steady_clock::time_point> kill_at;
  if (kill_after)
    kill_at = std::chrono::steady_clock::now() +
              std::chrono::ceil<std::chrono::steady_clock::duration>(*kill_after);
  state_->adopt({pid, UniqueFd(open_pidfd(pid)), kill_at, role});
}

void ChildReaper::State::adopt(Child taken) {
  // The thread that stopped waiting has ended, or is about to.
  std::thread ended;
  {
    std::lock_guard lock(mutex);
    children.push_back(std::move(taken));
    if (!watching && !stopping) {
      ended = std::move(thread);
      try {
        thread = std::thread([this] { run(); });
        watching = true;
      } catch (const std::system_error&) {
      }
    }
  }
  wake_up();
  if (ended.joinable()) ended.join();
}

std::size_t ChildReaper::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->children.size();
}

ChildReaper& child_reaper() {
  static ChildReaper reaper;
  return reaper;
}

namespace {

// Adds each child listed in /proc/self/task/<tid>/children to `out`, once.
// Plain system calls: the end reads a list, where a stream took some ten
// microseconds more.
void add_children_of_thread(const char* tid, std::vector<pid_t>& out) {
  char path[sizeof(dirent::d_name) + 32];
  std::snprintf(path, sizeof path, "/proc/self/task/%s/children", tid);
  const UniqueFd list(::open(path, O_RDONLY | O_CLOEXEC));
  if (list.get() < 0) return;
  const auto add = [&out](pid_t child) {
    if (child > 0 && std::ranges::find(out, child) == out.end()) out.push_back(child);
  };
  // Numbers each followed by a space, one possibly cut between two reads.
  char text[512];
  pid_t child = 0;
  for (ssize_t n; (n = ::read(list.get(), text, sizeof text)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) {
      if (text[i] >= '0' && text[i] <= '9') {
        child = child * 10 + (text[i] - '0');
        continue;
      }
      add(child);
      child = 0;
    }
  }
  add(child);
}

}  // namespace

std::vector<pid_t> children_of_thread(pid_t tid) {
  std::vector<pid_t> children;
  add_children_of_thread(std::to_string(tid).c_str(), children);
  return children;
}

std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return children;
  while (const dirent* task = ::readdir(tasks))
    if (task->d_name[0] != '.') add_children_of_thread(task->d_name, children);
  ::closedir(tasks);
  return children;
}

std::size_t adopt_children_of_the_image_before(
    const std::function<ChildAdoption(pid_t)>& adoption) {
  const std::vector<pid_t> children = children_of_this_process();
  std::vector<ChildAdoption> how;
  for (pid_t child : children) how.push_back(adoption ? adoption(child) : ChildAdoption{});
  const bool watched = std::ranges::any_of(how, &ChildAdoption::watcher);
  for (std::size_t i = 0; i < children.size(); ++i)
    child_reaper().adopt(children[i], how[i].kill_after,
                         how[i].watcher ? ChildReaper::Role::Watcher
                         : watched      ? ChildReaper::Role::Watched
                                        : ChildReaper::Role::Alone);
  return children.size();
}

std::expected<ChildRun, std::error_code> run_child(const ChildOptions& options,
                                                   std::chrono::nanoseconds timeout,
                                                   std::size_t max_output) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto started = ChildProcess::start(options);
  if (!started) return std::unexpected(started.error());
  ChildProcess child = std::move(*started);
  child.take_stdin().reset();
  UniqueFd streams[2] = {child.take_stdout(), child.take_stderr()};
  ChildRun run;
  std::string* texts[2] = {&run.out, &run.err};

  // Polls the open streams (and the child's end when `with_exit`); reads
  // what is ready. False when nothing was.
  auto pump = [&](int wait_ms, bool with_exit) {
    pollfd fds[3];
    int which[3];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].get() < 0) continue;
      fds[count] = pollfd{streams[i].get(), POLLIN, 0};
      which[count++] = i;
    }
    if (with_exit && child.exit_fd() >= 0) {
      fds[count] = pollfd{child.exit_fd(), POLLIN, 0};
      which[count++] = -1;
    }
    if (count == 0) {
      if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      return false;
    }
    if (::poll(fds, count, wait_ms) <= 0) return false;
    bool read_any = false;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0 || which[i] < 0) continue;
      UniqueFd& stream = streams[which[i]];
      char buffer[4096];
      const ssize_t n = ::read(stream.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      read_any = true;
      if (n <= 0) {
        stream.reset();
        continue;
      }
      std::string& text = *texts[which[i]];
      text.append(buffer, std::min(static_cast<std::size_t>(n), max_output - text.size()));
    }
    return read_any;
  };

  while (true) {
    auto ended = child.try_wait();
    if (!ended || *ended) {
      // What the child wrote before it ended is still in the pipes; a
      // descendant holding them open is not waited for.
      while (pump(0, false)) {
      }
      if (ended) run.exit = **ended;
      return run;
    }
    const int left = poll_millis(deadline);
    if (left <= 0) break;
    // Without a process descriptor the end is noticed at the next slice.
    pump(child.exit_fd() >= 0 ? left : std::min(left, kWaitSliceMs), true);
  }
  child.kill();
  run.exit = child.wait();
  run.timed_out = true;
  return run;
}

}  // namespace tavrin
