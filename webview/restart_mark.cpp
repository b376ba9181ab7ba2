#include "webview/restart_mark.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>

namespace tavrin::webview {
namespace {

// "restarting <bus id> <written> <until>\n", the times in milliseconds
// since boot: a mark of another form (an older app's, one that names no
// bus) is not believed.
constexpr std::string_view kMarkWord = "restarting ";
// A bus's id: 32 hex digits.
constexpr std::size_t kBusIdDigits = 32;
// What a reader reads at most: a mark is shorter.
constexpr std::size_t kMarkBytes = 128;
// A writer's clock may run a little ahead of the reader's reading.
constexpr long long kClockSlackMs = 1000;

// Milliseconds since boot, suspended time included: one clock for every
// process, whatever the wall clock does meanwhile.
long long boot_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `fd` is a regular file of this user's.
bool own_regular_file(int fd, struct stat* out = nullptr) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if (out) *out = st;
  return true;
}

bool is_bus_id(std::string_view text) {
  return text.size() == kBusIdDigits && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit((unsigned char)c);
         });
}

struct MarkText {
  std::string_view bus_id;
  long long written = 0, until = 0;
};

// Takes `word` off the front of `text`, where it stands there.
bool take(std::string_view& text, std::string_view word) {
  if (!text.starts_with(word)) return false;
  text.remove_prefix(word.size());
  return true;
}

// Takes a number of digits alone (no sign) off the front of `text`.
bool take_number(std::string_view& text, long long& out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [after, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc()) return false;
  text.remove_prefix(std::size_t(after - text.data()));
  return true;
}

// What a mark's text says, where it is one.
std::optional<MarkText> parse_mark(std::string_view text) {
  MarkText mark;
  if (!take(text, kMarkWord) || text.size() < kBusIdDigits) return std::nullopt;
  mark.bus_id = text.substr(0, kBusIdDigits);
  text.remove_prefix(kBusIdDigits);
  if (!is_bus_id(mark.bus_id) || !take(text, " ") || !take_number(text, mark.written) ||
      !take(text, " ") || !take_number(text, mark.until) || text != "\n")
    return std::nullopt;
  return mark;
}

// The descriptors `text` names ("3,4", or this version's form): each an
// open regular file of this user's, made close-on-exec here. What names no
// descriptor (the form's version and its exec's moment) is skipped.
std::vector<int> marks_in(std::string_view rest) {
  std::vector<int> fds;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view one = rest.substr(0, comma);
    int fd = -1;
    const auto [end, ec] = std::from_chars(one.data(), one.data() + one.size(), fd);
    // Standard streams are never a mark, whatever the variable says.
    if (ec == std::errc() && end == one.data() + one.size() && fd > 2 && own_regular_file(fd) &&
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0)
      fds.push_back(fd);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return fds;
}

// The form's version, and the fields that say when its exec came and which
// connection crosses it.
constexpr std::string_view kRestartFormVersion = "v2";
constexpr std::string_view kRestartFormExec = "exec=";
constexpr std::string_view kRestartFormOwner = "owner=";

// A whole decimal number of `text`, digits alone.
template <class N>
std::optional<N> whole_number(std::string_view text) {
  N n{};
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A D-Bus address's value, its %-escapes undone; nothing where one is cut.
std::optional<std::string> dbus_unescaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    unsigned byte = 0;
    if (i + 2 >= value.size()) return std::nullopt;
    const auto [end, ec] = std::from_chars(value.data() + i + 1, value.data() + i + 3, byte, 16);
    if (ec != std::errc() || end != value.data() + i + 3) return std::nullopt;
    out += char(byte);
    i += 2;
  }
  return out;
}

std::string dbus_escaped(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*') {
      out += c;
      continue;
    }
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
  return out;
}

// The value of `key` in one address entry's "key=value,key=value".
std::optional<std::string> dbus_value(std::string_view entry, std::string_view key) {
  while (!entry.empty()) {
    const std::size_t comma = entry.find(',');
    const std::string_view pair = entry.substr(0, comma);
    if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=')
      return dbus_unescaped(pair.substr(key.size() + 1));
    entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
  }
  return std::nullopt;
}

