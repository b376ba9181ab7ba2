#include "app/calls/call_service_api.hpp"

#include <utility>

#include "daemon-client/client.hpp"
#include "daemon-client/request.hpp"
#include "daemon-client/service_path.hpp"

namespace tavrin::calls {
namespace {

// "/calls/<id><suffix>" with the id as one encoded segment. Built outside the
// coroutines: GCC 12 mishandles literal temporaries inside a co_await.
Result<std::string> call_path(const std::string& call_id, std::string_view suffix) {
  return daemon::service_path("/calls", call_id, suffix);
}

}  // namespace

Task<Result<json::Value>> request_call_share(daemon::DaemonClient& client, std::string call_id,
                                             bool on) {
  Result<std::string> path = call_path(call_id, "/share");
  json::Value body = json::Value::object({{"on", on}});
  co_return co_await daemon::post<json::Value>(client, std::move(path), std::move(body));
}

Task<Result<json::Value>> request_call_hangup(daemon::DaemonClient& client, std::string call_id) {
  Result<std::string> path = call_path(call_id, "/hangup");
  co_return co_await daemon::post_empty<json::Value>(client, std::move(path));
}

Task<Result<json::Value>> request_call_description(daemon::DaemonClient& client,
                                                   std::string call_id, json::Value body) {
  Result<std::string> path = call_path(call_id, "/description");
  co_return co_await daemon::post<json::Value>(client, std::move(path), std::move(body));
}

Task<Result<json::Value>> request_call_key(daemon::DaemonClient& client, std::string call_id) {
  Result<std::string> path = call_path(call_id, "/key");
  co_return co_await daemon::get_json(client, std::move(path));
}

}  // namespace tavrin::calls
