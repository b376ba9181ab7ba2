#include "webview/restart_mark.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "base/child_process.hpp"

namespace tavrin::webview {
namespace {

// Milliseconds since boot, suspended time included: one clock for every
// process, whatever the wall clock does meanwhile.
long long boot_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// When process `pid` started, in clock ticks since boot (its stat's 22nd
// field); 0 when it does not run. An exec keeps it.
unsigned long long start_of(pid_t pid) {
  const std::optional<ProcessStat> stat = process_stat(pid);
  if (!stat) return 0;
  // After the name: the state is the 3rd field, the start the 22nd.
  std::istringstream fields(stat->after);
  std::string field;
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long start = 0;
  fields >> start;
  return start;
}

struct Mark {
  pid_t pid = 0;
  unsigned long long start = 0;
  long long until_ms = 0;
};

std::optional<Mark> read_mark(const std::filesystem::path& file) {
  std::ifstream in(file);
  Mark m;
  if (!(in >> m.pid >> m.start >> m.until_ms) || m.pid <= 0) return std::nullopt;
  return m;
}

}  // namespace

std::filesystem::path restart_mark_path(const std::filesystem::path& runtime_dir,
                                        std::string_view bus_name) {
  return runtime_dir / (std::string(bus_name) + ".restarting");
}

Result<void> write_restart_mark(const std::filesystem::path& file,
                                std::chrono::milliseconds bound) {
  const pid_t self = ::getpid();
  const std::string text = std::to_string(self) + " " + std::to_string(start_of(self)) + " " +
                           std::to_string(boot_ms() + bound.count()) + "\n";
  const std::string temp = file.string() + "." + std::to_string(self);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(Error("cannot write " + temp + ": " + std::strerror(errno)));
  const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  const int write_errno = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), file.c_str()) != 0) {
    const int saved = written ? errno : write_errno;
    ::unlink(temp.c_str());
    return std::unexpected(Error("cannot write " + file.string() + ": " + std::strerror(saved)));
  }
  return {};
}

std::optional<pid_t> live_restart_mark(const std::filesystem::path& file) {
  const std::optional<Mark> m = read_mark(file);
  if (!m || boot_ms() >= m->until_ms) return std::nullopt;
  const unsigned long long start = start_of(m->pid);
  if (start == 0 || start != m->start) return std::nullopt;
  return m->pid;
}

void remove_own_restart_mark(const std::filesystem::path& file) {
  const std::optional<Mark> m = read_mark(file);
  if (m && m->pid == ::getpid()) ::unlink(file.c_str());
}

}  // namespace tavrin::webview
