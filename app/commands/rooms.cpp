#include "app/commands/rooms.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "base/async/runtime.hpp"
#include "base/error_chain.hpp"
#include "base/json/record.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/records/room_requests.hpp"
#include "daemon-client/records/rooms.hpp"
#include "daemon-client/service_path.hpp"
#include "media/page_helpers.hpp"

namespace tavrin::app {
namespace {

// POST "/rooms": all three members always, a missing description as "".
struct NewRoomBody {
  std::string aid;
  std::string name;
  std::string description;
};

}  // namespace
}  // namespace tavrin::app

template <>
inline constexpr auto tavrin::json::record_of<tavrin::app::NewRoomBody> =
    json::record("NewRoomBody", json::member("aid", &app::NewRoomBody::aid),
                 json::member("name", &app::NewRoomBody::name),
                 json::member("description", &app::NewRoomBody::description));

namespace tavrin::app {
namespace {

using json::Value;

constexpr auto kRoomsRows = bridge_table(
    // Rooms.
    bridge<std::vector<DataRoom>>("list_rooms", "GET", "/rooms"),
    bridge<DataRoom>("get_room", "GET", "/rooms/{roomId}"),
    bridge<Value>("delete_room", "DELETE", "/rooms/{roomId}", flag("purge")),

    // Membership, scribe and capability.
    bridge<RoomChange>("add_room_member", "POST", "/rooms/{roomId}/members", member("aid"),
                       member("name").or_null(), in_order),
    bridge<RoomChange>("remove_room_member", "DELETE", "/rooms/{roomId}/members/{aid}"),
    bridge<DataRoom>("hand_over_room_scribe", "POST", "/rooms/{roomId}/scribe",
                     member("deviceAid", "device_aid")),
    bridge<DataRoomCapability>("get_room_capability", "GET", "/rooms/capability",
                               query("aid").nonempty(), flag("force")),

    // Documents. A document travels whole in the one body, so its upload
    // gets the long wait on both roads.
    bridge<RoomChange>("add_room_document", "POST", "/rooms/{roomId}/documents",
                       body_arg<AddRoomDocumentRequest>("request"),
                       timeout(&Timings::long_request_timeout)),
    bridge<OpenedDocument>("open_room_document", "POST", "/rooms/{roomId}/documents/{docId}/open",
                           empty_body),
    bridge<RoomChange>("remove_room_document", "DELETE", "/rooms/{roomId}/documents/{docId}"),
    bridge<RoomChange>("set_room_document_policy", "PATCH",
                       "/rooms/{roomId}/documents/{docId}/policy", body_arg<DocPolicy>("policy")),

    // Storage and offline copies.
    bridge<RoomStorage>("room_storage", "GET", "/rooms/{roomId}/storage"),
    bridge<std::vector<DocOfflineStatus>>("room_offline_status", "GET", "/rooms/{roomId}/offline"),

    // Agreements.
    bridge<AgreementStatusReport>("room_agreement_status", "GET",
                                  "/rooms/{roomId}/agreements/status"),
    bridge<RoomChange>("add_room_agreement", "POST", "/rooms/{roomId}/agreements",
                       body_arg<CreateAgreementRequest>("request")),
    bridge<RoomChange>("update_room_agreement", "PATCH", "/rooms/{roomId}/agreements/{agreementId}",
                       body_arg<UpdateAgreementRequest>("request")),
    bridge<RoomChange>("replace_room_agreement_text", "PUT",
                       "/rooms/{roomId}/agreements/{agreementId}/document",
                       body_arg<AgreementFile>("file")),
    bridge<Value>("sign_room_agreement", "POST", "/rooms/{roomId}/agreements/{agreementId}/sign",
                  empty_body),
    bridge<RoomChange>("retire_room_agreement", "DELETE",
                       "/rooms/{roomId}/agreements/{agreementId}"),

    // Links, log and attention.
    bridge<IssuedLink>("issue_room_link", "POST", "/rooms/{roomId}/links",
                       body_arg<NewLink>("request")),
    bridge<DataRoom>("revoke_room_link", "DELETE", "/rooms/{roomId}/links/{token}"),
    bridge<RoomLogReport>("get_room_log", "GET", "/rooms/{roomId}/log"),
    bridge<Value>("export_room_log", "GET", "/rooms/{roomId}/log/export"),
    bridge<RoomsAttention>("room_attention", "GET", "/rooms/attention"),
    bridge<RoomsAttention>("mark_room_seen", "POST", "/rooms/{roomId}/seen", empty_body),

    // Join requests.
    bridge<std::vector<PendingRoomJoin>>("list_room_join_requests", "GET", "/rooms/join-requests"),
    bridge<PendingRoomJoin>("request_room_join", "POST", "/rooms/join-requests",
                            body_arg<CreateJoinRequest>("request")),
    bridge<DataRoom>("decline_room_join", "POST", "/rooms/{roomId}/join-requests/{joinId}/decline",
                     empty_body));

Task<void> create_room(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto aid = cmd.arg<std::string>("aid");
  if (!aid) co_return;
  auto name = cmd.arg<std::string>("name");
  if (!name) co_return;
  auto description = cmd.optional_arg<std::string>("description");
  if (!description) co_return;
  NewRoomBody body{std::move(*aid), std::move(*name), std::move(*description).value_or("")};
  Result<DataRoom> created = co_await client->post<DataRoom>("/rooms", std::move(body));
  cmd.answer(created);
}

Task<void> open_protected_vornel(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto path = cmd.optional_arg<std::string>("path");
  if (!path) co_return;
  auto bytes_b64 = cmd.optional_arg<std::string>("bytesB64");
  if (!bytes_b64) co_return;
  ProtectedOpenRequest body{std::move(*path), std::move(*bytes_b64)};
  Result<OpenedDocument> opened =
      co_await client->post<OpenedDocument>("/rooms/protected/open", std::move(body));
  cmd.answer(opened);
}

// File work and PDF building run on the blocking pool, never on the
// runtime's own threads.
// Work that threw on the pool never gave its own error; the page still gets
// one, with what the runtime knows.
TavrinError blocking_failure(std::string_view what, const std::string& failure) {
  return tavrin_error_from_display(std::string(what) + failure);
}

Task<void> save_room_download(Command cmd) {
  auto path = cmd.arg<std::string>("path");
  if (!path) co_return;
  auto bytes_b64 = cmd.arg<std::string>("bytesB64");
  if (!bytes_b64) co_return;
  auto work = [&] { return media::save_bytes_to_chosen_path(*path, *bytes_b64); };
  auto ended = co_await cmd.env().runtime->blocking_to_end(work);
  if (!ended) co_return cmd.fail(blocking_failure("save task failed: ", ended.error()));
  if (!*ended) co_return cmd.fail(std::move(ended->error()));
  cmd.resolve(Value());
}

Task<void> room_build_raster_pdf(Command cmd) {
  auto pages = cmd.arg<std::vector<media::RasterPage>>("pages");
  if (!pages) co_return;
  auto work = [&] { return media::build_pdf_from_pages(*pages); };
  auto ended = co_await cmd.env().runtime->blocking_to_end(work);
  if (!ended) co_return cmd.fail(blocking_failure("PDF build task failed: ", ended.error()));
  if (!*ended) co_return cmd.fail(std::move(ended->error()));
  cmd.resolve(Value(std::move(**ended)));
}

// The approval revokes the link the request came through unless the page
// says otherwise.
Task<void> approve_room_join(Command cmd) {
  auto client = cmd.state<daemon::DaemonClient>("client");
  if (!client) co_return;
  auto room_id = cmd.arg<std::string>("roomId");
  if (!room_id) co_return;
  auto join_id = cmd.arg<std::string>("joinId");
  if (!join_id) co_return;
  auto revoke_link = cmd.optional_arg<bool>("revokeLink");
  if (!revoke_link) co_return;
  Value body = Value::object({{"revoke_link", revoke_link->value_or(true)}});
  Result<RoomChange> approved = co_await client->post<RoomChange>(
      daemon::service_path("/rooms", *room_id, "/join-requests", *join_id, "/approve"),
      std::move(body));
  cmd.answer(approved);
}

}  // namespace

void register_room_commands(CommandRegistry& r) {
  add_bridges(r, kRoomsRows);
  r.add_task("create_room", create_room);
  r.add_task("approve_room_join", approve_room_join);
  r.add_task("open_protected_vornel", open_protected_vornel);
  r.add_task("save_room_download", save_room_download);
  r.add_task("room_build_raster_pdf", room_build_raster_pdf);
}

}  // namespace tavrin::app
