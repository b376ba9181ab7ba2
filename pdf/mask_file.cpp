#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include "base/error_chain.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "pdf/redact.hpp"

namespace tavrin::pdf {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) {
  return utf8_lossy(path.native());
}

// The process's file creation mask, read without changing it (umask(2)
// would, for a moment, for every thread).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

Result<void> replace_output(const fs::path& output, std::string_view bytes) {
  // Replace the file a link points to, not the link.
  fs::path target = output;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(output, ec))) {
    fs::path resolved = fs::weakly_canonical(output, ec);
    if (!ec) target = resolved;
  }
  struct stat before {};
  const bool existed = ::stat(target.c_str(), &before) == 0;
  Result<void> written = write_file_atomically(target, bytes);
  if (!written) return written;
  // A new file gets the usual 0666 less the umask; an existing one keeps its mode.
  if (!existed && ::chmod(target.c_str(), 0666 & ~current_umask()) != 0)
    return std::unexpected(io_error_from_errno(errno));
  return {};
}

}  // namespace

Result<void> ensure_parent_directory(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(io_error(ec).context("create directory " + shown(parent)));
  return {};
}

Result<void> apply_pdf_privacy_mask(const fs::path& input, const fs::path& output,
                                    std::span<const PrivacyBlockPayload> blocks,
                                    RedactionReport* report) {
  Result<std::string> bytes = read_file(input);
  if (!bytes) return std::unexpected(bytes.error().context("read " + shown(input)));
  Result<std::string> masked = redact_pdf_bytes(*bytes, blocks, report);
  if (!masked) return std::unexpected(masked.error());
  bytes->clear();
  bytes->shrink_to_fit();
  Result<void> saved = replace_output(output, *masked);
  if (!saved) return std::unexpected(saved.error().context("save PDF to " + shown(output)));
  return {};
}

}  // namespace tavrin::pdf
