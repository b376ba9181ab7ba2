#include "app/commands/files.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "app/commands/file_local.hpp"
#include "app/shell/app_port.hpp"
#include "app/shell/helpers.hpp"
#include "app/shell/launch_links.hpp"
#include "app/shell/openable_paths.hpp"
#include "app/shell/opener.hpp"
#include "app/shell/page_events.hpp"
#include "base/async/runtime.hpp"
#include "base/error_chain.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/records/file_requests.hpp"
#include "daemon-client/records/files.hpp"
#include "daemon-client/records/filesync.hpp"
#include "daemon-client/records/signatures.hpp"

namespace tavrin::app {

namespace {

namespace fs = std::filesystem;

// The service keeps folders, offers, contexts, registries and shares; typed
// answers are written anew by their records, untyped ones pass through.
constexpr auto kFileRows = bridge_table(
    // Synced folders. Registration leaves members out by its own rules and
    // is a function below.
    bridge<std::vector<FolderSummary>>("list_synced_folders", "GET", "/filesync/folders"),
    bridge<json::Value>("reshare_folder", "POST", "/filesync/folders/{folderId}/share", empty_body),
    bridge<json::Value>("request_folder_key", "POST", "/filesync/folders/{folderId}/request-key",
                        member("alias"), member("ownerAid", "owner_aid"), in_order),
    bridge<std::vector<FolderOffer>>("list_folder_offers", "GET", "/filesync/offers"),
    bridge<FolderSummary>("accept_folder_offer", "POST", "/filesync/offers/{folderId}/accept",
                          member("alias"), member("localRoot", "local_root"), in_order),
    bridge<json::Value>("decline_folder_offer", "POST", "/filesync/offers/{folderId}/decline",
                        empty_body),
    bridge<std::vector<FolderFile>>("list_folder_files", "GET",
                                    "/filesync/folders/{folderId}/files"),
    // Null is no sync running, not a failure.
    bridge<std::optional<FolderProgress>>("get_folder_progress", "GET",
                                          "/filesync/folders/{folderId}/progress"),
    bridge<json::Value>("sync_folder_now", "POST", "/filesync/folders/{folderId}/sync", empty_body),
    bridge<FolderSummary>("set_folder_paused", "POST", "/filesync/folders/{folderId}/pause",
                          member<bool>("paused")),
    bridge<json::Value>("stop_syncing_folder", "DELETE", "/filesync/folders/{folderId}"),

    // File contexts; a lookup by hash is a list too.
    bridge<std::vector<FileContext>>("list_file_contexts", "GET", "/file-context"),
    bridge<std::vector<FileContext>>("get_file_context_by_hash", "GET", "/file-context/{fileHash}"),
    bridge<FileContext>(
        "save_file_context", "POST", "/file-context", member("fileHash", "file_hash"),
        member("fileName", "file_name").optional(), member("filePath", "file_path").optional(),
        member("fileType", "file_type").optional(), member("identifierId", "identifier_id"),
        member("identifierAid", "identifier_aid"),
        member("governanceTemplateId", "governance_template_id"),
        member("governanceName", "governance_name"), member("ocaBundleSaid", "oca_bundle_said"),
        member<json::Value>("contextData", "context_data"), in_order),

    // The governance file registry and the share register.
    bridge<FileRegistry>("register_file", "POST", "/governance/{governanceId}/files",
                         body_arg<RegisterFileRequest>("req")),
    bridge<ShareRecord>("record_share", "POST", "/shares", body_arg<RecordShareRequest>("req")),
    bridge<std::vector<ShareRecord>>("list_shared_files", "GET", "/shares"),
    bridge<ShareHistoryResponse>("get_share_history", "GET", "/signed-files/{fileHash}/shares"),
    bridge<SignedFileInfo>("get_signed_file_info", "GET", "/signed-files/{fileHash}"));

Task<void> register_synced_folder(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto alias = cmd.arg<std::string>("alias");
  if (!alias) co_return;
  auto members = cmd.arg<std::vector<std::string>>("members");
  if (!members) co_return;
  auto notify_channel = cmd.optional_arg<std::string>("notifyChannel");
  if (!notify_channel) co_return;
  auto local_root = cmd.arg<std::string>("localRoot");
  if (!local_root) co_return;
  auto exclude = cmd.optional_arg<std::vector<std::string>>("exclude");
  if (!exclude) co_return;
  auto lan_only = cmd.optional_arg<bool>("lanOnly");
  if (!lan_only) co_return;
  RegisterFolderRequest body{std::move(*alias),
                             std::move(*members),
                             std::move(*notify_channel),
                             std::move(*local_root),
                             exclude->value_or(std::vector<std::string>{}),
                             lan_only->value_or(false)};
  Result<FolderSummary> folder =
      co_await client->post<FolderSummary>("/filesync/folders", std::move(body));
  cmd.answer(folder);
}

// Desktop and window work: the opener and the web view wait for the GUI
// thread, so it runs on the blocking pool and never holds a runtime thread.
using LocalOutcome = std::expected<void, TavrinError>;

void answer_local(Command& cmd, const std::expected<LocalOutcome, std::string>& ended) {
  if (!ended) return cmd.fail(tavrin_error_from_display("desktop task failed: " + ended.error()));
  if (!*ended) return cmd.fail(ended->error());
  cmd.resolve(json::Value());
}

LocalOutcome desktop_result(const Result<void>& done) {
  if (!done) return std::unexpected(tavrin_error_from_display(done.error()));
  return {};
}

// The first folder of the id, in the service's order; its root must still be
// a folder on disk.
LocalOutcome open_folder_root(shell::Opener& opener, const std::vector<FolderSummary>& folders,
                              const std::string& folder_id) {
  for (const FolderSummary& folder : folders) {
    if (folder.id != folder_id) continue;
    std::error_code ec;
    if (!fs::is_directory(fs::path(folder.local_root), ec))
      return std::unexpected(tavrin_error_not_found(
          folder.local_root +
          " is missing: it was moved or deleted. Put it back there, or stop syncing this folder"));
    return desktop_result(opener.open_with_default_app(folder.local_root));
  }
  return std::unexpected(tavrin_error_from_display("no synced folder " + folder_id));
}

Task<void> open_synced_folder(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto opener = cmd.state<shell::Opener>("opener");
  if (!opener) co_return;
  auto folder_id = cmd.arg<std::string>("folderId");
  if (!folder_id) co_return;
  Result<std::vector<FolderSummary>> folders =
      co_await client->get<std::vector<FolderSummary>>("/filesync/folders");
  if (!folders) co_return cmd.fail(folders.error());
  auto work = [&] { return open_folder_root(*opener, *folders, *folder_id); };
  answer_local(cmd, co_await cmd.env().runtime->blocking_to_end(work));
}

// Only files the app saved or learned of. What is opened is the canonical
// path that was checked, so a link swapped in after the check is not
// followed somewhere else.
LocalOutcome open_checked(shell::Opener& opener, const shell::OpenablePaths& openable,
                          const std::string& path, bool reveal) {
  if (auto allowed = shell::check_openable_path(openable, path, reveal ? "show" : "open"); !allowed)
    return std::unexpected(std::move(allowed.error()));
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) return std::unexpected(tavrin_error_from_display(ec));
  return desktop_result(reveal ? opener.reveal_in_file_manager(canonical.string())
                               : opener.open_with_default_app(canonical.string()));
}

Task<void> open_known(Command cmd, bool reveal) {
  auto openable = cmd.state<shell::OpenablePaths>("openable");
  if (!openable) co_return;
  auto opener = cmd.state<shell::Opener>("opener");
  if (!opener) co_return;
  auto path = cmd.arg<std::string>("path");
  if (!path) co_return;
  auto work = [&] { return open_checked(*opener, *openable, *path, reveal); };
  answer_local(cmd, co_await cmd.env().runtime->blocking_to_end(work));
}

Task<void> open_known_path(Command cmd) {
  return open_known(std::move(cmd), false);
}

Task<void> reveal_known_path(Command cmd) {
  return open_known(std::move(cmd), true);
}

Task<void> set_view(Command cmd) {
  auto app = cmd.state<shell::AppPort>("app");
  if (!app) co_return;
  shell::ViewRequestFields request;
  auto view = cmd.arg<std::string>("view");
  if (!view) co_return;
  request.view = std::move(*view);
  for (auto [key, field] : {std::pair{"fileHash", &shell::ViewRequestFields::file_hash},
                            std::pair{"filePath", &shell::ViewRequestFields::file_path},
                            std::pair{"fileName", &shell::ViewRequestFields::file_name}}) {
    auto value = cmd.optional_arg<std::string>(key);
    if (!value) co_return;
    request.*field = std::move(*value);
  }
  auto files = cmd.optional_arg<std::vector<std::string>>("files");
  if (!files) co_return;
  request.files = std::move(*files);
  auto verify_path = cmd.optional_arg<std::string>("verifyPath");
  if (!verify_path) co_return;
  request.verify_path = std::move(*verify_path);
  auto privacy_mask_path = cmd.optional_arg<std::string>("privacyMaskPath");
  if (!privacy_mask_path) co_return;
  request.privacy_mask_path = std::move(*privacy_mask_path);
  auto work = [&] { return desktop_result(shell::emit_set_view(*app, request)); };
  answer_local(cmd, co_await cmd.env().runtime->blocking_to_end(work));
}

Task<void> open_context_window(Command cmd) {
  auto app = cmd.state<shell::AppPort>("app");
  if (!app) co_return;
  shell::ContextRequest request;
  for (auto [key, field] : {std::pair{"fileHash", &shell::ContextRequest::file_hash},
                            std::pair{"filePath", &shell::ContextRequest::file_path},
                            std::pair{"fileName", &shell::ContextRequest::file_name}}) {
    auto value = cmd.optional_arg<std::string>(key);
    if (!value) co_return;
    request.*field = std::move(*value);
  }
  // Without a hash an open window only takes the focus: the page has no
  // file to add a context to.
  auto work = [&] {
    if (!request.file_hash && app->has_window(shell::kContextWindow))
      return desktop_result(app->window(shell::kContextWindow, shell::WindowOp::Focus));
    return desktop_result(shell::relay_context_file_update(*app, request));
  };
  answer_local(cmd, co_await cmd.env().runtime->blocking_to_end(work));
}

}  // namespace

void register_file_commands(CommandRegistry& registry) {
  add_bridges(registry, kFileRows);
  registry.add_task("register_synced_folder", register_synced_folder);
  registry.add_task("open_synced_folder", open_synced_folder);
  registry.add_task("open_known_path", open_known_path);
  registry.add_task("reveal_known_path", reveal_known_path);
  registry.add_task("set_view", set_view);
  registry.add_task("open_context_window", open_context_window);
  register_local_file_commands(registry);
}

}  // namespace tavrin::app
