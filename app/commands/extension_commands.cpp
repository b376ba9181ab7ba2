// Registers the extension proxy's page commands.
#include "app/commands/extension_commands.hpp"

#include "app/commands/extension_proxy.hpp"

namespace tavrin::app {

namespace {

template <CommandReply (*Fn)(proxy::PairingManager&, const InvokePayload&)>
void with_pairing_and_args(Command& cmd) {
  auto pairing = cmd.state<proxy::PairingManager>("pairing");
  if (!pairing) return;
  cmd.answer_reply(Fn(*pairing, cmd.payload()));
}

// Removing a grant rewrites the grants file and syncs it to disk: that waits
// on the blocking pool, not on the GUI thread.
void revoke_grant(Command& cmd) {
  continue_off_gui_thread(cmd, with_pairing_and_args<revoke_extension_grant>);
}

void list_grants(Command& cmd) {
  auto pairing = cmd.state<proxy::PairingManager>("pairing");
  if (!pairing) return;
  cmd.reply_json(list_extension_grants(*pairing));
}

Task<void> proxy_url(Command cmd) {
  cmd.answer_reply(get_proxy_url());
  co_return;
}

Task<void> proxy_token(Command cmd) {
  cmd.answer_reply(get_proxy_token());
  co_return;
}

}  // namespace

void register_extension_commands(CommandRegistry& registry) {
  registry.add_inline("approve_extension_pairing",
                      with_pairing_and_args<approve_extension_pairing>);
  registry.add_inline("decline_extension_pairing",
                      with_pairing_and_args<decline_extension_pairing>);
  registry.add_inline("revoke_extension_grant", revoke_grant);
  registry.add_inline("list_extension_grants", list_grants);
  registry.add_task("get_proxy_url", proxy_url);
  registry.add_task("get_proxy_token", proxy_token);
}

}  // namespace tavrin::app
