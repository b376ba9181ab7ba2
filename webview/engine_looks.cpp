#include "webview/engine_looks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "base/child_process.hpp"
#include "base/fs.hpp"

namespace tavrin::webview {

namespace {

using EndClock = std::chrono::steady_clock;

// Their names as /proc/<pid>/comm gives them, cut to 15 bytes.
constexpr std::string_view kEngineWebProcess = "WebKitWebProces";
constexpr std::string_view kEngineNetworkProcess = "WebKitNetworkPr";

// The calls an event loop waits in (GLib's polls, the engine's own epoll).
bool engine_loop_call(long call) {
  for (const long loop_call : {
#ifdef SYS_poll
           long(SYS_poll),
#endif
#ifdef SYS_epoll_wait
           long(SYS_epoll_wait),
#endif
#ifdef SYS_epoll_pwait2
           long(SYS_epoll_pwait2),
#endif
           long(SYS_ppoll), long(SYS_epoll_pwait)})
    if (call == loop_call) return true;
  return false;
}

// Reads the start of /proc/<pid>/task/<pid>/<file> into `text`; its length,
// 0 if none (gone, or not ours to read).
template <std::size_t N>
std::size_t engine_task_read(pid_t pid, const char* file, char (&text)[N]) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/%s", int(pid), int(pid), file);
  const UniqueFd in(::open(path, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return 0;
  const ssize_t n = ::read(in.get(), text, N);
  return n > 0 ? std::size_t(n) : 0;
}

// Whether `fd` is one of the engine's connections to this process: a
// socket of sequenced packets (the engine's own kind) of a pair, whose peer
// has no name.
bool engine_connection(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &size) != 0 || value != AF_UNIX) return false;
  size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) != 0 || value != SOCK_SEQPACKET)
    return false;
  sockaddr_storage peer{};
  socklen_t peer_size = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 &&
         peer_size <= sizeof(sa_family_t);
}

// One process the end watches until it is gone.
struct Watched {
  pid_t pid = 0;
  // Held before its name is read: the engine reaps its own children, and a
  // process ID reaped meanwhile may name another process by then. Where the
  // system gives no descriptor, its process ID and start name it.
  UniqueFd held;
  EngineProcess kind = EngineProcess::None;
  std::uint64_t started = 0;  // where held by none and not this process's child
  // Of the network process: its reads and writes counted at the last look,
  // and when that count last moved.
  std::optional<std::uint64_t> io{};
  EndClock::time_point io_moved_at{};
};

// Whether the descriptor says that the process has ended (and so may be
// reaped, its process ID free).
bool held_one_ended(const Watched& w) {
  pollfd ended{w.held.get(), POLLIN, 0};
  return w.held.get() >= 0 && ::poll(&ended, 1, 0) > 0;
}

// Whether the kill went. By its descriptor; where the system refuses that
// (EPERM, ENOSYS), by its process ID, which stays its own until it is
// reaped: it is this process's child, held (its parent reaps nothing while a
// watcher of it runs), or not ended yet, as its descriptor says.
bool kill_engine_process(const Watched& w) {
#ifdef SYS_pidfd_send_signal
  if (w.held.get() >= 0) {
    if (::syscall(SYS_pidfd_send_signal, w.held.get(), SIGKILL, nullptr, 0) == 0) return true;
    if (errno == ESRCH || held_one_ended(w)) return false;
  }
#endif
  if (::kill(w.pid, SIGKILL) == 0) return true;
  if (errno == ESRCH) return false;  // reaped: gone
  // Nothing else can end it: said, not left unseen.
  char line[96];
  const int n = std::snprintf(line, sizeof line, "%s: process %d could not be killed: %s\n",
                              kEndImageName, int(w.pid), std::strerror(errno));
  if (n > 0) (void)!::write(STDERR_FILENO, line, std::size_t(n));
  return false;
}

// Until one of `watched` ends (its held descriptor says so at once), or a
// look's interval passed.
void wait_for_a_look(const std::vector<Watched>& watched) {
  pollfd fds[16];
  nfds_t count = 0;
  for (const Watched& w : watched)
    if (w.held.get() >= 0 && count < std::size(fds)) fds[count++] = pollfd{w.held.get(), POLLIN, 0};
  if (count == watched.size()) {
    ::poll(fds, count, int(kEngineLookEvery.count()));
    return;
  }
  std::this_thread::sleep_for(kEngineLookEvery);
}

