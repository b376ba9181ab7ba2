#include "app/commands/paste_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "app/commands/channels.hpp"
#include "app/shell/app_paths.hpp"
#include "app/shell/clipboard.hpp"
#include "base/async/runtime.hpp"
#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/uuid.hpp"
#include "daemon-client/client.hpp"
#include "media/image_encode.hpp"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;

constexpr char kRefusal[] = "Refusing to delete file outside the temp directory";
constexpr char kWriteFailed[] = "Failed to write pasted image: ";
constexpr char kNotUtf8[] = "Temp path is not valid UTF-8";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// "paste-" + a lower-case hyphenated UUID + "." + one to eight lower-case
// letters or digits.
bool is_temp_name(std::string_view name) {
  constexpr std::string_view kPrefix = "paste-";
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  if (name.size() < 38 || name[36] != '.') return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? name[i] != '-' : !is_lower_hex(name[i])) return false;
  }
  const std::string_view extension = name.substr(37);
  if (extension.size() > 8) return false;
  for (char c : extension)
    if (!is_ascii_alnum(c) || (c >= 'A' && c <= 'Z')) return false;
  return true;
}

// The runtime directory, made private (0700) when this call creates it, and
// used only when it is a real directory that belongs to us.
Result<fs::path> own_runtime_dir() {
  const fs::path dir = shell::app_runtime_dir();
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(Error(std::error_code(errno, std::generic_category()).message()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(Error(std::error_code(errno, std::generic_category()).message()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(Error(dir.string() + " is not a directory of this user"));
  return dir;
}

// Writes the bytes to a new file named after a fresh UUID, readable by us
// alone; an existing entry of that name (never ours) is left alone.
Result<std::string> write_temp_file(std::span<const std::uint8_t> bytes,
                                    std::string_view extension) {
  Result<fs::path> dir = own_runtime_dir();
  if (!dir) return std::unexpected(Error(kWriteFailed + dir.error().text()));
  const fs::path path = *dir / ("paste-" + new_uuid_v4() + "." + std::string(extension));
  std::string text = path.string();
  if (!is_valid_utf8(text)) return std::unexpected(Error(kNotUtf8));
  const int fd = ::open(text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  auto os_error = [] {
    return std::unexpected(
        Error(kWriteFailed + std::error_code(errno, std::generic_category()).message()));
  };
  if (fd < 0) return os_error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto failure = os_error();
      ::close(fd);
      ::unlink(text.c_str());
      return failure;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return os_error();
  return text;
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// After a share the file goes, unless the service queued the share and
// will read the file later.
Task<void> remove_temp_file(Runtime& runtime, const Result<ShareFileResult>& outcome,
                            std::string path) {
  if (outcome && std::holds_alternative<QueuedOp>(outcome->value)) co_return;
  auto work = [path = std::move(path)] {
    remove_quietly(path);
    return true;
  };
  co_await runtime.blocking_to_end(work);
}

// Removes a regular file of ours without following a link at either end.
void delete_own_file(const fs::path& dir, const std::string& name) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    ::unlinkat(dir_fd, name.c_str(), 0);
  ::close(dir_fd);
}

Task<void> save_pasted_image_to_temp(Command cmd) {
  auto bytes = cmd.arg<std::vector<std::uint8_t>>("bytes");
  if (!bytes) co_return;
  auto extension = cmd.arg<std::string>("extension");
  if (!extension) co_return;
  auto work = [&] { return write_temp_file(*bytes, temp_extension(*extension)); };
  Result<std::string> path = co_await cmd.env().runtime->blocking(work);
  cmd.answer(path);
}

// The clipboard's image as a PNG file; none when it holds no image.
Result<std::optional<std::string>> save_clipboard_png(shell::Clipboard& clipboard) {
  std::optional<shell::ClipboardImage> image = clipboard.image();
  if (!image) return std::optional<std::string>();
  Result<std::vector<std::uint8_t>> png =
      media::encode_png(media::RgbaImage{image->width, image->height, std::move(image->rgba)});
  if (!png) return std::unexpected(Error("png encode: " + png.error().text()));
  Result<std::string> path = write_temp_file(*png, "png");
  if (!path) return std::unexpected(std::move(path.error()));
  return std::optional<std::string>(std::move(*path));
}

Task<Result<std::optional<std::string>>> clipboard_to_temp(Runtime& runtime,
                                                           shell::Clipboard& clipboard) {
  auto work = [&clipboard] { return save_clipboard_png(clipboard); };
  auto done = co_await runtime.blocking_to_end(work);
  if (!done) co_return std::unexpected(Error("clipboard task join: " + done.error()));
  co_return std::move(*done);
}

Task<void> save_clipboard_image_to_temp(Command cmd) {
  auto clipboard = cmd.state<shell::Clipboard>("app");
  if (!clipboard) co_return;
  cmd.answer(co_await clipboard_to_temp(*cmd.env().runtime, *clipboard));
}

// Shares a temporary file with only the note and retention given, then
// removes it unless the share was queued.
Task<void> share_temp_file(Command& cmd, daemon::DaemonClient& client, const std::string& said,
                           ShareFileRequest request) {
  std::string path = request.file_path;
  Result<ShareFileResult> shared = co_await share_channel_file(client, said, std::move(request));
  co_await remove_temp_file(*cmd.env().runtime, shared, std::move(path));
  cmd.answer(shared);
}

Task<void> share_pasted_image_in_channel(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto said = cmd.arg<std::string>("said");
  if (!said) co_return;
  auto sender_alias = cmd.arg<std::string>("senderAlias");
  if (!sender_alias) co_return;
  auto bytes = cmd.arg<std::vector<std::uint8_t>>("bytes");
  if (!bytes) co_return;
  auto extension = cmd.arg<std::string>("extension");
  if (!extension) co_return;
  auto note = cmd.optional_arg<std::string>("note");
  if (!note) co_return;
  auto retention_days = cmd.optional_arg<json::Usize>("retentionDays");
  if (!retention_days) co_return;
  auto work = [&] { return write_temp_file(*bytes, temp_extension(*extension)); };
  Result<std::string> path = co_await cmd.env().runtime->blocking(work);
  if (!path) co_return cmd.fail(path.error());
  ShareFileRequest request;
  request.sender_alias = std::move(*sender_alias);
  request.file_path = std::move(*path);
  request.note = std::move(*note);
  request.retention_days = *retention_days;
  co_await share_temp_file(cmd, *client, *said, std::move(request));
}

Task<void> paste_clipboard_image_into_channel(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto clipboard = cmd.state<shell::Clipboard>("app");
  if (!clipboard) co_return;
  auto said = cmd.arg<std::string>("said");
  if (!said) co_return;
  auto sender_alias = cmd.arg<std::string>("senderAlias");
  if (!sender_alias) co_return;
  auto note = cmd.optional_arg<std::string>("note");
  if (!note) co_return;
  auto retention_days = cmd.optional_arg<json::Usize>("retentionDays");
  if (!retention_days) co_return;
  Result<std::optional<std::string>> path =
      co_await clipboard_to_temp(*cmd.env().runtime, *clipboard);
  if (!path) co_return cmd.fail(path.error());
  if (!*path) co_return cmd.resolve(json::Value());
  ShareFileRequest request;
  request.sender_alias = std::move(*sender_alias);
  request.file_path = std::move(**path);
  request.note = std::move(*note);
  request.retention_days = *retention_days;
  co_await share_temp_file(cmd, *client, *said, std::move(request));
}

Task<void> delete_temp_file(Command cmd) {
  auto path = cmd.arg<std::string>("path");
  if (!path) co_return;
  const fs::path dir = shell::app_runtime_dir();
  if (!is_own_temp_file(*path, dir)) co_return cmd.fail(Error(kRefusal));
  auto work = [&] {
    delete_own_file(dir, fs::path(*path).filename().string());
    return true;
  };
  co_await cmd.env().runtime->blocking_to_end(work);
  cmd.resolve(json::Value());
}

// Null for anything that is no previewable image, never an error.
std::optional<std::string> preview_data_url(const std::string& path) {
  Result<std::string> bytes = read_regular_file(path, media::kMaxImageFileBytes);
  if (!bytes) return std::nullopt;
  Result<std::vector<std::uint8_t>> jpeg = media::jpeg_preview(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!jpeg) return std::nullopt;
  return "data:image/jpeg;base64," + base64_encode(*jpeg);
}

Task<void> generate_pending_file_preview(Command cmd) {
  auto path = cmd.arg<std::string>("path");
  if (!path) co_return;
  auto work = [&] { return preview_data_url(*path); };
  auto url = co_await cmd.env().runtime->blocking_to_end(work);
  cmd.resolve(url && *url ? json::Value(std::move(**url)) : json::Value());
}

}  // namespace

std::string temp_extension(std::string_view page_extension) {
  std::string kept;
  for (char c : page_extension) {
    if (kept.size() == 8) break;
    if (!is_ascii_alnum(c)) continue;
    kept += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return kept.empty() ? "png" : kept;
}

bool is_own_temp_file(std::string_view path, const fs::path& runtime_dir) {
  const fs::path given(path);
  if (!given.is_absolute()) return false;
  for (const fs::path& part : given)
    if (part == "." || part == "..") return false;
  if (!is_temp_name(given.filename().string())) return false;
  return given.parent_path().lexically_normal() == runtime_dir.lexically_normal();
}

void register_paste_commands(CommandRegistry& r) {
  r.add_task("save_pasted_image_to_temp", save_pasted_image_to_temp);
  r.add_task("save_clipboard_image_to_temp", save_clipboard_image_to_temp);
  r.add_task("share_pasted_image_in_channel", share_pasted_image_in_channel);
  r.add_task("paste_clipboard_image_into_channel", paste_clipboard_image_into_channel);
  r.add_task("delete_temp_file", delete_temp_file);
  r.add_task("generate_pending_file_preview", generate_pending_file_preview);
}

}  // namespace tavrin::app
