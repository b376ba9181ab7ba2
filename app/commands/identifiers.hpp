// The user's own identifiers and what hangs off them: listing, creating and
// importing them, their key event logs, watchers, OOBIs and witnesses, their
// removal and archives, the name registry, server invites, and issuing a
// credential or adding an OCA repository to a governance. The service does
// all of the work; these commands carry the page's values to it and its
// answers back.
#pragma once

#include <optional>
#include <string>

#include "app/commands/dispatcher.hpp"
#include "base/async/task.hpp"
#include "base/result.hpp"
#include "daemon-client/records/names.hpp"

namespace tavrin::daemon {
class DaemonClient;
}

namespace tavrin::app {

// GET "/names/credential?identifier_alias=..&name=..[&server_url=..]", the
// server URL only when given (an empty one included).
Task<Result<NameCredential>> service_get_NameCredential(daemon::DaemonClient& client,
                                                        std::string alias, std::string name,
                                                        std::optional<std::string> server_url);

void register_identifier_commands(CommandRegistry& registry);

}  // namespace tavrin::app
