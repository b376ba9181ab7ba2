#include "app/commands/spaces.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "app/shell/opener.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timing.hpp"
#include "base/error_chain.hpp"
#include "base/json/record.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/records/room_requests.hpp"
#include "daemon-client/records/rooms.hpp"
#include "daemon-client/records/spaces.hpp"
#include "daemon-client/request.hpp"
#include "daemon-client/service_path.hpp"

namespace tavrin::app {
namespace {

// POST "/spaces/{}/import": both members always, "" naming no folder.
struct SpaceImportBody {
  std::vector<std::string> paths;
  std::string folder;
};

}  // namespace
}  // namespace tavrin::app

template <>
inline constexpr auto tavrin::json::record_of<tavrin::app::SpaceImportBody> =
    json::record("SpaceImportBody", json::member("paths", &app::SpaceImportBody::paths),
                 json::member("folder", &app::SpaceImportBody::folder));

namespace tavrin::app {
namespace {

using json::Value;

// Records the page sends whole (a new space, the protection rules) are
// written anew from what their readers took, so keys the page added never
// reach the service.
constexpr auto kSpaceRows = bridge_table(
    // Creation and listing.
    bridge<std::vector<SpaceView>>("list_spaces", "GET", "/spaces"),
    bridge<SpaceView>("get_space", "GET", "/spaces/{spaceId}"),
    bridge<SpaceView>("create_space", "POST", "/spaces", body_arg<NewSpace>("req")),

    // Contributions.
    bridge<Value>("contribute_to_space", "POST", "/spaces/{spaceId}/contribute"),
    bridge<Value>("list_space_contributions", "GET", "/spaces/{spaceId}/contributions"),

    // Membership, protection and closing.
    bridge<SpaceView>("add_space_member", "POST", "/spaces/{spaceId}/members", member("aid"),
                      member("name").or_null(), member<SpaceRole>("role").or_null(), in_order),
    bridge<SpaceView>("set_space_member_role", "PATCH", "/spaces/{spaceId}/members/{aid}",
                      member<SpaceRole>("role")),
    bridge<SpaceView>("remove_space_member", "DELETE", "/spaces/{spaceId}/members/{aid}"),
    bridge<SpaceView>("set_space_protection", "PUT", "/spaces/{spaceId}/protection",
                      body_arg<std::vector<PathPolicy>>("rules")),
    bridge<Value>("leave_space", "POST", "/spaces/{spaceId}/leave"),
    bridge<SpaceView>("close_space", "POST", "/spaces/{spaceId}/close"));

// Imports and documents may take the service an hour, on either road.
Duration long_wait() {
  return std::chrono::duration_cast<Duration>(timings().long_request_timeout);
}

Task<void> import_into_space(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto space_id = cmd.arg<std::string>("spaceId");
  if (!space_id) co_return;
  auto paths = cmd.arg<std::vector<std::string>>("paths");
  if (!paths) co_return;
  auto folder = cmd.optional_arg<std::string>("folder");
  if (!folder) co_return;
  SpaceImportBody body{std::move(*paths), std::move(*folder).value_or("")};
  Result<SpaceImport> imported = co_await daemon::post_with_timeout<SpaceImport>(
      *client, daemon::service_path("/spaces", *space_id, "/import"), std::move(body), long_wait());
  cmd.answer(imported);
}

// A document without a policy of its own takes the default one.
Task<void> add_space_document(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto space_id = cmd.arg<std::string>("spaceId");
  if (!space_id) co_return;
  auto name = cmd.optional_arg<std::string>("name");
  if (!name) co_return;
  auto path = cmd.optional_arg<std::string>("path");
  if (!path) co_return;
  auto bytes_b64 = cmd.optional_arg<std::string>("bytesB64");
  if (!bytes_b64) co_return;
  auto mime = cmd.optional_arg<std::string>("mime");
  if (!mime) co_return;
  auto policy = cmd.optional_arg<DocPolicy>("policy");
  if (!policy) co_return;
  AddRoomDocumentRequest body{std::move(*name),
                              std::move(*mime),
                              std::move(*bytes_b64),
                              std::move(*path),
                              std::move(*policy).value_or(DocPolicy{}),
                              false};
  Result<RoomChange> added = co_await daemon::post_with_timeout<RoomChange>(
      *client, daemon::service_path("/spaces", *space_id, "/documents"), std::move(body),
      long_wait());
  cmd.answer(added);
}

// A folder sets the source; no folder removes it.
Task<void> set_space_source(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto space_id = cmd.arg<std::string>("spaceId");
  if (!space_id) co_return;
  auto local_root = cmd.optional_arg<std::string>("localRoot");
  if (!local_root) co_return;
  daemon::PathArg path = daemon::service_path("/spaces", *space_id, "/source");
  Result<SpaceView> space = std::unexpected(Error("no request"));
  if (*local_root) {
    Value body = Value::object({{"local_root", std::move(**local_root)}});
    space = co_await client->put<SpaceView>(std::move(path), std::move(body));
  } else {
    space = co_await client->del<SpaceView>(std::move(path));
  }
  cmd.answer(space);
}

// Following links, as the desktop would; a path the system cannot even take
// (an inner NUL byte) names no directory.
bool is_existing_directory(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The folder handed to the desktop, or why it was not.
std::optional<TavrinError> open_source_folder(shell::Opener& opener, const std::string& root) {
  if (!is_existing_directory(root))
    return tavrin_error_not_found(
        root + " is missing: it was moved or deleted. Put it back there, or choose another folder");
  Result<void> opened = opener.open_with_default_app(root);
  if (!opened) return tavrin_error_from_display(opened.error());
  return std::nullopt;
}

// Null once the folder is open. Work that threw on the pool gave no error of
// its own; the page still gets one.
void answer_opened(Command& cmd,
                   const std::expected<std::optional<TavrinError>, std::string>& ended) {
  if (!ended) return cmd.fail(tavrin_error_from_display("open task failed: " + ended.error()));
  if (*ended) return cmd.fail(**ended);
  cmd.resolve(Value());
}

// Only the folder the service names for this device is opened, and only
// while it is still there.
Task<void> open_space_source(Command cmd) {
  auto opener = cmd.state<shell::Opener>("app");
  if (!opener) co_return;
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto space_id = cmd.arg<std::string>("spaceId");
  if (!space_id) co_return;
  Result<SpaceView> space =
      co_await client->get<SpaceView>(daemon::service_path("/spaces", *space_id));
  if (!space) co_return cmd.fail(space.error());
  if (!space->source_root)
    co_return cmd.fail(tavrin_error_not_found("this space reads no folder on this device"));
  // The check and the desktop's launcher may block: the pool runs them.
  auto work = [&] { return open_source_folder(*opener, *space->source_root); };
  auto ended = co_await cmd.env().runtime->blocking_to_end(work);
  answer_opened(cmd, ended);
}

}  // namespace

void register_space_commands(CommandRegistry& r) {
  add_bridges(r, kSpaceRows);
  r.add_task("import_into_space", import_into_space);
  r.add_task("add_space_document", add_space_document);
  r.add_task("set_space_source", set_space_source);
  r.add_task("open_space_source", open_space_source);
}

}  // namespace tavrin::app