// From the stat file's fields past the name (the state first): field `n`,
// a number followed by a space; nullopt where there is none.
std::optional<std::uint64_t> stat_field(std::string_view fields, int n) {
  std::size_t at = 0;
  for (int field = 0; field < n; ++field) {
    at = fields.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  std::uint64_t value = 0;
  const char* end = fields.data() + fields.size();
  const auto [ptr, ec] = std::from_chars(fields.data() + at, end, value);
  if (ec != std::errc() || ptr >= end || *ptr != ' ') return std::nullopt;
  return value;
}

// Whether the thread is in its exit (the kernel's PF_EXITING among its
// flags, six fields on). Nothing of it runs any more, and a kill would do
// nothing: what is left is the kernel giving back its memory, which its
// adopter's wait can see through.
bool in_its_exit(std::string_view fields) {
  constexpr std::uint64_t kExiting = 0x4;
  const std::optional<std::uint64_t> flags = stat_field(fields, 6);
  return flags && (*flags & kExiting) != 0;
}

// Its start, nineteen fields on.
std::uint64_t started_at(std::string_view fields) {
  return stat_field(fields, 19).value_or(0);
}

}  // namespace

EngineThreadAt engine_thread_at(std::string_view syscall_text, char state) {
  // "running", or the number of the call it is blocked in (-1: in none,
  // such as a page fault's wait), then its arguments.
  if (syscall_text.starts_with("running")) return EngineThreadAt::Running;
  long call = 0;
  if (!syscall_text.empty() &&
      std::from_chars(syscall_text.data(), syscall_text.data() + syscall_text.size(), call).ec ==
          std::errc())
    return engine_loop_call(call) ? EngineThreadAt::ItsLoopsWait : EngineThreadAt::BlockedElsewhere;
  // Sleeping, or in an uninterruptible wait (a disk's); anything else runs.
  return state == 'S' || state == 'D' ? EngineThreadAt::Blocked : EngineThreadAt::Running;
}

EngineLook engine_look_of(std::string_view stat_text, std::string_view syscall_text) {
  EngineLook look;
  // "<pid> (<name>) <state> ...": the name may hold any byte, ")" too.
  const std::size_t open = stat_text.find('(');
  const std::size_t close = stat_text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 2 >= stat_text.size()) {
    look.gone = true;
    return look;
  }
  const std::string_view name = stat_text.substr(open + 1, close - open - 1);
  look.kind = name == kEngineWebProcess       ? EngineProcess::Web
              : name == kEngineNetworkProcess ? EngineProcess::Network
                                              : EngineProcess::None;
  const char state = stat_text[close + 2];
  look.gone = state == 'Z' || state == 'X' || in_its_exit(stat_text.substr(close + 2));
  look.stopped = state == 'T' || state == 't';
  look.started = started_at(stat_text.substr(close + 2));
  if (look.kind == EngineProcess::Web && !look.gone && !look.stopped)
    look.at = engine_thread_at(syscall_text, state);
  return look;
}

EngineLook engine_look(pid_t pid) {
  char stat[512];
  const std::string_view stat_text(stat, engine_task_read(pid, "stat", stat));
  EngineLook look = engine_look_of(stat_text, {});
  // Where its main thread stands matters of a web process alone.
  if (look.kind == EngineProcess::Web && !look.gone && !look.stopped) {
    char syscall[128];
    const std::size_t size = engine_task_read(pid, "syscall", syscall);
    look = engine_look_of(stat_text, std::string_view(syscall, size));
  }
  return look;
}

