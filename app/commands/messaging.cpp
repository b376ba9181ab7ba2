#include "app/commands/messaging.hpp"

#include <string>
#include <utility>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/records/messaging.hpp"
#include "daemon-client/request.hpp"
#include "daemon-client/service_path.hpp"

namespace tavrin::app {
namespace {

// GET "/messaging/acl?identifier_alias=...": an identity's access list.
struct AclResponse {
  std::vector<AclEntry> entries;
};

}  // namespace
}  // namespace tavrin::app

template <>
inline constexpr auto tavrin::json::record_of<tavrin::app::AclResponse> =
    json::record("AclResponse", json::member("entries", &app::AclResponse::entries));

namespace tavrin::app {
namespace {

using json::Value;

// Untyped answers reach the page re-sorted by key, an empty one as null.
constexpr auto kMessagingRows = bridge_table(
    // Registration, sending and sync.
    bridge<Value>("messaging_register", "POST", "/messaging/register",
                  member("identifierAlias", "identifier_alias"),
                  member("inviteToken", "invite_token").or_null()),
    bridge<ChatMessage>("messaging_send", "POST", "/messaging/send",
                        member("senderAlias", "sender_alias"),
                        member("recipientAid", "recipient_aid"), member("content")),
    bridge<Value>("messaging_sync", "POST", "/messaging/sync", member("aid").or_null(),
                  member("senderAlias", "sender_alias")),

    // Conversations.
    bridge<std::vector<ConversationSummary>>("list_conversations", "GET",
                                             "/messaging/conversations"),
    bridge<std::vector<ChatMessage>>("get_conversation", "GET", "/messaging/conversations/{aid}",
                                     query<std::uint64_t>("limit").optional()),

    // Status, read marks, typing and the end-to-end session.
    bridge<MessagingStatus>("messaging_status", "GET", "/messaging/status"),
    bridge<Value>("messaging_mark_read", "POST", "/messaging/read",
                  member<std::vector<std::string>>("messageIds", "message_ids")),
    bridge<Value>("messaging_typing", "POST", "/messaging/typing",
                  member("recipientAid", "recipient_aid")),
    bridge<Value>("messaging_ws_status", "GET", "/messaging/ws/events"),
    bridge<Value>("messaging_e2e_status", "GET", "/messaging/e2e/status"),
    bridge<Value>("messaging_e2e_reset_session", "POST", "/messaging/e2e/reset-session/{aid}"),

    // Configuration, servers, sign-in and the log.
    bridge<Value>("messaging_update_config", "PUT", "/messaging/config", member("url").or_null()),
    bridge<Value>("messaging_servers_get", "GET", "/messaging/identities/{alias}/servers"),
    bridge<Value>("messaging_servers_set", "PUT", "/messaging/identities/{alias}/servers",
                  member("primary"), member("standby").or_null()),
    bridge<Value>("messaging_servers_use", "POST", "/messaging/identities/{alias}/servers/active",
                  member("which", "use")),
    bridge<Value>("messaging_authenticate", "POST", "/messaging/authenticate",
                  member("identifierAlias", "identifier_alias")),
    bridge<Value>("messaging_logout", "POST", "/messaging/logout", empty_body),
    bridge<MessagingLogsResponse>("messaging_logs", "GET", "/messaging/logs"),

    // Access lists; the read is a function of its own.
    bridge<Value>("messaging_set_acl", "PUT", "/messaging/acl",
                  member("identifierAlias", "identifier_alias"),
                  member<std::vector<std::string>>("aids")),
    bridge<Value>("messaging_resync_acl", "POST", "/messaging/acl/resync",
                  member("identifierAlias", "identifier_alias"),
                  member<std::vector<std::string>>("extraAids", "extra_aids")));

constexpr char kAclContext[] = "parse acl response";

Result<AclResponse> read_acl_answer(const daemon::HttpResponse& answer) {
  if (answer.body_error) return std::unexpected(answer.body_error->context(kAclContext));
  json::Decoded<AclResponse> acl = json::read_text<AclResponse>(answer.body);
  if (!acl) return std::unexpected(daemon::detail::decode_error(kAclContext, acl.error()));
  return std::move(*acl);
}

// The access list is read over HTTP only, even while the WebSocket is up.
Task<void> messaging_get_acl(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto alias = cmd.arg<std::string>("identifierAlias");
  if (!alias) co_return;
  const std::string path = "/messaging/acl" + daemon::query_suffix({{"identifier_alias", *alias}});
  Result<daemon::HttpResponse> answer = co_await daemon::get_response(*client, path);
  if (!answer) co_return cmd.fail(answer.error());
  cmd.answer(read_acl_answer(*answer));
}

}  // namespace

void register_messaging_commands(CommandRegistry& r) {
  add_bridges(r, kMessagingRows);
  r.add_task("messaging_get_acl", messaging_get_acl);
}

}  // namespace tavrin::app
