#include "app/commands/backup.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "base/async/runtime.hpp"
#include "base/error_chain.hpp"
#include "base/fs.hpp"
#include "base/json/writer.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/records/backup.hpp"
#include "daemon-client/request.hpp"

namespace tavrin::app {
namespace {

constexpr auto kBackupRows =
    bridge_table(bridge<VerifyBackupResponse>("backup_verify", "POST", "/backup/verify",
                                              record_args<VerifyBackupRequest>),
                 bridge<RestoreBackupResponse>("backup_restore", "POST", "/backup/restore",
                                               record_args<RestoreBackupRequest>));

std::string create_body(const std::string& passphrase, const std::string& scope,
                        const std::optional<std::vector<std::string>>& categories) {
  json::Writer w;
  w.begin_object();
  w.key("passphrase");
  w.string(passphrase);
  w.key("scope");
  w.string(scope);
  w.key("categories");
  if (categories) {
    w.begin_array();
    for (const std::string& category : *categories) w.string(category);
    w.end_array();
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

TavrinError pool_failure(std::string_view what, const std::string& failure) {
  return tavrin_error_from_display(fmt::format("{}{}", what, failure));
}

// Over plain HTTP only, with the long deadline: a backup can be large. The
// file is replaced whole or not at all.
Task<void> backup_create(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto passphrase = cmd.arg<std::string>("passphrase");
  if (!passphrase) co_return;
  auto scope = cmd.arg<std::string>("scope");
  if (!scope) co_return;
  auto categories = cmd.optional_arg<std::vector<std::string>>("categories");
  if (!categories) co_return;
  auto save_path = cmd.arg<std::string>("savePath");
  if (!save_path) co_return;

  Result<std::string> bytes = co_await daemon::post_raw_text(
      *client, "/backup/create", create_body(*passphrase, *scope, *categories),
      daemon::detail::long_request_timeout());
  if (!bytes) co_return cmd.fail(bytes.error());

  auto work = [&] { return write_file_atomically(*save_path, *bytes); };
  auto ended = co_await cmd.env().runtime->blocking_to_end(work);
  if (!ended) co_return cmd.fail(pool_failure("Failed to write backup file: ", ended.error()));
  if (!*ended)
    co_return cmd.fail(tavrin_error_from_display(
        fmt::format("Failed to write backup file: {}", ended->error().text())));
  cmd.resolve(json::Value(mebibytes_text(bytes->size())));
}

// The file's bytes as the page's array of numbers. Up to four times the
// file's size, so the text is built on the pool too.
Result<std::string> read_backup_array(const std::string& path) {
  Result<std::string> bytes = read_regular_file(path, kMaxBackupFileBytes);
  if (!bytes) return bytes;
  return byte_array_text(*bytes);
}

// Only a regular file, and only up to the cap: the page gets it whole.
Task<void> read_backup_file(Command cmd) {
  auto path = cmd.arg<std::string>("path");
  if (!path) co_return;
  auto work = [&] { return read_backup_array(*path); };
  auto ended = co_await cmd.env().runtime->blocking_to_end(work);
  if (!ended) co_return cmd.fail(pool_failure("Failed to read backup file: ", ended.error()));
  if (!*ended) {
    const Error& error = ended->error();
    std::string message = fmt::format("Failed to read backup file: {}", error.text());
    const std::error_code* code = root_link(error).io_error();
    if (code && *code == std::errc::file_too_large)
      co_return cmd.fail(make_tavrin_error(ErrorCode::FileTooLarge, std::move(message)));
    co_return cmd.fail(tavrin_error_from_display(std::string_view(message)));
  }
  cmd.reply_json(std::move(**ended));
}

}  // namespace

std::string byte_array_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 4 + 2);
  text += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ',';
    fmt::format_to(std::back_inserter(text), "{}", static_cast<unsigned char>(bytes[i]));
  }
  text += ']';
  return text;
}

std::string mebibytes_text(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
}

void register_backup_commands(CommandRegistry& registry) {
  add_bridges(registry, kBackupRows);
  registry.add_task("backup_create", backup_create);
  registry.add_task("read_backup_file", read_backup_file);
}

}  // namespace tavrin::app
