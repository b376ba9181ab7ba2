#include "app/calls/message_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/calls/call_media.hpp"
#include "app/calls/call_windows.hpp"
#include "app/calls/message_recordings.hpp"
#include "app/commands/channels.hpp"
#include "app/voice_key.hpp"
#include "base/base64.hpp"
#include "base/error_chain.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "call/random.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/request.hpp"
#include "daemon-client/service_path.hpp"
#include "webview/ipc.hpp"

namespace tavrin::calls {

namespace {

constexpr int kMessageFileAttempts = 4;
// A name stays within the file system's 255 bytes with the random part and
// the extension; that part keeps cut names apart.
constexpr std::size_t kMessageStemBytes = 200;
// A write's hidden file: the prefix, the random part in lower-case hex, the
// suffix.
constexpr std::string_view kPartFilePrefix = ".message-";
constexpr std::string_view kPartFileSuffix = ".part";
constexpr std::size_t kPartFileRandomChars = 16;

Error errno_error(int saved) {
  return io_error_from_errno(saved);
}

// Makes `path` a folder of ours (0700) when it is missing. An existing one
// is left as it is; the message folder itself is checked when opened.
Result<void> make_private_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return std::unexpected(errno_error(errno));
}

// The message folder, opened without following a link, owned by us and
// closed to everyone else.
Result<UniqueFd> open_message_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path().parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec));
  if (auto made = make_private_folder(path.parent_path()); !made)
    return std::unexpected(made.error());
  if (auto made = make_private_folder(path); !made) return std::unexpected(made.error());
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(errno_error(errno));
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return std::unexpected(errno_error(errno));
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(
        Error("the message folder " + utf8_lossy(path.string()) + " belongs to another user"));
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) {
    return std::unexpected(errno_error(errno));
  }
  return folder;
}

std::string random_name_part() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t value = call::random_u64();
  std::string text(16, '0');
  for (char& c : text) {
    c = kHex[value & 0xF];
    value >>= 4;
  }
  return text;
}

// 0 when all of `bytes` went to `fd`, else the errno of the failure.
int write_all_bytes(int fd, call::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return 0;
}

