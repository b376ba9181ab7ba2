#include "app/commands/calls.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/commands/bridge_table.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/service_path.hpp"

namespace tavrin::app {
namespace {

using json::Value;

// The service's answers are the page's business: each goes on as it came,
// an empty one as null.
constexpr auto kCallRows = bridge_table(
    bridge<Value>("call_dial", "POST", "/calls", member("channel"), member<bool>("video")),
    bridge<Value>("call_group_start", "POST", "/calls/group", member("channel"),
                  member<bool>("video")),
    bridge<Value>("call_join", "POST", "/calls/{callId}/join"),
    bridge<Value>("call_answer", "POST", "/calls/{callId}/answer"),
    bridge<Value>("call_list", "GET", "/calls"),
    bridge<Value>("call_history", "GET", "/calls/history", query<std::int64_t>("before").optional(),
                  query<std::uint32_t>("limit").optional()));

// Built outside the coroutine: GCC 12 mishandles literal temporaries inside
// a co_await.
Result<std::string> decline_path(const std::string& call_id) {
  return daemon::service_path("/calls", call_id, "/decline");
}

// A message, even an empty one, goes as {"message": ...}; without one the
// decline carries no body at all, which the service reads as "no message".
Task<void> call_decline(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) co_return;
  std::optional<std::optional<std::string>> message = cmd.optional_arg<std::string>("message");
  if (!message) co_return;
  Result<std::string> path = decline_path(*call_id);
  Result<Value> answer;
  if (*message) {
    Value body = Value::object({{"message", std::move(**message)}});
    answer = co_await client->post<Value>(std::move(path), std::move(body));
  } else {
    answer = co_await client->post_empty<Value>(std::move(path));
  }
  cmd.answer(answer);
}

}  // namespace

void register_call_signalling_commands(CommandRegistry& r) {
  add_bridges(r, kCallRows);
  r.add_task("call_decline", call_decline);
}

}  // namespace tavrin::app
