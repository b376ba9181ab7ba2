#include "app/commands/contact_desks.hpp"

#include <string>
#include <utility>

#include "app/commands/bridge_table.hpp"
#include "daemon-client/client.hpp"

namespace tavrin::app {
namespace {

using daemon::NoContent;
using json::Value;

// Answers pass through re-sorted by key; the no-value answers (close,
// delete, remove, decline, leave) must be empty or null.
constexpr auto kContactDesksRows = bridge_table(
    // Desks.
    bridge<Value>("list_contact_desks", "GET", "/contact_desks"),
    bridge<Value>("update_contact_desk", "PUT", "/contact_desks/{desk}", body_arg("settings")),
    bridge<NoContent>("close_contact_desk", "DELETE", "/contact_desks/{desk}"),
    bridge<NoContent>("delete_contact_desk", "POST", "/contact_desks/{desk}/delete",
                      member("confirm")),
    bridge<Value>("list_contact_conversations", "GET", "/contact_desks/{desk}/conversations"),

    // A visitor's conversation.
    bridge<Value>("get_contact_conversation", "GET",
                  "/contact_desks/{desk}/conversations/{visitor}"),
    bridge<Value>("mark_contact_conversation_read", "POST",
                  "/contact_desks/{desk}/conversations/{visitor}/read"),
    bridge<Value>("reply_contact_conversation", "POST",
                  "/contact_desks/{desk}/conversations/{visitor}/reply", member("text"),
                  member("from").or_null()),
    bridge<Value>("block_contact_visitor", "PUT",
                  "/contact_desks/{desk}/conversations/{visitor}/block", member<bool>("blocked")),
    bridge<Value>("archive_contact_conversation", "PUT",
                  "/contact_desks/{desk}/conversations/{visitor}/archive",
                  member<bool>("archived")),
    bridge<Value>("assign_contact_conversation", "PUT",
                  "/contact_desks/{desk}/conversations/{visitor}/assign", member("to").or_null()),
    bridge<Value>("resolve_contact_conversation", "PUT",
                  "/contact_desks/{desk}/conversations/{visitor}/resolve",
                  member<bool>("resolved")),

    // Handlers and invitations.
    bridge<Value>("invite_contact_desk_handler", "POST", "/contact_desks/{desk}/handlers",
                  member("aid")),
    bridge<NoContent>("remove_contact_desk_handler", "DELETE",
                      "/contact_desks/{desk}/handlers/{aid}"),
    bridge<Value>("accept_contact_desk_invite", "POST", "/contact_desks/{desk}/accept",
                  member("name")),
    bridge<NoContent>("decline_contact_desk_invite", "POST", "/contact_desks/{desk}/decline"),
    bridge<NoContent>("leave_contact_desk", "POST", "/contact_desks/{desk}/leave"));

// The desk is made for `aid`: an object `settings` carries it as its "aid"
// member, whatever the page put there; any other settings value goes out
// as it is.
Task<void> create_contact_desk(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto aid = cmd.arg<std::string>("aid");
  if (!aid) co_return;
  auto settings = cmd.arg<Value>("settings");
  if (!settings) co_return;
  if (json::Object* object = settings->if_object()) object->insert("aid", Value(std::move(*aid)));
  cmd.answer(co_await client->post<Value>("/contact_desks", std::move(*settings)));
}

}  // namespace

void register_contact_desk_commands(CommandRegistry& r) {
  add_bridges(r, kContactDesksRows);
  r.add_task("create_contact_desk", create_contact_desk);
}

}  // namespace tavrin::app
