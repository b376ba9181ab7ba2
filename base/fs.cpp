#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/error_chain.hpp"

namespace tavrin {
namespace fs = std::filesystem;

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UniqueFd::close() {
  int fd = release();
  return ::close(fd) == 0;
}

void close_on_exec_from(int first) {
  if (::close_range(unsigned(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel before 5.11: one by one, as /proc lists them.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name || fd < first || fd == own) continue;
    const int flags = ::fcntl(int(fd), F_GETFD);
    if (flags >= 0) ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

namespace {

Error too_large_error(std::uint64_t max_bytes) {
  return io_error(std::make_error_code(std::errc::file_too_large),
                  "the file is larger than " + std::to_string(max_bytes) + " bytes");
}

// Reads to the end, into `bytes`; past `max_bytes` (a file that grows while
// it is read) it stops with the too-large error.
Result<void> read_to_end(int fd, std::string& bytes, std::uint64_t max_bytes) {
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error_from_errno(errno));
    if (n == 0) return {};
    if (bytes.size() + static_cast<std::uint64_t>(n) > max_bytes)
      return std::unexpected(too_large_error(max_bytes));
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_from_errno(errno));
  std::string text;
  if (Result<void> read = read_to_end(fd.get(), text, UINT64_MAX); !read)
    return std::unexpected(std::move(read.error()));
  return text;
}

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  auto check = [max_bytes](const struct stat& st) -> Result<void> {
    if (S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(Error("not a regular file"));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
      return std::unexpected(too_large_error(max_bytes));
    return {};
  };
  // Checked before opening (a device may act on open) and again on the open
  // descriptor, which O_NONBLOCK keeps from waiting on a FIFO swapped in.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
  if (Result<void> ok = check(st); !ok) return std::unexpected(std::move(ok.error()));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(io_error_from_errno(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
  if (Result<void> ok = check(st); !ok) return std::unexpected(std::move(ok.error()));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  if (Result<void> read = read_to_end(fd.get(), bytes, max_bytes); !read)
    return std::unexpected(std::move(read.error()));
  return bytes;
}

static bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates a new file beside the target under a name nobody can guess, as
// mkstemp does, but with `mode` less the umask, as any created file gets
// (mkstemp always gives 0600). `temp` receives its path.
static UniqueFd create_temp_beside(const fs::path& target, unsigned mode, std::string& temp) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string prefix =
      (target.parent_path() / ("." + target.filename().string() + ".")).string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    ssize_t got;
    do {
      got = ::getrandom(random, sizeof random, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return UniqueFd();
    if (got != static_cast<ssize_t>(sizeof random)) {
      errno = EIO;
      return UniqueFd();
    }
    temp = prefix;
    for (unsigned char r : random) temp += kLetters[r % kLetters.size()];
    UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return UniqueFd();
}

// Writes a temporary file beside the target, syncs it and renames it over the
// target, so readers see either the old or the new content, never a part.
Result<void> write_file_atomically(const fs::path& target, std::string_view text,
                                   unsigned new_file_mode) {
  std::string temp;
  UniqueFd fd = create_temp_beside(target, new_file_mode & 0777, temp);
  if (fd.get() < 0) return std::unexpected(io_error_from_errno(errno));

  auto fail = [&temp](int saved) {
    ::unlink(temp.c_str());
    return std::unexpected(io_error_from_errno(saved));
  };
  // Keep the mode the file had if it existed.
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(fd.get(), old.st_mode & 07777) != 0)
    return fail(errno);
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) return fail(errno);
  if (!fd.close()) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);

  // Make the rename itself durable. Some file systems cannot sync folders.
  UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0 && ::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
    return std::unexpected(io_error_from_errno(errno));
  return {};
}

}  // namespace tavrin
