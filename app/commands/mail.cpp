#include "app/commands/mail.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "app/shell/openable_paths.hpp"
#include "base/async/runtime.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/records/mail.hpp"
#include "daemon-client/records/signatures.hpp"
#include "daemon-client/request.hpp"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;

using Ids = std::vector<std::string>;

constexpr auto kMailRows = bridge_table(
    // Threads and their messages.
    bridge<std::vector<MailThreadSummary>>(
        "mail_list_threads", "GET", "/mail/threads", query("folder").optional(),
        query<json::Usize>("limit").optional(), query<json::Usize>("offset").optional(),
        query("ownerAid", "owner_aid").optional()),
    bridge<std::vector<MailThreadSummary>>("mail_search", "GET", "/mail/search",
                                           query("query", "q"), query("folder").optional(),
                                           query<json::Usize>("limit").optional()),
    bridge<std::vector<FormalMessage>>("mail_get_thread", "GET", "/mail/thread/{threadId}"),
    bridge<std::vector<FormalMessage>>("mail_fetch", "POST", "/mail/fetch",
                                       member("sessionToken", "session_token")),

    // Drafts and sending. A saved draft comes back as a message; an updated
    // one as the service sent it.
    bridge<FormalMessage>("mail_save_draft", "POST", "/mail/draft",
                          body_arg<FormalMessage>("draft")),
    bridge<json::Value>("mail_update_draft", "PUT", "/mail/draft/{id}",
                        body_arg<FormalMessage>("draft")),
    bridge<FormalMessage>(
        "mail_send", "POST", "/mail/send", member("senderAlias", "sender_alias"),
        member<Ids>("recipientAids", "recipient_aids"), member<Ids>("ccAids", "cc_aids"),
        member("subject"), member("bodyHtml", "body_html"), member("bodyPlain", "body_plain"),
        member<std::vector<MailAttachment>>("attachments"),
        member("inReplyTo", "in_reply_to").or_null(), member("threadId", "thread_id").or_null(),
        member("sharingMode", "sharing_mode").or_null(), member("confidentiality").or_null()),

    // Message state. A folder goes out in its own words, whatever the page
    // called it.
    bridge<json::Value>("mail_mark_read", "POST", "/mail/read",
                        member<Ids>("messageIds", "message_ids"),
                        member("senderAlias", "sender_alias").or_null()),
    bridge<json::Value>("mail_acknowledge", "POST", "/mail/acknowledge",
                        member<Ids>("messageIds", "message_ids"),
                        member("senderAlias", "sender_alias")),
    bridge<json::Value>("mail_move", "POST", "/mail/move", member<Ids>("messageIds", "message_ids"),
                        member<MailFolder>("folder")),
    bridge<void>("mail_delete", "DELETE", "/mail/message/{id}"),

    // Folders and sync.
    bridge<json::Value>("mail_sync", "POST", "/mail/sync", empty_body),
    bridge<std::vector<CustomFolder>>("mail_list_folders", "GET", "/mail/folders"),
    bridge<json::Value>("mail_create_folder", "POST", "/mail/folders",
                        body_arg<CustomFolder>("folder")),
    bridge<void>("mail_delete_folder", "DELETE", "/mail/folders/{id}"),

    // The outbox and receipts.
    bridge<std::vector<FormalMessage>>("mail_list_outbox", "GET", "/mail/outbox"),
    bridge<json::Value>("mail_retry_outbox", "POST", "/mail/outbox/{id}/retry"),
    bridge<std::vector<MailReceipt>>("mail_get_receipts", "GET", "/mail/receipts/{messageId}"),

    // Only the path crosses: the service reads the file itself.
    bridge<MailAttachment>("mail_upload_attachment", "POST", "/mail/attachment/upload-path",
                           member("senderAlias", "sender_alias"), member("filePath", "file_path"),
                           member("clientTempId", "client_temp_id").or_null(),
                           member<SignOptions>("sign").or_null()),

    // Accounts of the legacy mail bridge. The account bodies are the page's
    // and the service's business; they pass unchanged.
    bridge<std::vector<LegacyAccountSummary>>("legacy_list_accounts", "GET", "/legacy/accounts"),
    bridge<LegacyAccountSummary>("legacy_add_account", "POST", "/legacy/accounts",
                                 body_arg("body")),
    bridge<json::Value>("legacy_get_account", "GET", "/legacy/accounts/{id}"),
    bridge<LegacyAccountSummary>("legacy_update_account", "PATCH", "/legacy/accounts/{id}",
                                 body_arg("body")),
    bridge<void>("legacy_delete_account", "DELETE", "/legacy/accounts/{id}"),
    bridge<LegacyAccountSummary>("legacy_account_status", "GET", "/legacy/accounts/{id}/status"),
    bridge<void>("legacy_set_enabled", "POST", "/legacy/accounts/{id}/enabled",
                 member<bool>("enabled")),
    bridge<void>("legacy_sync_now", "POST", "/legacy/accounts/{id}/sync", query("since").nonempty(),
                 flag("all")),
    bridge<InboxProbe>("legacy_probe", "GET", "/legacy/accounts/{id}/probe"));