bool is_restart_watcher(pid_t pid) {
  // Its name as /proc gives it first: a look at each child costs the end
  // one read.
  const std::optional<ProcessStat> stat = process_stat(pid);
  if (!stat || stat->name != std::string_view(kEndImageName).substr(0, 15)) return false;
  pid_t parent = 0;
  const std::string_view after(stat->after);
  const std::size_t space = after.find(' ');
  if (space == std::string_view::npos ||
      std::from_chars(after.data() + space + 1, after.data() + after.size(), parent).ec !=
          std::errc() ||
      parent != ::getpid())
    return false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", int(pid));
  const UniqueFd in(::open(path, O_RDONLY | O_CLOEXEC));
  char args[64];
  const ssize_t n = in.get() < 0 ? -1 : ::read(in.get(), args, sizeof args);
  constexpr std::string_view kWatcherArgs("tavrin-desktop-end\0restart\0", 27);
  static_assert(kWatcherArgs.starts_with(kEndImageName));
  return n >= ssize_t(kWatcherArgs.size()) &&
         std::string_view(args, kWatcherArgs.size()) == kWatcherArgs;
}

EngineVerdict engine_verdict(const EngineLook& now, std::chrono::nanoseconds since,
                             std::optional<std::chrono::nanoseconds> web_gone, bool stuck,
                             std::chrono::nanoseconds still_for) {
  if (now.gone || now.kind == EngineProcess::None) return EngineVerdict::Left;
  if (now.stopped) return EngineVerdict::Killed;
  // Nothing of it runs but its wait for the exec: past the bound, it is
  // held up, and goes as a web process would.
  if (now.kind == EngineProcess::Holder)
    return since >= kEngineEndBound ? EngineVerdict::Killed : EngineVerdict::LookAgain;
  // It writes what the pages stored, and more while a web process sends it
  // more: its time counts once none is left, and lasts while it still reads
  // or writes what they stored.
  if (now.kind == EngineProcess::Network)
    return web_gone &&
                   (*web_gone >= kEngineNetworkWritingAtMost ||
                    (*web_gone >= kEngineNetworkAfterWeb && still_for >= kEngineNetworkStillFor))
               ? EngineVerdict::Killed
               : EngineVerdict::LookAgain;
  if (since >= kEngineEndBound) return EngineVerdict::Killed;
  // Idle in its loop's wait, it hears its connection's end there. Anywhere
  // else (on a core, blocked in a call that returns or never does, or where
  // cannot be told) once a page was found stuck, it may be that page's.
  if (stuck && since >= kEngineLookAtMostOnceStuck && now.at != EngineThreadAt::ItsLoopsWait)
    return EngineVerdict::Killed;
  return EngineVerdict::LookAgain;
}

std::optional<std::uint64_t> engine_io_count(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/io", int(pid));
  const UniqueFd in(::open(path, O_RDONLY | O_CLOEXEC));
  char text[512];
  const ssize_t n = in.get() < 0 ? -1 : ::read(in.get(), text, sizeof text);
  if (n <= 0) return std::nullopt;
  // "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: ...": the first four.
  std::string_view rest(text, std::size_t(n));
  std::uint64_t sum = 0;
  for (int line = 0; line < 4; ++line) {
    const std::size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 2);
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc()) return std::nullopt;
    sum += value;
    rest.remove_prefix(std::size_t(ptr - rest.data()));
  }
  return sum;
}

bool engine_waits_on_a_disk(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/task", int(pid));
  DIR* tasks = ::opendir(path);
  if (!tasks) return false;
  bool waits = false;
  while (const dirent* task = ::readdir(tasks)) {
    pid_t tid = 0;
    const std::string_view name(task->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), tid).ec != std::errc()) continue;
    char stat[512];
    char file[64];
    std::snprintf(file, sizeof file, "/proc/%d/task/%d/stat", int(pid), int(tid));
    const UniqueFd in(::open(file, O_RDONLY | O_CLOEXEC));
    const ssize_t n = in.get() < 0 ? -1 : ::read(in.get(), stat, sizeof stat);
    const std::string_view text(stat, n > 0 ? std::size_t(n) : 0);
    const std::size_t close = text.rfind(')');
    if (close != std::string_view::npos && close + 2 < text.size() && text[close + 2] == 'D') {
      waits = true;
      break;
    }
  }
  ::closedir(tasks);
  return waits;
}

std::size_t close_engine_connections() {
  std::size_t closed = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return closed;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    int fd = -1;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd < 3 ||
        fd == own || !engine_connection(fd))
      continue;
    // Not closed: the number stays the engine's descriptor, which another
    // thread may still name; the process hears the end all the same.
    if (::shutdown(fd, SHUT_RDWR) == 0) ++closed;
  }
  ::closedir(fds);
  return closed;
}

