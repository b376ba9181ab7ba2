#include "app/commands/channel_activity.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/records/channels.hpp"
#include "daemon-client/records/vault.hpp"
#include "daemon-client/records/wall.hpp"
#include "daemon-client/service_path.hpp"

namespace tavrin::app {
namespace {

using json::Value;

constexpr auto kChannelActivityRows = bridge_table(
    // Preferences.
    bridge<Value>("channel_prefs", "GET", "/messaging/channel-prefs"),
    bridge<Value>("set_channel_prefs", "PUT", "/messaging/channels/{said}/prefs",
                  body_arg("request")),

    // Membership, invitations and broadcasts.
    bridge<Value>("remove_from_channel", "POST", "/messaging/channels/{said}/remove",
                  member("senderAlias", "sender_alias"), member("targetAid", "target_aid")),
    bridge<Value>("set_member_role", "POST", "/messaging/channels/{said}/role",
                  member("senderAlias", "sender_alias"), member("targetAid", "target_aid"),
                  member("role")),
    bridge<std::vector<ChannelInvite>>("list_invites", "GET", "/messaging/invites"),
    bridge<std::vector<ChannelSummary>>("sync_channels", "POST", "/messaging/channels/sync",
                                        member("senderAlias", "sender_alias")),
    bridge<std::vector<ChannelInvite>>("sync_invites", "POST", "/messaging/invites/sync",
                                       member("senderAlias", "sender_alias")),
    bridge<ChannelDetail>("discover_broadcast", "GET", "/messaging/broadcasts/discover",
                          query("said"), query("brokerUrl", "broker_url").nonempty()),
    bridge<Value>("subscribe_broadcast", "POST", "/messaging/broadcasts/subscribe",
                  member("senderAlias", "sender_alias"), member("channelSaid", "channel_said"),
                  member("brokerUrl", "broker_url").or_null()),

    // Reactions.
    bridge<std::vector<ReactionSummary>>("toggle_reaction", "POST", "/reactions/toggle",
                                         member<Value>("target"),
                                         member("senderAlias", "sender_alias"), member("emoji")),

    // Outbox. A priority the page leaves out is "normal".
    bridge<Value>("outbox_list", "GET", "/outbox"),
    bridge<Value>("outbox_enqueue", "POST", "/outbox", member("action"), member<Value>("payload"),
                  member("priority").or_default(R"("normal")")),
    bridge<Value>("outbox_cancel", "DELETE", "/outbox/{id}/cancel"),

    // Files and inline media: only the path of a file crosses to the service.
    bridge<FileSharePayload>(
        "upload_channel_file", "POST", "/messaging/channels/{said}/upload-file",
        member("senderAlias", "sender_alias"), member("filePath", "file_path"),
        member("note").or_null(), member<json::Usize>("retentionDays", "retention_days").or_null(),
        member("clientTempId", "client_temp_id").or_null()),
    bridge<SendMessageResult>(
        "send_inline_media", "POST", "/messaging/channels/{said}/send-inline-media",
        member("senderAlias", "sender_alias"), member("body"),
        member<std::vector<FileSharePayload>>("images"),
        member<std::vector<std::optional<std::string>>>("sourcePaths", "source_paths"),
        member<std::uint64_t>("replyToSn", "reply_to_sn").or_null(),
        member("replyToId", "reply_to_id").or_null(),
        member("replyToSender", "reply_to_sender").or_null(), member("title").or_null()));

// The channel comes last in the query, although the page names it second.
Task<void> list_reactions(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto target_type = cmd.arg<std::string>("targetType");
  if (!target_type) co_return;
  auto channel_said = cmd.optional_arg<std::string>("channelSaid");
  if (!channel_said) co_return;
  auto message_id = cmd.arg<std::string>("messageId");
  if (!message_id) co_return;
  const std::string path = "/reactions" + daemon::query_suffix({{"target_type", *target_type},
                                                                {"message_id", *message_id},
                                                                {"channel_said", *channel_said}});
  cmd.answer(co_await client->get<std::vector<ReactionSummary>>(path));
}

// Each id encoded on its own, joined by a bare ","; the answer map is
// written in ascending id order.
Task<void> bulk_reactions(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto channel_said = cmd.arg<std::string>("channelSaid");
  if (!channel_said) co_return;
  auto message_ids = cmd.arg<std::vector<std::string>>("messageIds");
  if (!message_ids) co_return;
  std::string path =
      "/reactions/bulk" + daemon::query_suffix({{"channel_said", *channel_said}}) + "&message_ids=";
  for (std::size_t i = 0; i < message_ids->size(); ++i) {
    if (i > 0) path += ',';
    path += daemon::percent_encode_path_segment((*message_ids)[i]);
  }
  cmd.answer(co_await client->get<ReactionMap>(path));
}

// The alias is read before the object it names.
Task<void> delete_vault_object(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto alias = cmd.arg<std::string>("alias");
  if (!alias) co_return;
  auto said = cmd.arg<std::string>("said");
  if (!said) co_return;
  Result<std::string> path = daemon::service_path("/messaging/vault", *said);
  if (path) *path += daemon::query_suffix({{"alias", *alias}});
  cmd.answer(co_await client->del<VaultDeleteResult>(std::move(path)));
}

// A list filter is joined with "," first and then encoded whole; the parts
// go out as before, limit, kinds, sources whatever order the page used.
std::optional<std::string> joined(const std::optional<std::vector<std::string>>& list) {
  if (!list || list->empty()) return std::nullopt;
  std::string text = list->front();
  for (std::size_t i = 1; i < list->size(); ++i) text += "," + (*list)[i];
  return text;
}

Task<void> wall_list_entries(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto before = cmd.optional_arg<std::string>("before");
  if (!before) co_return;
  auto limit = cmd.optional_arg<json::Usize>("limit");
  if (!limit) co_return;
  auto kinds = cmd.optional_arg<std::vector<std::string>>("kinds");
  if (!kinds) co_return;
  auto sources = cmd.optional_arg<std::vector<std::string>>("sources");
  if (!sources) co_return;
  std::optional<std::string> limit_text;
  if (*limit) limit_text = std::to_string(std::uint64_t(**limit));
  const std::optional<std::string> kinds_text = joined(*kinds);
  const std::optional<std::string> sources_text = joined(*sources);
  const std::string path = "/wall/entries" + daemon::query_suffix({{"before", *before},
                                                                   {"limit", limit_text},
                                                                   {"kinds", kinds_text},
                                                                   {"sources", sources_text}});
  cmd.answer(co_await client->get<WallListResponse>(path));
}

}  // namespace

void register_channel_activity_commands(CommandRegistry& r) {
  add_bridges(r, kChannelActivityRows);
  r.add_task("list_reactions", list_reactions);
  r.add_task("bulk_reactions", bulk_reactions);
  r.add_task("delete_vault_object", delete_vault_object);
  r.add_task("wall_list_entries", wall_list_entries);
}

}  // namespace tavrin::app
