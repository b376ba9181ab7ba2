#include "app/calls/call_tasks.hpp"

namespace tavrin::calls {

// Interim form until the key follower lands.
void spawn_call_key_follower(Runtime&, daemon::DaemonClient, std::string,
                             std::weak_ptr<call::CallEngine>, CallKeyGrant) {}

}  // namespace tavrin::calls
