#include "app/commands/channels.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/calendar_invites.hpp"
#include "app/commands/bridge_table.hpp"
#include "app/shell/openable_paths.hpp"
#include "base/json/reader.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/records/devices.hpp"
#include "daemon-client/records/spaces.hpp"
#include "daemon-client/records/usage.hpp"
#include "daemon-client/records/vault.hpp"
#include "daemon-client/service_path.hpp"

namespace tavrin::app {
namespace {

// An answer that must be JSON (an empty body counts as null) but that the
// page does not see: it gets null.
struct DroppedJson {};

std::string to_page_text(const DroppedJson&) {
  return "null";
}

}  // namespace
}  // namespace tavrin::app

template <>
struct tavrin::daemon::AnswerReader<tavrin::app::DroppedJson> {
  static json::Decoded<app::DroppedJson> from_value(const json::Value&) {
    return app::DroppedJson{};
  }
  static json::Decoded<app::DroppedJson> from_text(std::string_view text) {
    json::Decoded<json::Value> value = json::parse(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return app::DroppedJson{};
  }
};

namespace tavrin::app {
namespace {

using json::Value;

// Untyped answers reach the page re-sorted by key, an empty one as null.
constexpr auto kChannelsRows = bridge_table(
    // Listing, details and creation.
    bridge<std::vector<ChannelSummary>>("list_channels", "GET", "/messaging/channels",
                                        query("ownerAid", "owner_aid").optional()),
    bridge<ChannelDetail>("get_channel", "GET", "/messaging/channels/{said}"),
    bridge<CreateChannelResult>(
        "create_channel", "POST", "/messaging/channels", member("senderAlias", "sender_alias"),
        member("channelType", "channel_type"), member("topic").or_null(),
        member("description").or_null(), member("avatar").or_null(), member("background").or_null(),
        member<std::vector<std::string>>("members")),
    bridge<ChannelDetail>("set_channel_history_consent", "POST",
                          "/messaging/channels/{said}/history_consent",
                          member("consent").or_null()),

    // Messages: reading, windows, sync and older pages.
    bridge<std::vector<ChannelMessage>>("get_channel_messages", "GET",
                                        "/messaging/channels/{said}/messages",
                                        query<std::uint64_t>("fromSn", "from_sn").optional()),
    bridge<std::vector<ChannelMessage>>("get_channel_messages_window", "GET",
                                        "/messaging/channels/{said}/messages",
                                        query<std::uint64_t>("untilSn", "until_sn").optional(),
                                        query("untilTs", "until_ts").optional(),
                                        query<std::uint64_t>("untilLc", "until_lc").optional(),
                                        query<std::uint32_t>("limit").optional()),
    bridge<std::vector<ChannelMessage>>("sync_channel_messages", "POST",
                                        "/messaging/channels/{said}/messages/sync",
                                        member("senderAlias", "sender_alias"),
                                        member<bool>("fullSync", "full_sync").or_default("false")),
    bridge<std::vector<ChannelMessage>>(
        "fetch_older_channel_messages", "POST", "/messaging/channels/{said}/messages/fetch_older",
        member("senderAlias", "sender_alias"), member<std::uint64_t>("beforeSn", "before_sn"),
        member<std::uint32_t>("limit").or_default("200")),

    // Sending, read marks and history.
    bridge<SendMessageResult>("send_channel_message", "POST", "/messaging/channels/{said}/send",
                              member("senderAlias", "sender_alias"), member("content")),
    bridge<DroppedJson>("mark_channel_read", "POST", "/messaging/channels/{said}/read", empty_body),
    bridge<Value>("auto_request_channel_history", "POST",
                  "/messaging/channels/{said}/auto_request_history",
                  member("senderAlias", "sender_alias")),
    bridge<Value>("request_channel_history", "POST", "/messaging/channels/{said}/request_history",
                  member("senderAlias", "sender_alias"), member("peerAid", "peer_aid"),
                  member<std::uint64_t>("fromSn", "from_sn").or_null(),
                  member<std::uint64_t>("untilSn", "until_sn").or_null(),
                  member<std::uint32_t>("limit").or_default("1000")),

    // Files: resolving and forwarding register no path.
    bridge<Value>("resolve_channel_file", "GET",
                  "/messaging/channels/{said}/files/{entryId}/resolve"),
    bridge<ChannelFileEntry>("forward_channel_file", "POST",
                             "/messaging/channels/{targetSaid}/forward-file",
                             member("sourceChannelSaid", "source_channel_said"),
                             member("sourceEntryId", "source_entry_id"),
                             member("senderAlias", "sender_alias"), member("note").or_null()),
    bridge<ChannelMessage>("forward_channel_message", "POST",
                           "/messaging/channels/{targetSaid}/forward-message",
                           member("sourceChannelSaid", "source_channel_said"),
                           member<std::uint64_t>("sourceMessageSn", "source_message_sn"),
                           member("senderAlias", "sender_alias")),

    // The vault.
    bridge<VaultUploadResult>("vault_upload", "POST", "/messaging/vault/upload",
                              member("senderAlias", "sender_alias"), member("data")),
    bridge<VaultDownloadResult>("vault_download", "POST", "/messaging/vault/download",
                                member("url")),
    bridge<std::vector<VaultUploadRecord>>("list_my_vault_uploads", "GET",
                                           "/messaging/vault/uploads"),

    // Anonymous groups and report drops.
    bridge<ChannelDetail>("create_anon_group", "POST", "/messaging/anon_groups",
                          member("senderAlias", "sender_alias"), member("title"),
                          member("description").or_null(),
                          member("writePolicy", "write_policy").or_null()),
    bridge<Value>("invite_anon_member", "POST", "/messaging/anon_groups/{said}/invite",
                  member("senderAlias", "sender_alias"), member("memberAid", "member_aid")),
    bridge<std::vector<std::string>>("anon_group_participants", "GET",
                                     "/messaging/anon_groups/{said}/participants"),
    bridge<Value>("anon_group_attribution", "GET", "/messaging/anon_groups/{said}/attribution"),
    bridge<ChannelDetail>("create_report_drop", "POST", "/messaging/report_drops",
                          member("senderAlias", "sender_alias"), member("title"),
                          member("description").or_null()),
    bridge<Value>("report_drop_link", "GET", "/messaging/report_drops/{said}/link"),
    bridge<Value>("report_target_preview", "POST", "/messaging/reports/preview", member("link")),
    bridge<Value>("submit_anonymous_report", "POST", "/messaging/reports/submit", member("link"),
                  member("body")),

    // Relay usage and drain devices: a service without a record answers null.
    bridge<std::optional<UsageResponse>>("get_drossvel_usage", "GET", "/messaging/usage",
                                         query("alias"), query("reason").optional()),
    bridge<std::optional<TierCatalogue>>("get_drossvel_tier_catalogue", "GET", "/messaging/tiers",
                                         query("alias"), query<bool>("force")),
    bridge<std::optional<DrainDevicesResponse>>("list_drain_devices", "GET", "/messaging/devices",
                                                query("alias")),

    // Membership and invitations.
    bridge<InviteResult>("invite_to_channel", "POST", "/messaging/channels/{said}/invite",
                         member("senderAlias", "sender_alias"), member("targetAid", "target_aid"),
                         member("role").or_null()),
    bridge<Value>("remove_channel_member", "POST", "/messaging/channels/{said}/remove",
                  member("senderAlias", "sender_alias"), member("targetAid", "target_aid")),
    bridge<Value>("accept_invite", "POST", "/messaging/channels/{said}/accept",
                  member("senderAlias", "sender_alias")),
    bridge<Value>("reject_invite", "POST", "/messaging/channels/{said}/reject",
                  member("senderAlias", "sender_alias")),
    bridge<Value>("leave_channel", "POST", "/messaging/channels/{said}/leave",
                  member("senderAlias", "sender_alias")),
    bridge<Value>("unarchive_channel", "POST", "/messaging/channels/{said}/unarchive",
                  member("senderAlias", "sender_alias")),
    bridge<Value>("delete_channel", "POST", "/messaging/channels/{said}/delete",
                  member("senderAlias", "sender_alias"), member<bool>("purgeLocal", "purge_local")),

    // The roster.
    bridge<ChannelRosterView>("channel_roster", "GET", "/messaging/channels/{said}/roster"),
    bridge<Value>("reanchor_channel_roster", "POST", "/messaging/channels/{said}/reanchor",
                  member("senderAlias", "sender_alias"), member<bool>("force").or_default("false")),
    bridge<Value>("acknowledge_roster_breach", "POST", "/messaging/channels/{said}/roster_ack",
                  empty_body));

// The acting alias is read before the channel it changes.
Task<void> update_channel(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto sender_alias = cmd.arg<std::string>("senderAlias");
  if (!sender_alias) co_return;
  auto said = cmd.arg<std::string>("said");
  if (!said) co_return;
  json::Object body{{"sender_alias", std::move(*sender_alias)}};
  for (const char* key : {"topic", "description", "avatar", "background"}) {
    auto text = cmd.optional_arg<std::string>(key);
    if (!text) co_return;
    body.insert(key, *text ? Value(std::move(**text)) : Value());
  }
  Result<std::string> path = daemon::service_path("/messaging/channels", *said, "/update");
  cmd.answer(co_await client->post<ChannelDetail>(std::move(path), Value(std::move(body))));
}

// The alias is read before the device it names.
Task<void> forget_drain_device(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto alias = cmd.arg<std::string>("alias");
  if (!alias) co_return;
  auto device_id = cmd.arg<std::string>("deviceId");
  if (!device_id) co_return;
  Result<std::string> path = daemon::service_path("/messaging/devices", *device_id);
  if (path) *path += daemon::query_suffix({{"alias", *alias}});
  Result<Value> answer = co_await client->del<Value>(std::move(path));
  if (!answer) co_return cmd.fail(answer.error());
  cmd.resolve(Value());
}

// Only a "retried" that is a boolean counts; anything else is false.
Task<void> retry_channel_send(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto said = cmd.arg<std::string>("said");
  if (!said) co_return;
  auto server_id = cmd.arg<std::string>("serverId");
  if (!server_id) co_return;
  Result<std::string> path = daemon::service_path("/messaging/channels", *said, "/retry_send");
  Value body = Value::object({{"server_id", std::move(*server_id)}});
  Result<Value> answer = co_await client->post<Value>(std::move(path), std::move(body));
  if (!answer) co_return cmd.fail(answer.error());
  const Value* retried = answer->find("retried");
  const bool* flag = retried ? retried->if_bool() : nullptr;
  cmd.resolve(Value(flag != nullptr && *flag));
}

// Fetches the whole channel each time: nothing is cached.
Task<void> channel_invite_update_is_quiet(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto said = cmd.arg<std::string>("said");
  if (!said) co_return;
  auto message_id = cmd.arg<std::string>("messageId");
  if (!message_id) co_return;
  Result<std::string> path = daemon::service_path("/messaging/channels", *said, "/messages");
  Result<std::vector<ChannelMessage>> messages =
      co_await client->get<std::vector<ChannelMessage>>(std::move(path));
  if (!messages) co_return cmd.fail(messages.error());
  cmd.resolve(Value(tavrin::channel_invite_update_is_quiet(*messages, *message_id)));
}

Task<void> share_file_in_channel(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto said = cmd.arg<std::string>("said");
  if (!said) co_return;
  ShareFileRequest request;
  auto sender_alias = cmd.arg<std::string>("senderAlias");
  if (!sender_alias) co_return;
  request.sender_alias = std::move(*sender_alias);
  auto file_path = cmd.arg<std::string>("filePath");
  if (!file_path) co_return;
  request.file_path = std::move(*file_path);
  auto read = [&cmd]<class T>(std::string_view key, std::optional<T>& into) {
    auto value = cmd.optional_arg<T>(key);
    if (!value) return false;
    into = std::move(*value);
    return true;
  };
  if (!read("note", request.note) || !read("retentionDays", request.retention_days) ||
      !read("clientTempId", request.client_temp_id) || !read("replyToSn", request.reply_to_sn) ||
      !read("replyToId", request.reply_to_id) || !read("replyToSender", request.reply_to_sender) ||
      !read("sharingMode", request.sharing_mode) ||
      !read("confidentiality", request.confidentiality) || !read("sign", request.sign) ||
      !read("poster", request.poster))
    co_return;
  cmd.answer(co_await share_channel_file(*client, *said, std::move(request)));
}

// The local paths the service names become openable: the file's own path,
// then the one it was already at.
void add_entry_paths(std::vector<std::string>& paths, const ChannelFileEntry& entry) {
  if (entry.local_path) paths.push_back(*entry.local_path);
  if (entry.existing_local_path) paths.push_back(*entry.existing_local_path);
}

Task<void> list_channel_files(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto openable = cmd.state<shell::OpenablePaths>("openable");
  if (!openable) co_return;
  auto said = cmd.arg<std::string>("said");
  if (!said) co_return;
  Result<std::string> path = daemon::service_path("/messaging/channels", *said, "/files");
  Result<std::vector<ChannelFileEntry>> entries =
      co_await client->get<std::vector<ChannelFileEntry>>(std::move(path));
  if (entries) {
    std::vector<std::string> paths;
    for (const ChannelFileEntry& entry : *entries) add_entry_paths(paths, entry);
    co_await openable->allow_all(*cmd.env().runtime, std::move(paths));
  }
  cmd.answer(entries);
}

// Download and cache: one entry back, its paths made openable.
template <bool kDownload>
Task<void> fetch_channel_file(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto openable = cmd.state<shell::OpenablePaths>("openable");
  if (!openable) co_return;
  auto said = cmd.arg<std::string>("said");
  if (!said) co_return;
  auto entry_id = cmd.arg<std::string>("entryId");
  if (!entry_id) co_return;
  auto sender_alias = cmd.arg<std::string>("senderAlias");
  if (!sender_alias) co_return;
  json::Object body{{"sender_alias", std::move(*sender_alias)}};
  if constexpr (kDownload) {
    // The save path is the service's to judge: naming the file is the point.
    auto save_path = cmd.arg<std::string>("savePath");
    if (!save_path) co_return;
    body.insert("save_path", std::move(*save_path));
  } else {
    auto register_file = cmd.optional_arg<bool>("register");
    if (!register_file) co_return;
    body.insert("register", register_file->value_or(false));
    body.insert("save_path", Value(""));
  }
  Result<std::string> path = daemon::service_path("/messaging/channels", *said, "/files", *entry_id,
                                                  kDownload ? "/download" : "/cache");
  Result<ChannelFileEntry> entry =
      co_await client->post<ChannelFileEntry>(std::move(path), Value(std::move(body)));
  if (entry) {
    std::vector<std::string> paths;
    add_entry_paths(paths, *entry);
    co_await openable->allow_all(*cmd.env().runtime, std::move(paths));
  }
  cmd.answer(entry);
}

}  // namespace

// The body is built as a JSON value and sent as one on both roads: members in
// key order, nested ones too, and the seal's 32-bit coordinates widened, so
// the HTTP text is the one the WebSocket carries.
Task<Result<ShareFileResult>> share_channel_file(daemon::DaemonClient& client,
                                                 const std::string& said,
                                                 ShareFileRequest request) {
  return client.post<ShareFileResult>(
      daemon::service_path("/messaging/channels", said, "/share-file"), json::to_value(request));
}

void register_channel_commands(CommandRegistry& r) {
  add_bridges(r, kChannelsRows);
  r.add_task("update_channel", update_channel);
  r.add_task("forget_drain_device", forget_drain_device);
  r.add_task("retry_channel_send", retry_channel_send);
  r.add_task("channel_invite_update_is_quiet", channel_invite_update_is_quiet);
  r.add_task("share_file_in_channel", share_file_in_channel);
  r.add_task("list_channel_files", list_channel_files);
  r.add_task("download_channel_file", fetch_channel_file<true>);
  r.add_task("cache_channel_file", fetch_channel_file<false>);
}

}  // namespace tavrin::app
