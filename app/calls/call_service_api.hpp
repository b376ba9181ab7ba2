// The call signalling entries of the local service's API. The call id is one
// percent-encoded path segment; answers are JSON (null for an empty body).
#pragma once

#include <string>

#include "base/async/runtime.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

namespace tavrin::daemon {
class DaemonClient;
}

namespace tavrin::calls {

// POST "/calls/{id}/share" with {"on": on}.
Task<Result<json::Value>> request_call_share(daemon::DaemonClient& client, std::string call_id,
                                             bool on);
// POST "/calls/{id}/hangup" without a body.
Task<Result<json::Value>> request_call_hangup(daemon::DaemonClient& client, std::string call_id);
// POST "/calls/{id}/description" with the caller's body.
Task<Result<json::Value>> request_call_description(daemon::DaemonClient& client,
                                                   std::string call_id, json::Value body);
// GET "/calls/{id}/key".
Task<Result<json::Value>> request_call_key(daemon::DaemonClient& client, std::string call_id);

}  // namespace tavrin::calls