// Whether the peer `peer` (of `size` bytes) is the bus the entry names.
bool peer_is(const sockaddr_storage& peer, socklen_t size, std::string_view entry) {
  if (peer.ss_family == AF_UNIX && entry.starts_with("unix:")) {
    const auto& un = reinterpret_cast<const sockaddr_un&>(peer);
    const std::size_t length = size - offsetof(sockaddr_un, sun_path);
    if (size <= offsetof(sockaddr_un, sun_path) || length == 0) return false;
    entry.remove_prefix(5);
    if (un.sun_path[0] == '\0') {
      const auto abstract = dbus_value(entry, "abstract");
      return abstract && *abstract == std::string_view(un.sun_path + 1, length - 1);
    }
    const auto path = dbus_value(entry, "path");
    if (!path) return false;
    const std::string named(un.sun_path, strnlen(un.sun_path, length));
    if (named == *path) return true;
    // The same socket file by another road (a link in a folder's path).
    struct stat a {
    }, b{};
    return ::stat(named.c_str(), &a) == 0 && ::stat(path->c_str(), &b) == 0 &&
           S_ISSOCK(a.st_mode) && same_file(a, b);
  }
  if ((peer.ss_family == AF_INET || peer.ss_family == AF_INET6) && entry.starts_with("tcp:")) {
    entry.remove_prefix(4);
    const auto host = dbus_value(entry, "host");
    const auto port_text = dbus_value(entry, "port");
    const auto port = port_text ? whole_number<std::uint16_t>(*port_text) : std::nullopt;
    if (!host || !port) return false;
    if (peer.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
      in_addr named{};
      return ::inet_pton(AF_INET, host->c_str(), &named) == 1 &&
             named.s_addr == in.sin_addr.s_addr && ntohs(in.sin_port) == *port;
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    in6_addr named{};
    return ::inet_pton(AF_INET6, host->c_str(), &named) == 1 &&
           std::memcmp(&named, &in6.sin6_addr, sizeof named) == 0 && ntohs(in6.sin6_port) == *port;
  }
  return false;
}

}  // namespace

std::filesystem::path restart_mark_path(const std::filesystem::path& folder,
                                        std::string_view bus_name) {
  return folder / (std::string(bus_name) + ".restarting");
}

std::vector<std::filesystem::path> restart_mark_paths(const std::filesystem::path& runtime_dir,
                                                      const std::filesystem::path& fallback_dir,
                                                      std::string_view bus_name) {
  std::vector<std::filesystem::path> paths{restart_mark_path(runtime_dir, bus_name)};
  const std::filesystem::path fallback = restart_mark_path(fallback_dir, bus_name);
  if (fallback != paths.front()) paths.push_back(fallback);
  return paths;
}

Result<RestartMark> RestartMark::write(const std::filesystem::path& file, std::string_view bus_id,
                                       std::chrono::milliseconds bound) {
  if (!is_bus_id(bus_id))
    return std::unexpected(Error("cannot write " + file.string() + ": no bus id to name in it"));
  const long long now = boot_ms();
  const std::string text = std::string(kMarkWord) + std::string(bus_id) + " " +
                           std::to_string(now) + " " + std::to_string(now + bound.count()) + "\n";
  const std::string temp = file.string() + "." + std::to_string(::getpid());
  const auto failed = [&](const std::string& what, int error) {
    ::unlink(temp.c_str());
    return std::unexpected(Error("cannot write " + what + ": " + std::strerror(error)));
  };
  ::unlink(temp.c_str());  // one a process of this number left
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return failed(temp, errno);
  if (::write(fd.get(), text.data(), text.size()) != ssize_t(text.size()))
    return failed(temp, errno ? errno : EIO);
  // Held before the file has its name: no reader sees it unlocked.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return failed(temp, errno);
  if (::rename(temp.c_str(), file.c_str()) != 0) return failed(file.string(), errno);
  return RestartMark(file, std::move(fd));
}