// A path the service names, in the form the page may have it opened: an
// absolute path to an existing regular file that is no link itself. The
// service's word alone must not open anything else on this machine. These
// read the file system, so they run on the blocking pool.
std::optional<fs::path> openable_file(std::string_view text) {
  const fs::path path(text);
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) return std::nullopt;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Only the locations of attachments the page asked for become openable.
void allow_asked_locations(shell::OpenablePaths& openable, const Ids& saids,
                           const AttachmentLocations& locations) {
  const std::set<std::string_view> asked(saids.begin(), saids.end());
  for (const auto& [said, path] : locations) {
    if (!asked.contains(said)) continue;
    if (std::optional<fs::path> file = openable_file(path)) openable.allow(file->string());
  }
}

// A saved file becomes openable only in the folder the page chose for it.
void allow_saved_file(shell::OpenablePaths& openable, std::string_view save_path,
                      std::string_view local_path) {
  const fs::path folder = fs::path(save_path).parent_path();
  if (!folder.is_absolute()) return;
  std::error_code ec;
  const fs::path chosen = fs::canonical(folder, ec);
  if (ec) return;
  std::optional<fs::path> file = openable_file(local_path);
  if (file && file->parent_path() == chosen) openable.allow(file->string());
}

// The page gets the whole answer, whichever paths became openable.
Task<void> mail_attachment_locations(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto openable = cmd.state<shell::OpenablePaths>("openable");
  if (!openable) co_return;
  auto saids = cmd.arg<Ids>("saids");
  if (!saids) co_return;
  json::Value body = json::Value::object({{"saids", json::to_value(*saids)}});
  Result<AttachmentLocations> locations =
      co_await client->post<AttachmentLocations>("/mail/attachment/locations", std::move(body));
  if (locations) {
    const AttachmentLocations& found = *locations;
    auto work = [&openable, &saids, &found] { allow_asked_locations(*openable, *saids, found); };
    co_await cmd.env().runtime->blocking(work);
  }
  cmd.answer(locations);
}

Task<void> mail_download_attachment(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto openable = cmd.state<shell::OpenablePaths>("openable");
  if (!openable) co_return;
  auto attachment = cmd.arg<MailAttachment>("attachment");
  if (!attachment) co_return;
  auto save_path = cmd.arg<std::string>("savePath");
  if (!save_path) co_return;
  auto sender_alias = cmd.optional_arg<std::string>("senderAlias");
  if (!sender_alias) co_return;
  json::Value body = json::Value::object({{"attachment", json::to_value(*attachment)},
                                          {"save_path", *save_path},
                                          {"sender_alias", json::to_value(*sender_alias)}});
  Result<MailAttachmentDownload> saved =
      co_await client->post<MailAttachmentDownload>("/mail/attachment/download", std::move(body));
  if (saved) {
    const std::string& local_path = saved->local_path;
    auto work = [&openable, &save_path, &local_path] {
      allow_saved_file(*openable, *save_path, local_path);
    };
    co_await cmd.env().runtime->blocking(work);
  }
  cmd.answer(saved);
}

// Over HTTP only: the service takes the report and the page hears nothing of
// its answer.
Task<void> global_search_opened(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto opened = cmd.arg<GlobalSearchOpened>("opened");
  if (!opened) co_return;
  Result<std::string> answer = co_await daemon::post_raw(*client, "/search/opened", *opened);
  if (!answer) co_return cmd.fail(answer.error());
  cmd.resolve(json::Value());
}

}  // namespace

void register_mail_commands(CommandRegistry& registry) {
  add_bridges(registry, kMailRows);
  registry.add_task("mail_attachment_locations", mail_attachment_locations);
  registry.add_task("mail_download_attachment", mail_download_attachment);
  registry.add_task("global_search_opened", global_search_opened);
}

}  // namespace tavrin::app
