#include "app/commands/keeper_commands.hpp"

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "app/shell/call_tasks.hpp"
#include "base/async/runtime.hpp"
#include "base/error_chain.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "media/camera_scan.hpp"
#include "media/qr.hpp"

namespace tavrin::app {

namespace {

// Every answer is the service's JSON as it came; the bodies keep each key,
// an absent optional argument as null.
constexpr auto kKeeperRows = bridge_table(
    // Lock state, health and migration.
    bridge<json::Value>("keeper_status", "GET", "/keeper/status"),
    bridge<json::Value>("keeper_health", "GET", "/keeper/health"),
    bridge<json::Value>("keeper_migration", "GET", "/keeper/migration"),
    bridge<json::Value>(
        "keeper_unlock", "POST", "/keeper/unlock", member("identifierAlias", "identifier_alias"),
        member("passphrase").or_null(), member("escrowPassphrase", "escrow_passphrase").or_null()),
    bridge<json::Value>("keeper_lock", "POST", "/keeper/lock", empty_body),
    // Items, history, merging and one-time codes.
    bridge<json::Value>("keeper_list_items", "GET", "/keeper/items",
                        query("ownerAid", "owner_aid").optional()),
    bridge<json::Value>("keeper_upsert_item", "POST", "/keeper/items", body_arg("req")),
    bridge<json::Value>("keeper_delete_item", "POST", "/keeper/items/delete", member("id")),
    bridge<json::Value>("keeper_merge_suggestions", "GET", "/keeper/merge-suggestions"),
    bridge<json::Value>("keeper_merge_items", "POST", "/keeper/items/merge",
                        member("primaryId", "primary_id"), member("secondaryId", "secondary_id")),
    bridge<json::Value>("keeper_item_history", "GET", "/keeper/items/history", query("id")),
    bridge<json::Value>("keeper_restore_revision", "POST", "/keeper/items/restore", member("id"),
                        member<std::uint64_t>("index")),
    bridge<json::Value>("keeper_totp", "GET", "/keeper/totp", query("id")),
    // Sharing.
    bridge<json::Value>("keeper_share_item", "POST", "/keeper/items/share", member("id"),
                        member("identifierAlias", "identifier_alias"),
                        member("recipientAid", "recipient_aid")),
    bridge<json::Value>("keeper_push_share_updates", "POST", "/keeper/items/share/updates",
                        member("id"), member("identifierAlias", "identifier_alias")),
    bridge<json::Value>("keeper_stop_sharing", "POST", "/keeper/items/share/stop", member("id")),
    bridge<json::Value>("keeper_share_status", "GET", "/keeper/shares/status",
                        query("shareId", "share_id")),
    bridge<json::Value>("keeper_accept_share", "POST", "/keeper/shares/accept",
                        member<json::Value>("payload"),
                        member("channelSaid", "channel_said").or_null()),
    bridge<json::Value>("keeper_decline_share", "POST", "/keeper/shares/decline",
                        member<json::Value>("payload"),
                        member("channelSaid", "channel_said").or_null()),
    // Grants.
    bridge<json::Value>("keeper_list_grants", "GET", "/keeper/grants"),
    bridge<json::Value>("keeper_add_grant", "POST", "/keeper/grants", body_arg("req")),
    bridge<json::Value>("keeper_remove_grant", "POST", "/keeper/grants/remove", member("id")),
    bridge<json::Value>("keeper_approve_grant", "POST", "/keeper/grants/approve", member("id"),
                        member("identifierAlias", "identifier_alias")),
    // Import.
    bridge<json::Value>("keeper_import", "POST", "/keeper/import", member("ownerAid", "owner_aid"),
                        member("data"), member("source")));

// The reader's text; a system error carries its number, as "... (os error 2)".
std::string io_error_text(const Error& error) {
  std::string text = error.chain_text();
  const std::error_code* code = root_link(error).io_error();
  if (code && code->category() == std::system_category())
    text += " (os error " + std::to_string(code->value()) + ")";
  return text;
}

// The file's text as the page's JSON string; escaping up to 64 MiB is work
// for the pool as much as reading it.
Result<std::string> read_import_json(const std::string& path) {
  Result<std::string> bytes = read_regular_file(path, kMaxImportFileBytes);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return std::unexpected(Error("the file is not valid UTF-8 text"));
  return json::write_text(*bytes);
}

TavrinError import_file_error(const Error& error) {
  const std::error_code* code = root_link(error).io_error();
  if (code && *code == std::errc::file_too_large)
    return make_tavrin_error(ErrorCode::FileTooLarge, "read import file: " + error.chain_text());
  return shell::read_import_file_error(io_error_text(error));
}

Task<void> keeper_read_import_file(Command cmd) {
  std::optional<std::string> path = cmd.arg<std::string>("path");
  if (!path) co_return;
  const std::string& file = *path;
  auto work = [&file] { return read_import_json(file); };
  std::expected<Result<std::string>, std::string> text =
      co_await cmd.env().runtime->blocking_to_end(work);
  if (!text) co_return cmd.fail(shell::read_import_file_error("background task failed"));
  if (!*text) co_return cmd.fail(import_file_error(text->error()));
  cmd.reply_json(std::move(**text));
}

Task<void> keeper_decode_qr(Command cmd) {
  std::optional<std::optional<std::string>> path = cmd.optional_arg<std::string>("path");
  if (!path) co_return;
  std::optional<std::optional<std::string>> data = cmd.optional_arg<std::string>("dataB64");
  if (!data) co_return;
  if (!*path && !*data) co_return cmd.fail(Error("keeper_decode_qr: provide a path or image data"));
  // The path wins even when its file fails; decoding stays off the runtime.
  const std::optional<std::string>& file = *path;
  const std::optional<std::string>& base64 = *data;
  auto work = [&file, &base64] {
    if (file) return media::decode_qr_image_file(*file);
    return media::decode_qr_image(*base64);
  };
  Result<std::vector<std::string>> texts = co_await cmd.env().runtime->blocking(work);
  if (!texts) co_return cmd.fail(texts.error());
  cmd.resolve_with(*texts);
}

media::CameraCaptureOptions capture_options(const Command& cmd) {
  const webview::StateRegistry* states = cmd.env().states;
  std::shared_ptr<media::CameraCaptureOptions> chosen =
      states ? states->get<media::CameraCaptureOptions>() : nullptr;
  return chosen ? *chosen : media::CameraCaptureOptions{};
}

Task<void> keeper_camera_start(Command cmd) {
  const media::CameraCaptureOptions options = capture_options(cmd);
  auto work = [&options] { return media::run_camera_scan_capture(options); };
  std::expected<Result<void>, std::string> started =
      co_await cmd.env().runtime->blocking_to_end(work);
  if (!started) co_return cmd.fail(shell::camera_start_join_error(started.error()));
  cmd.answer(*started);
}

Task<void> keeper_camera_frame(Command cmd) {
  cmd.resolve(json::to_value(media::snapshot_camera_scan()));
  co_return;
}

Task<void> keeper_camera_stop(Command cmd) {
  // Null in every case: a stop that failed in the background is not reported.
  auto work = [] {
    media::stop_camera_scan_capture();
    return true;
  };
  (void)co_await cmd.env().runtime->blocking_to_end(work);
  cmd.resolve(json::Value());
}

}  // namespace

void register_keeper_commands(CommandRegistry& registry) {
  add_bridges(registry, kKeeperRows);
  registry.add_task("keeper_read_import_file", keeper_read_import_file);
  registry.add_task("keeper_decode_qr", keeper_decode_qr);
  registry.add_task("keeper_camera_start", keeper_camera_start);
  registry.add_task("keeper_camera_frame", keeper_camera_frame);
  registry.add_task("keeper_camera_stop", keeper_camera_stop);
}

}  // namespace tavrin::app