// Gives the written temporary file its name, unless something (a link too)
// has that name already: nothing is ever replaced.
int name_message_file(int folder_fd, const std::string& temp, const std::string& name) {
  if (::renameat2(folder_fd, temp.c_str(), folder_fd, name.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  // A file system without that rename: a second link, which fails the same
  // way on a taken name, then the temporary name goes.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(folder_fd, temp.c_str(), folder_fd, name.c_str(), 0) != 0) return errno;
  ::unlinkat(folder_fd, temp.c_str(), 0);
  return 0;
}

std::string part_file_name() {
  return std::string(kPartFilePrefix) + random_name_part() + std::string(kPartFileSuffix);
}

// Exactly the names part_file_name gives, nothing that merely looks alike.
bool is_part_file_name(std::string_view name) {
  if (name.size() != kPartFilePrefix.size() + kPartFileRandomChars + kPartFileSuffix.size())
    return false;
  if (!name.starts_with(kPartFilePrefix) || !name.ends_with(kPartFileSuffix)) return false;
  const std::string_view random = name.substr(kPartFilePrefix.size(), kPartFileRandomChars);
  return std::all_of(random.begin(), random.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True when `name` in the folder is the file open as `fd` itself, not a
// link and not another file put there since.
bool name_is_open_file(int folder_fd, const std::string& name, int fd) {
  struct stat named {};
  struct stat opened {};
  return ::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

// Creates a new hidden file and takes its lock (flock, which holds between
// any two opens, in this process or another), kept until the file has its
// name or is gone: the sweep below removes only part files whose lock it
// can take. A sweep can take a file between its creation and the lock, so
// the name is looked at once locked, and another name is tried when the
// file went. A file system without these locks gives no sweep a lock
// either, so the write goes on without. 0, or the errno of the failure.
int open_part_file(int folder_fd, std::string& temp, UniqueFd& file) {
  for (int attempt = 0; attempt < kMessageFileAttempts; ++attempt) {
    temp = part_file_name();
    UniqueFd made(::openat(folder_fd, temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made.get() < 0) {
      if (errno != EEXIST) return errno;
      continue;
    }
    if (::flock(made.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    if (!name_is_open_file(folder_fd, temp, made.get())) continue;
    file = std::move(made);
    return 0;
  }
  return EEXIST;
}

// Removes the part file `name` when a write cut short left it: a regular
// file of ours whose lock no write holds. A link is not followed, and
// whatever cannot be opened, read or locked stays.
void remove_part_file_if_left(int folder_fd, const std::string& name) {
  UniqueFd file(
      ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    return;
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Held locked, the file cannot go to anyone else, and no write creates a
  // file under a name that is taken.
  if (!name_is_open_file(folder_fd, name, file.get())) return;
  ::unlinkat(folder_fd, name.c_str(), 0);
}

// The part files that quits during writes left in the folder go: each can
// be as large as a recording, and nothing else would ever list or remove
// them.
void remove_left_part_files(int folder_fd) {
  UniqueFd listed(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listed.get() < 0) return;
  DIR* listing = ::fdopendir(listed.get());
  if (!listing) return;
  (void)listed.release();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing))
    if (is_part_file_name(entry->d_name)) names.emplace_back(entry->d_name);
  ::closedir(listing);
  for (const std::string& name : names) remove_part_file_if_left(folder_fd, name);
}

// 0 when written, else the errno of the failure. The bytes go to a hidden
// temporary file first, which gets its name only once whole: a quit during
// the write leaves no file under a message name for the service to read.
int create_file_exclusively(int folder_fd, const std::string& name, call::ByteView bytes) {
  std::string temp;
  UniqueFd file;
  if (const int failure = open_part_file(folder_fd, temp, file); failure != 0) return failure;
  // The lock goes with the file's last descriptor: this one keeps it through
  // the rename, after `file` was closed and its close checked.
  UniqueFd lock(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
  int failure = lock.get() < 0 ? errno : 0;
  if (failure == 0) failure = write_all_bytes(file.get(), bytes);
  // Whole on disk before it has its name, should the machine stop as well.
  if (failure == 0 && ::fsync(file.get()) != 0) failure = errno;
  if (failure == 0 && !file.close()) failure = errno;
  if (failure == 0) failure = name_message_file(folder_fd, temp, name);
  if (failure != 0) {
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return failure;
  }
  // The name made durable too; some file systems cannot sync folders.
  (void)::fsync(folder_fd);
  return 0;
}

std::optional<std::string> poster_text(const call::RecordedMessage& message) {
  if (!message.poster_jpeg) return std::nullopt;
  return base64_encode(std::span<const std::uint8_t>(*message.poster_jpeg));
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// The page's channel for the preview frames, or none after refusing it.
std::optional<PageChannel> frame_channel_arg(app::Command& cmd) {
  PageChannel channel = cmd.channel("onFrame");
  if (!channel) return std::nullopt;
  return channel;
}

// "chat:" + the page's key, or none after refusing the key.
std::optional<std::string> chat_key_arg(app::Command& cmd) {
  std::optional<std::string> key = cmd.arg<std::string>("key");
  if (!key) return std::nullopt;
  std::optional<std::string> recording_key = chat_recording_key(*key);
  if (!recording_key) cmd.fail(tavrin_error_from_display(not_a_recording_key_text(*key)));
  return recording_key;
}

// Written on the blocking pool: the folder is made and the file written.
Task<Result<std::string>> write_message_off_runtime(Runtime& runtime, std::string_view folder,
                                                    std::string stem,
                                                    const call::RecordedMessage& message) {
  auto write = [folder, &stem, &message] {
    return write_message_file(folder, stem, message.file_extension, message.bytes);
  };
  auto written = co_await runtime.blocking_to_end(write);
  if (!written) co_return std::unexpected(Error(std::move(written.error())));
  co_return std::move(*written);
}

Result<std::string> call_message_path(const std::string& call_id) {
  return daemon::service_path("/calls", call_id, "/message");
}

// The page's values of voice_message_send, read in order.
struct VoiceSendArgs {
  std::string page_key;
  std::string said;
  std::string sender_alias;
  std::optional<std::uint64_t> reply_to_sn;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> reply_to_sender;
};

// Takes the chat recording under `key` out, writes its file and shares it
// into the channel. A failure before the share is a product error already.
Task<Result<ShareFileResult>> share_voice_message(daemon::DaemonClient& client, CallMedia& media,
                                                  Runtime& runtime, std::string key,
                                                  VoiceSendArgs args) {
  Result<call::RecordedMessage> message =
      co_await take_recorded_message(media, runtime, std::move(key));
  if (!message) co_return std::unexpected(Error(tavrin_error_from_display(message.error())));
  std::string stem = (message->video ? "video-message-" : "voice-message-") + args.page_key;
  Result<std::string> path =
      co_await write_message_off_runtime(runtime, kVoiceMessageFolder, std::move(stem), *message);
  if (!path) co_return std::unexpected(Error(tavrin_error_from_display(path.error())));

  ShareFileRequest request;
  request.client_temp_id = std::move(args.page_key);
  request.confidentiality = "Private";
  request.file_path = std::move(*path);
  request.poster = poster_text(*message);
  request.reply_to_id = std::move(args.reply_to_id);
  request.reply_to_sender = std::move(args.reply_to_sender);
  request.reply_to_sn = args.reply_to_sn;
  request.sender_alias = std::move(args.sender_alias);
  request.sharing_mode = "Read-only";
  request.voicemail = CallMessage{std::string(), message->duration_ms, message->video};
  co_return co_await app::share_channel_file(client, args.said, std::move(request));
}

Task<void> voice_message_start(app::Command cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) co_return;
  std::optional<std::string> page_key = cmd.arg<std::string>("key");
  if (!page_key) co_return;
  std::optional<bool> video = cmd.arg<bool>("video");
  if (!video) co_return;
  std::optional<PageChannel> on_frame = frame_channel_arg(cmd);
  if (!on_frame) co_return;
  std::optional<std::string> key = chat_recording_key(*page_key);
  if (!key) co_return cmd.fail(tavrin_error_from_display(not_a_recording_key_text(*page_key)));
  Result<void> started =
      co_await begin_message_recording(*media, *cmd.env().runtime, std::move(*key), *video,
                                       std::move(*on_frame), kChatMessageLimitMs);
  if (!started) co_return cmd.fail(tavrin_error_from_display(started.error()));
  cmd.resolve(json::Value());
}

Task<void> call_message_start(app::Command cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) co_return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) co_return;
  std::optional<bool> video = cmd.arg<bool>("video");
  if (!video) co_return;
  std::optional<PageChannel> on_frame = frame_channel_arg(cmd);
  if (!on_frame) co_return;
  Result<void> started =
      co_await begin_message_recording(*media, *cmd.env().runtime, std::move(*call_id), *video,
                                       std::move(*on_frame), kCallMessageLimitMs);
  if (!started) co_return cmd.fail(tavrin_error_from_display(started.error()));
  cmd.resolve(json::Value());
}

// The page's values of voice_message_send; none once the call was rejected.
std::optional<VoiceSendArgs> voice_send_args(app::Command& cmd) {
  std::optional<std::string> page_key = cmd.arg<std::string>("key");
  if (!page_key) return std::nullopt;
  std::optional<std::string> said = cmd.arg<std::string>("said");
  if (!said) return std::nullopt;
  std::optional<std::string> sender_alias = cmd.arg<std::string>("senderAlias");
  if (!sender_alias) return std::nullopt;
  std::optional<std::optional<std::uint64_t>> reply_to_sn =
      cmd.optional_arg<std::uint64_t>("replyToSn");
  if (!reply_to_sn) return std::nullopt;
  std::optional<std::optional<std::string>> reply_to_id =
      cmd.optional_arg<std::string>("replyToId");
  if (!reply_to_id) return std::nullopt;
  std::optional<std::optional<std::string>> reply_to_sender =
      cmd.optional_arg<std::string>("replyToSender");
  if (!reply_to_sender) return std::nullopt;
  return VoiceSendArgs{std::move(*page_key), std::move(*said),        std::move(*sender_alias),
                       *reply_to_sn,         std::move(*reply_to_id), std::move(*reply_to_sender)};
}

Task<void> voice_message_send(app::Command cmd) {
  std::shared_ptr<daemon::DaemonClient> client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) co_return;
  std::optional<VoiceSendArgs> args = voice_send_args(cmd);
  if (!args) co_return;
  std::optional<std::string> key = chat_recording_key(args->page_key);
  if (!key) co_return cmd.fail(tavrin_error_from_display(not_a_recording_key_text(args->page_key)));
  cmd.answer(co_await share_voice_message(*client, *media, *cmd.env().runtime, std::move(*key),
                                          std::move(*args)));
}

Task<void> call_message_send(app::Command cmd) {
  std::shared_ptr<daemon::DaemonClient> client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) co_return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) co_return;

  Runtime& runtime = *cmd.env().runtime;
  Result<call::RecordedMessage> message = co_await take_recorded_message(*media, runtime, *call_id);
  if (!message) co_return cmd.fail(tavrin_error_from_display(message.error()));

  std::string stem = call_window_label(*call_id);
  Result<std::string> path =
      co_await write_message_off_runtime(runtime, kCallMessageFolder, std::move(stem), *message);
  if (!path) co_return cmd.fail(tavrin_error_from_display(path.error()));

  json::Value body = json::Value::object({{"duration_ms", json::Value(message->duration_ms)},
                                          {"file_path", std::move(*path)},
                                          {"poster", optional_text(poster_text(*message))},
                                          {"video", message->video}});
  Result<std::string> service_path = call_message_path(*call_id);
  Result<json::Value> posted =
      co_await daemon::post<json::Value>(*client, std::move(service_path), std::move(body));
  if (!posted) co_return cmd.fail(posted.error());
  cmd.resolve(json::Value::object(
      {{"duration_ms", json::Value(message->duration_ms)}, {"video", message->video}}));
}

// The status only reads the table under its lock.
void voice_message_status(app::Command& cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) return;
  std::optional<std::string> key = chat_key_arg(cmd);
  if (!key) return;
  cmd.resolve(get_message_recording_status(*media, *key));
}

void call_message_status(app::Command& cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) return;
  cmd.resolve(get_message_recording_status(*media, *call_id));
}

Task<void> answer_once_discarded(app::Command cmd, std::optional<RecordingEntry> entry) {
  co_await discard_recording_on_pool(*cmd.env().runtime, std::move(entry));
  cmd.resolve(json::Value());
}

// The recording leaves the table at once, so a status or a start sent right
// after the cancel finds it gone. Finishing it waits for its engines to
// stop: that runs on the blocking pool, never on the GUI thread, and the
// page is answered once it is done.
void cancel_recording(app::Command& cmd, CallMedia& media, const std::string& key) {
  std::optional<RecordingEntry> entry = take_recording_entry(media, key);
  if (!entry) return cmd.resolve(json::Value());
  Runtime* runtime = cmd.env().runtime;
  runtime->spawn(answer_once_discarded(std::move(cmd), std::move(entry)));
}

void voice_message_cancel(app::Command& cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) return;
  std::optional<std::string> key = chat_key_arg(cmd);
  if (!key) return;
  cancel_recording(cmd, *media, *key);
}