std::optional<RestartMark> RestartMark::adopt(const std::filesystem::path& file, int fd) {
  struct stat held {
  }, named{};
  if (!own_regular_file(fd, &held) || ::lstat(file.c_str(), &named) != 0 || !same_file(held, named))
    return std::nullopt;
  return RestartMark(file, UniqueFd(fd));
}

void RestartMark::remove() {
  if (fd_.get() < 0) return;
  struct stat held {
  }, named{};
  // Only while the name still stands for this mark: another's replaced it.
  if (::fstat(fd_.get(), &held) == 0 && ::lstat(file_.c_str(), &named) == 0 &&
      same_file(held, named))
    ::unlink(file_.c_str());
  fd_.reset();
}

namespace {

// The mark at `file` for the bus whose id is `bus_id` whose lock a process
// holds, its bound passed or not.
std::optional<MarkText> held_mark(const std::filesystem::path& file, std::string_view bus_id) {
  // Nothing but a regular file is opened: not a FIFO, a device, or a link
  // (to standard input, say), whose open or read could block or read what
  // the user types.
  struct stat named {};
  if (::lstat(file.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return std::nullopt;
  const UniqueFd fd(
      ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (fd.get() < 0 || !own_regular_file(fd.get(), &opened) || !same_file(named, opened) ||
      opened.st_size > off_t(kMarkBytes))
    return std::nullopt;
  char text[kMarkBytes];
  const ssize_t n = ::read(fd.get(), text, sizeof text);
  if (n <= 0) return std::nullopt;
  const auto mark = parse_mark(std::string_view(text, std::size_t(n)));
  // Another bus's (another session's) restart is none of this one's.
  if (!mark || mark->bus_id != bus_id) return std::nullopt;
  if (mark->written > boot_ms() + kClockSlackMs ||
      mark->until - mark->written > kRestartMarkBound.count())
    return std::nullopt;
  // Live while its writer holds the lock: a shared one taken here means no
  // process does (and goes with the descriptor).
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return std::nullopt;
  return mark;
}

}  // namespace

std::optional<std::chrono::milliseconds> restart_mark_left(const std::filesystem::path& file,
                                                           std::string_view bus_id) {
  const auto mark = held_mark(file, bus_id);
  if (!mark) return std::nullopt;
  const long long now = boot_ms();
  if (now >= mark->until) return std::nullopt;
  return std::chrono::milliseconds(mark->until - now);
}

bool restart_mark_overdue(const std::filesystem::path& file, std::string_view bus_id) {
  const auto mark = held_mark(file, bus_id);
  return mark && boot_ms() >= mark->until;
}

bool remove_overdue_restart_mark(const std::filesystem::path& file, std::string_view bus_id) {
  struct stat judged {
  }, named{};
  if (::lstat(file.c_str(), &judged) != 0 || !restart_mark_overdue(file, bus_id)) return false;
  // Only the file judged: a restart begun meanwhile writes a new one.
  return ::lstat(file.c_str(), &named) == 0 && same_file(judged, named) &&
         ::unlink(file.c_str()) == 0;
}

std::vector<int> inherited_restart_marks(const char* variable) {
  const char* text = std::getenv(variable);
  return text ? marks_in(text) : std::vector<int>();
}

std::string restart_marks_text(const std::vector<RestartMark>& marks, std::string_view owner) {
  std::string text;
  if (!owner.empty()) text = std::string(kRestartFormOwner) + std::string(owner);
  for (const RestartMark& mark : marks) {
    if (!text.empty()) text += ',';
    text += std::to_string(mark.fd());
  }
  return text;
}

std::string restart_form_text(std::chrono::steady_clock::time_point exec_at,
                              std::string_view marks_text) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(exec_at.time_since_epoch()).count();
  std::string text = std::string(kRestartFormVersion) + "," + std::string(kRestartFormExec) +
                     std::to_string(std::max<long long>(ms, 0));
  if (!marks_text.empty()) text += "," + std::string(marks_text);
  return text;
}

namespace {

// The restart's name and form: the exec's moment and the connection's
// unique name where a form of this version gives them, and its marks.
PassedRestart read_restart_form(const char* name, std::string_view form) {
  PassedRestart passed;
  passed.name = name;
  const bool versioned =
      form == kRestartFormVersion || form.starts_with(std::string(kRestartFormVersion) + ",");
  for (std::string_view left = form; versioned && !left.empty();) {
    const std::size_t comma = left.find(',');
    const std::string_view one = left.substr(0, comma);
    if (one.starts_with(kRestartFormExec))
      if (const auto ms = whole_number<long long>(one.substr(kRestartFormExec.size()))) {
        const std::chrono::steady_clock::time_point at{std::chrono::milliseconds(*ms)};
        // Never later than now: the same clock ran on across the exec.
        if (at <= std::chrono::steady_clock::now()) passed.exec_at = at;
      }
    if (one.starts_with(kRestartFormOwner)) passed.owner = one.substr(kRestartFormOwner.size());
    left = comma == std::string_view::npos ? std::string_view() : left.substr(comma + 1);
  }
  passed.marks = marks_in(form);
  return passed;
}

}  // namespace

std::optional<PassedRestart> passed_restart(const char* name, const char* bus, const char* form,
                                            std::string_view bus_address) {
  if (!name || !bus || !form) return std::nullopt;
  // A descriptor's number alone: standard streams are never the bus's.
  const std::optional<int> fd = whole_number<int>(bus);
  if (!fd || *fd < 3 || !socket_of_the_bus(*fd, bus_address)) return std::nullopt;
  PassedRestart passed = read_restart_form(name, form);
  ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
  passed.bus = *fd;
  return passed;
}

std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return address;
  // GLib's runtime folder: XDG_RUNTIME_DIR, else the user's cache folder.
  std::string folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    folder = runtime;
  else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
    folder = cache;
  else if (const char* home = std::getenv("HOME"); home && *home)
    folder = std::string(home) + "/.cache";
  if (folder.empty()) return {};
  const std::string bus = folder + "/bus";
  struct stat st {};
  if (::stat(bus.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return "unix:path=" + dbus_escaped(bus);
}

bool socket_of_the_bus(int fd, std::string_view address) {
  struct stat st {};
  int type = 0;
  socklen_t type_size = sizeof type;
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (address.empty() || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_STREAM ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0)
    return false;
  while (!address.empty()) {
    const std::size_t semicolon = address.find(';');
    if (peer_is(peer, size, address.substr(0, semicolon))) return true;
    address =
        semicolon == std::string_view::npos ? std::string_view() : address.substr(semicolon + 1);
  }
  return false;
}

std::optional<PassedRestart> passed_restart_without_bus(
    const char* name, const char* bus, const char* form,
    const std::function<bool()>& a_bus_answers) {
  if (!name || bus || !form) return std::nullopt;
  if (!std::string_view(form).starts_with(std::string(kRestartFormVersion) + ","))
    return std::nullopt;
  PassedRestart passed = read_restart_form(name, form);
  // The exec's moment is what a restart of this version always gives, and
  // only where no bus answers had the image before none to hold a name on.
  if (!passed.exec_at || a_bus_answers()) return std::nullopt;
  passed.owner.clear();
  return passed;
}

int exec_keeping(const std::vector<int>& keep, const std::function<int()>& exec) {
  int error = 0;
  const auto run = [&] {
    // Named, so that a look at the process's threads tells it apart.
    ::pthread_setname_np(::pthread_self(), kRestartExecThread);
    // This thread's table from here on: what it changes, no other thread
    // and no child of theirs sees, and it goes with the thread. Where the
    // kernel refuses that (a container's profile allows it only with
    // CAP_SYS_ADMIN), the process's own, right before the exec: the app's
    // own children close what they do not use, and a failed exec leaves
    // the kept ones close-on-exec again.
    const bool own_table = ::unshare(CLONE_FILES) == 0;
    close_on_exec_from(3);
    for (int fd : keep) ::fcntl(fd, F_SETFD, 0);
    error = exec();
    if (!own_table)
      for (int fd : keep) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  };
  try {
    std::thread(run).join();
  } catch (const std::system_error& e) {
    return e.code().value() ? e.code().value() : EAGAIN;
  }
  return error;
}

}  // namespace tavrin::webview