namespace {

// Looks at each of `watched` until it is gone, killing each its verdict
// says to; how many were killed.
std::size_t end_watched(std::vector<Watched> watched, bool stuck, EndClock::time_point began) {
  if (watched.empty()) return 0;
  std::size_t killed = 0;
  std::optional<EndClock::time_point> web_gone;
  for (;;) {
    const auto now = EndClock::now();
    std::erase_if(watched, [&](Watched& w) {
      // Its descriptor tells its exit for sure: its process ID may name
      // another process once its parent reaped it.
      if (held_one_ended(w)) return true;
      EngineLook look = engine_look(w.pid);
      // Named by its process ID alone, which now names another.
      if (w.started != 0 && look.started != w.started) return true;
      if (w.kind == EngineProcess::Holder) look.kind = EngineProcess::Holder;
      auto still_for = std::chrono::nanoseconds::max();
      if (web_gone && look.kind == EngineProcess::Network) {
        const std::optional<std::uint64_t> io = engine_io_count(w.pid);
        if (io && w.io && *io != *w.io) w.io_moved_at = now;
        w.io = io;
        if (io) still_for = now - std::max(w.io_moved_at, *web_gone);
        // A write the disk holds up (a sync's wait, a throttled write)
        // moves no count: a thread of it waiting on the disk writes too.
        if (still_for >= kEngineNetworkStillFor && now - *web_gone >= kEngineNetworkAfterWeb &&
            engine_waits_on_a_disk(w.pid)) {
          w.io_moved_at = now;
          still_for = std::chrono::nanoseconds::zero();
        }
      }
      const EngineVerdict verdict = engine_verdict(
          look, now - began, web_gone ? std::optional(now - *web_gone) : std::nullopt, stuck,
          still_for);
      if (verdict == EngineVerdict::Killed && kill_engine_process(w)) ++killed;
      return verdict != EngineVerdict::LookAgain;
    });
    if (watched.empty()) return killed;
    if (!web_gone && std::none_of(watched.begin(), watched.end(),
                                  [](const Watched& w) { return w.kind == EngineProcess::Web; }))
      web_gone = EndClock::now();
    wait_for_a_look(watched);
  }
}

// `pid`, held by `fd` (-1: none, where the system has none; then named by
// `started` too, where given), watched where it is a process of the engine
// still there.
void watch_if_engine(std::vector<Watched>& watched, pid_t pid, int fd, std::uint64_t started = 0) {
  Watched w{pid, UniqueFd(fd)};
  const EngineLook look = engine_look(pid);
  if (look.gone || look.kind == EngineProcess::None) return;
  if (w.held.get() < 0 && started != 0) {
    if (look.started != started) return;  // another process by now
    w.started = started;
  }
  w.kind = look.kind;
  watched.push_back(std::move(w));
}

// A descriptor that holds this process's child `pid`: -1 where the system
// gives none (refused, or without the call), nullopt where the child is gone.
std::optional<int> hold_child(pid_t pid) {
  const int fd = open_pidfd(pid);
  if (fd < 0 && errno == ESRCH) return std::nullopt;
  return fd;
}

}  // namespace

std::size_t end_engine_processes_among(const std::vector<pid_t>& children, bool stuck,
                                       EndClock::time_point began, pid_t holder) {
  std::vector<Watched> watched;
  std::vector<Watched> own;
  for (pid_t pid : children) {
    if (pid == holder) continue;
    const std::optional<int> fd = hold_child(pid);
    if (!fd) continue;
    if (is_restart_watcher(pid))
      own.push_back(Watched{pid, UniqueFd(*fd), EngineProcess::Holder});
    else
      watch_if_engine(watched, pid, *fd);
  }
  // Each hears its end now, not as this process exits: a healthy one is
  // gone while the end still watches.
  if (!watched.empty()) (void)close_engine_connections();
  if (holder > 0)
    if (const std::optional<int> fd = hold_child(holder))
      own.push_back(Watched{holder, UniqueFd(*fd), EngineProcess::Holder});
  for (Watched& w : own) watched.push_back(std::move(w));
  return end_watched(std::move(watched), stuck, began);
}

