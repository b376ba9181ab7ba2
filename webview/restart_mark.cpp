#include "webview/restart_mark.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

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

std::optional<std::chrono::milliseconds> restart_mark_left(const std::filesystem::path& file,
                                                           std::string_view bus_id) {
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
  const long long now = boot_ms();
  if (now >= mark->until || mark->written > now + kClockSlackMs ||
      mark->until - mark->written > kRestartMarkBound.count())
    return std::nullopt;
  // Live while its writer holds the lock: a shared one taken here means no
  // process does (and goes with the descriptor).
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return std::nullopt;
  return std::chrono::milliseconds(mark->until - now);
}

std::vector<int> inherited_restart_marks(const char* variable) {
  std::vector<int> fds;
  const char* text = std::getenv(variable);
  if (!text) return fds;
  std::string_view rest(text);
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

std::string restart_marks_text(const std::vector<RestartMark>& marks) {
  std::string text;
  for (const RestartMark& mark : marks) {
    if (!text.empty()) text += ',';
    text += std::to_string(mark.fd());
  }
  return text;
}

}  // namespace tavrin::webview
