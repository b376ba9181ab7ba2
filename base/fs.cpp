#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

Result<std::string> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_from_errno(errno));
  std::string text;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error_from_errno(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  auto too_large = [max_bytes] {
    return std::unexpected(
        io_error(std::make_error_code(std::errc::file_too_large),
                 "the file is larger than " + std::to_string(max_bytes) + " bytes"));
  };
  auto check = [&](const struct stat& st) -> Result<void> {
    if (S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(Error("not a regular file"));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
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
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error_from_errno(errno));
    if (n == 0) break;
    // A file that grows while it is read is held to the same cap.
    if (bytes.size() + static_cast<std::uint64_t>(n) > max_bytes) return too_large();
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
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

// Writes a temporary file beside the target, syncs it and renames it over the
// target, so readers see either the old or the new content, never a part.
Result<void> write_file_atomically(const fs::path& target, std::string_view text) {
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error_from_errno(errno));

  auto fail = [&temp](int saved) {
    ::unlink(temp.c_str());
    return std::unexpected(io_error_from_errno(saved));
  };
  // mkstemp creates 0600; keep the mode the file had if it existed.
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