std::size_t end_engine_processes_named(const std::vector<NamedProcess>& named, bool stuck,
                                       EndClock::time_point began) {
  std::vector<Watched> watched;
  for (const NamedProcess& p : named) watch_if_engine(watched, p.pid, p.fd, p.started);
  return end_watched(std::move(watched), stuck, began);
}

namespace {

// Whether `word` is a number, whole, into `out`.
template <typename T>
bool whole_number(std::string_view word, T& out) {
  const char* end = word.data() + word.size();
  const auto [ptr, ec] = std::from_chars(word.data(), end, out);
  return !word.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

bool send_restart_orders(int socket, const RestartOrders& orders) {
  if (orders.named.size() > kRestartOrdersAtMost) return false;
  const bool all_held =
      std::ranges::all_of(orders.named, [](const NamedProcess& p) { return p.fd >= 0; });
  std::string text = (all_held ? "v1 " : "v2 ") +
                     std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        orders.exec_at.time_since_epoch())
                                        .count()) +
                     (orders.stuck ? " 1" : " 0");
  std::vector<int> fds;
  for (const NamedProcess& p : orders.named) {
    text += " " + std::to_string(p.pid);
    if (p.fd >= 0)
      fds.push_back(p.fd);
    else
      text += "@" + std::to_string(p.started);
  }
  iovec part{text.data(), text.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kRestartOrdersAtMost)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (!fds.empty()) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t sent = -1;
  do {
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == ssize_t(text.size());
}

std::optional<RestartOrders> receive_restart_orders(int socket) {
  char text[2048];
  iovec part{text, sizeof text};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kRestartOrdersAtMost)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = -1;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  std::vector<int> fds;
  for (cmsghdr* h = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; h; h = CMSG_NXTHDR(&message, h))
    if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const std::size_t at = fds.size();
      fds.resize(at + count);
      std::memcpy(fds.data() + at, CMSG_DATA(h), sizeof(int) * count);
    }
  // What is not named in the text is closed: nothing of it is watched.
  const auto unused = [&](std::size_t from) {
    for (std::size_t i = from; i < fds.size(); ++i) ::close(fds[i]);
  };
  std::string_view rest(text, got > 0 ? std::size_t(got) : 0);
  const auto next = [&](auto& out) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return !word.empty() &&
           std::from_chars(word.data(), word.data() + word.size(), out).ec == std::errc();
  };
  std::int64_t exec_ns = 0;
  int stuck = 0;
  std::string_view version;
  const bool whole = got > 0 && (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
  if (whole) {
    version = rest.substr(0, rest.find(' '));
    rest.remove_prefix(std::min(rest.size(), version.size() + 1));
  }
  if (!whole || (version != "v1" && version != "v2") || !next(exec_ns) || !next(stuck)) {
    unused(0);
    return std::nullopt;
  }
  RestartOrders orders;
  orders.exec_at = EndClock::time_point(std::chrono::nanoseconds(exec_ns));
  orders.stuck = stuck != 0;
  std::size_t taken = 0;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    // "<pid>" takes the next descriptor; "<pid>@<start>" (v2) none.
    const std::size_t at = version == "v2" ? word.find('@') : std::string_view::npos;
    NamedProcess p;
    if (!whole_number(word.substr(0, at), p.pid) || p.pid <= 0) break;
    if (at != std::string_view::npos) {
      if (!whole_number(word.substr(at + 1), p.started) || p.started == 0) break;
    } else if (taken < fds.size()) {
      p.fd = fds[taken++];
    } else {
      break;
    }
    orders.named.push_back(p);
  }
  unused(taken);
  return orders;
}

std::size_t kill_stopped_engine_processes_among(const std::vector<pid_t>& children) {
  std::size_t killed = 0;
  for (pid_t pid : children) {
    const std::optional<int> fd = hold_child(pid);
    if (!fd) continue;
    const Watched w{pid, UniqueFd(*fd)};
    const EngineLook look = engine_look(pid);
    if (look.kind == EngineProcess::None || look.gone || !look.stopped) continue;
    if (kill_engine_process(w)) ++killed;
  }
  return killed;
}

}  // namespace tavrin::webview