void call_message_cancel(app::Command& cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) return;
  cancel_recording(cmd, *media, *call_id);
}

}  // namespace

Result<std::filesystem::path> message_folder_path(std::string_view folder) {
  std::filesystem::path cache;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') {
    cache = xdg;
  } else if (std::optional<std::filesystem::path> home = home_dir()) {
    cache = *home / ".cache";
  } else {
    // A shared temporary folder would let others see or place the file.
    return std::unexpected(Error(std::string(
        "no cache folder for message files: XDG_CACHE_HOME is not an absolute path and no home "
        "folder is known")));
  }
  std::filesystem::path path = cache / "tavrin" / std::string(folder);
  if (!is_valid_utf8(path.native())) {
    return std::unexpected(
        Error("the message folder's path is not UTF-8: " + utf8_lossy(path.native())));
  }
  return path;
}

Result<void> create_message_file(int folder_fd, const std::string& name, call::ByteView bytes) {
  if (const int failure = create_file_exclusively(folder_fd, name, bytes); failure != 0)
    return std::unexpected(errno_error(failure));
  return {};
}

Result<std::string> write_message_file(std::string_view folder, std::string_view stem,
                                       std::string_view extension, call::ByteView bytes) {
  Result<std::filesystem::path> path = message_folder_path(folder);
  if (!path) return std::unexpected(path.error());
  Result<UniqueFd> opened = open_message_folder(*path);
  if (!opened) return std::unexpected(opened.error());
  remove_left_part_files(opened->get());
  // A name taken already is a clash of random parts (or a planted file):
  // another name is tried, the taken one left alone.
  int failure = EEXIST;
  for (int attempt = 0; attempt < kMessageFileAttempts && failure == EEXIST; ++attempt) {
    std::string name = std::string(stem.substr(0, kMessageStemBytes)) + "-" + random_name_part() +
                       "." + std::string(extension);
    failure = create_file_exclusively(opened->get(), name, bytes);
    if (failure == 0) return (*path / name).string();
  }
  return std::unexpected(errno_error(failure));
}

void register_message_commands(app::CommandRegistry& registry) {
  registry.add_task("voice_message_start", voice_message_start);
  registry.add_task("voice_message_send", voice_message_send);
  registry.add_task("call_message_start", call_message_start);
  registry.add_task("call_message_send", call_message_send);
  registry.add_inline("voice_message_status", voice_message_status);
  registry.add_inline("voice_message_cancel", voice_message_cancel);
  registry.add_inline("call_message_status", call_message_status);
  registry.add_inline("call_message_cancel", call_message_cancel);
}

}  // namespace tavrin::calls
