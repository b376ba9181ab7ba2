// The room rows through the real dispatcher against the fake service, over
// the WebSocket and over HTTP: each command once, encoded path segments,
// bodies read as records and written back with their defaults, and the
// arguments that stop a call before anything is sent.
#include <chrono>
#include <string>
#include <vector>

#include "app/commands/contacts.hpp"
#include "app/commands/p2p_commands.hpp"
#include "app/commands/rooms.hpp"
#include "bridge_fixture.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using tavrin::app::register_room_commands;
using tavrin::app::test::Answer;
using tavrin::app::test::BridgeCase;
using tavrin::app::test::failed;
using tavrin::app::test::nothing_sent;
using tavrin::app::test::page;
using tavrin::app::test::rejected;
using tavrin::app::test::sent;

const std::string kRoom = R"({"id":"r1","name":"Deal","owner_aid":"O","alias":"al","role":"owner",)"
                          R"("created_at":"t0","updated_at":"t1","x":[1]})";
const std::string kRoomPage =
    R"({"id":"r1","name":"Deal","description":"","owner_aid":"O","alias":"al","role":"owner",)"
    R"("created_at":"t0","updated_at":"t1","closed":false,"members":[],"documents":[],)"
    R"("copies":[],"links":[],"agreements":[],"my_agreements":{},"removed":false,)"
    R"("originals":[],"seq":0})";
const std::string kChange = R"({"room":)" + kRoom + R"(,"undelivered":["M"]})";
const std::string kChangePage = R"({"room":)" + kRoomPage + R"(,"undelivered":["M"]})";

const std::string kOpened =
    R"({"room_id":"r1","doc_id":"d1","name":"a.pdf","mime":"application/pdf","mode":"view",)"
    R"("access":"view_only","watermark":null,"copy_said":null,"bytes_b64":"QQ=="})";

const std::string kJoin =
    R"({"room_id":"r1","owner_aid":"O","join_id":"j1","alias":"al","requester_aid":"R",)"
    R"("created_at":"t","status":"waiting","reason":null})";
const std::string kJoinPage =
    R"({"room_id":"r1","owner_aid":"O","join_id":"j1","room_name":"","alias":"al",)"
    R"("requester_aid":"R","created_at":"t","status":"waiting"})";

const std::string kDotDot =
    R"(invalid path segment "..": a value placed in a service path may not be empty, "." or "..")";

const std::string kPolicy =
    R"({"access":"download","agreements":[],"credential_schemas":[],"guest_allowed":false})";
const std::string kDocumentDefaults =
    R"("bytes_b64":null,"mime":null,"name":null,"path":null,"policy":)" + kPolicy +
    R"(,"rasterised":false})";

const std::string kCapability =
    R"({"max_uses_cap":10,"otp_email":true,"links_available":false,"available":true,)"
    R"("max_link_ttl_secs":3600,"max_session_ttl_secs":60,"links_reason":null})";
const std::string kCapabilityPage =
    R"({"available":true,"links_available":false,"otp_email":true,"max_link_ttl_secs":3600,)"
    R"("max_session_ttl_secs":60,"max_uses_cap":10})";
const std::string kCapabilityFull =
    R"({"available":false,"reason":"offline","links_available":false,)"
    R"("links_reason":"link_cap_reached","message":"m","otp_email":false,)"
    R"("max_link_ttl_secs":1,"max_session_ttl_secs":2,"max_uses_cap":4294967295,)"
    R"("links_active":3,"links_cap":3})";

const std::string kIssued =
    R"({"warnings":["w"],"url":"https://x/l","link":{"token":"t","doc_id":"d1","label":"L",)"
    R"("viewer_url":"v","created_at":"c","purpose":"document"}})";
const std::string kIssuedPage =
    R"({"link":{"token":"t","doc_id":"d1","label":"L","has_password":false,"viewer_url":"v",)"
    R"("created_at":"c"},"url":"https://x/l","warnings":["w"]})";

const std::vector<BridgeCase> kRoomCases = {
    // Rooms.
    {"list_rooms", "{}", sent("GET", "/rooms"), {200, "[]"}, page("[]")},
    {"list_rooms",
     "{}",
     sent("GET", "/rooms"),
     {200, "[" + kRoom + "," + kRoom + "]"},
     page("[" + kRoomPage + "," + kRoomPage + "]")},
    {"list_rooms",
     "{}",
     sent("GET", "/rooms"),
     {200, kRoom},
     failed("incompatible_response",
            "decode WS response payload: invalid type: map, expected a sequence",
            "decode daemon payload: invalid type: map, expected a sequence at line 1 column 1")},
    {"get_room",
     R"({"roomId":"a/b c~é"})",
     sent("GET", "/rooms/a%2Fb%20c~%C3%A9"),
     {200, kRoom},
     page(kRoomPage)},
    {"get_room", R"({"roomId":".."})", nothing_sent(), {}, failed("validation_failed", kDotDot)},
    {"get_room",
     "{}",
     nothing_sent(),
     {},
     rejected("invalid args `roomId` for command `get_room`: command get_room missing required "
              "key roomId")},
    {"get_room",
     R"({"roomId":5})",
     nothing_sent(),
     {},
     rejected("invalid args `roomId` for command `get_room`: invalid type: integer `5`, expected "
              "a string")},
    {"get_room",
     R"({"roomId":"r1"})",
     sent("GET", "/rooms/r1"),
     {404, R"({"code":"not_found","error":"no room"})"},
     failed("not_found", "no room")},
    // A missing or null description goes as "", never left out.
    {"create_room",
     R"({"aid":"A","name":"n"})",
     sent("POST", "/rooms", R"({"aid":"A","description":"","name":"n"})",
          R"({"aid":"A","name":"n","description":""})"),
     {201, kRoom},
     page(kRoomPage)},
    {"create_room",
     R"({"aid":"A","name":"n","description":null})",
     sent("POST", "/rooms", R"({"aid":"A","description":"","name":"n"})",
          R"({"aid":"A","name":"n","description":""})"),
     {201, kRoom},
     page(kRoomPage)},
    {"create_room",
     R"({"aid":"A","name":"n","description":"d \"q\""})",
     sent("POST", "/rooms", R"({"aid":"A","description":"d \"q\"","name":"n"})",
          R"({"aid":"A","name":"n","description":"d \"q\""})"),
     {201, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected struct DataRoom",
            "decode empty daemon payload: invalid type: null, expected struct DataRoom")},
    {"create_room",
     "{}",
     nothing_sent(),
     {},
     rejected("invalid args `aid` for command `create_room`: command create_room missing "
              "required key aid")},
    {"delete_room",
     R"({"roomId":"r1","purge":true})",
     sent("DELETE", "/rooms/r1?purge=true"),
     {200, R"({"b":1,"a":2})"},
     page(R"({"a":2,"b":1})")},
    {"delete_room",
     R"({"roomId":"r1","purge":false})",
     sent("DELETE", "/rooms/r1"),
     {200, ""},
     page("null")},
    {"delete_room",
     R"({"roomId":"r1","purge":null})",
     sent("DELETE", "/rooms/r1"),
     {200, "[1]"},
     page("[1]")},
    {"delete_room",
     R"({"roomId":"r1","purge":"true"})",
     nothing_sent(),
     {},
     rejected("invalid args `purge` for command `delete_room`: invalid type: string \"true\", "
              "expected a boolean")},

    // Membership, scribe and capability.
    {"add_room_member",
     R"({"roomId":"a/b","aid":"E/1"})",
     sent("POST", "/rooms/a%2Fb/members", R"({"aid":"E/1","name":null})"),
     {200, kChange},
     page(kChangePage)},
    {"add_room_member",
     R"({"roomId":"r1","aid":"E1","name":"Eve"})",
     sent("POST", "/rooms/r1/members", R"({"aid":"E1","name":"Eve"})"),
     {200, kChange},
     page(kChangePage)},
    {"add_room_member",
     R"({"roomId":"r1","name":"Eve"})",
     nothing_sent(),
     {},
     rejected("invalid args `aid` for command `add_room_member`: command add_room_member missing "
              "required key aid")},
    {"remove_room_member",
     R"({"roomId":"r1","aid":"E/1"})",
     sent("DELETE", "/rooms/r1/members/E%2F1"),
     {200, kChange},
     page(kChangePage)},
    {"hand_over_room_scribe",
     R"({"roomId":"r1","deviceAid":"D1"})",
     sent("POST", "/rooms/r1/scribe", R"({"device_aid":"D1"})"),
     {200, kRoom},
     page(kRoomPage)},
    {"hand_over_room_scribe",
     R"({"roomId":"r1"})",
     nothing_sent(),
     {},
     rejected("invalid args `deviceAid` for command `hand_over_room_scribe`: command "
              "hand_over_room_scribe missing required key deviceAid")},
    {"get_room_capability",
     "{}",
     sent("GET", "/rooms/capability"),
     {200, kCapability},
     page(kCapabilityPage)},
    {"get_room_capability",
     R"({"force":true})",
     sent("GET", "/rooms/capability?force=true"),
     {200, kCapability},
     page(kCapabilityPage)},
    {"get_room_capability",
     R"({"aid":"E1&x=y","force":true})",
     sent("GET", "/rooms/capability?aid=E1%26x%3Dy&force=true"),
     {200, kCapabilityFull},
     page(kCapabilityFull)},
    {"get_room_capability",
     R"({"aid":"","force":false})",
     sent("GET", "/rooms/capability"),
     {200, kCapability},
     page(kCapabilityPage)},
    {"get_room_capability",
     R"({"force":"true"})",
     nothing_sent(),
     {},
     rejected("invalid args `force` for command `get_room_capability`: invalid type: string "
              "\"true\", expected a boolean")},

    // Documents.
    {"add_room_document",
     R"({"roomId":"r1","request":{"x":{"y":1}}})",
     sent("POST", "/rooms/r1/documents", "{" + kDocumentDefaults,
          R"({"name":null,"mime":null,"bytes_b64":null,"path":null,"policy":)" + kPolicy +
              R"(,"rasterised":false})"),
     {200, kChange},
     page(kChangePage)},
    {"add_room_document",
     R"({"roomId":"r1","request":["a.pdf","application/pdf"]})",
     sent("POST", "/rooms/r1/documents",
          R"({"bytes_b64":null,"mime":"application/pdf","name":"a.pdf","path":null,"policy":)" +
              kPolicy + R"(,"rasterised":false})",
          R"({"name":"a.pdf","mime":"application/pdf","bytes_b64":null,"path":null,"policy":)" +
              kPolicy + R"(,"rasterised":false})"),
     {200, kChange},
     page(kChangePage)},
    {"add_room_document",
     R"({"roomId":"r1","request":[null,null,null,null,{},false,7]})",
     nothing_sent(),
     {},
     rejected("invalid args `request` for command `add_room_document`: invalid length 7, "
              "expected fewer elements in array")},
    {"add_room_document",
     R"({"roomId":"r1","request":null})",
     nothing_sent(),
     {},
     rejected("invalid args `request` for command `add_room_document`: invalid type: null, "
              "expected struct AddRoomDocumentRequest")},
    {"add_room_document",
     R"({"roomId":"r1","request":{"rasterised":null}})",
     nothing_sent(),
     {},
     rejected("invalid args `request` for command `add_room_document`: invalid type: null, "
              "expected a boolean")},
    {"open_protected_vornel",
     "{}",
     sent("POST", "/rooms/protected/open", "{}"),
     {200, kOpened},
     page(kOpened)},
    {"open_protected_vornel",
     R"({"path":null,"bytesB64":"QQ=="})",
     sent("POST", "/rooms/protected/open", R"({"bytes_b64":"QQ=="})"),
     {200, kOpened},
     page(kOpened)},
    {"open_protected_vornel",
     R"({"path":"/tmp/a b.vnl","bytesB64":"QQ=="})",
     sent("POST", "/rooms/protected/open", R"({"bytes_b64":"QQ==","path":"/tmp/a b.vnl"})",
          R"({"path":"/tmp/a b.vnl","bytes_b64":"QQ=="})"),
     {200, kOpened},
     page(kOpened)},
    {"open_protected_vornel",
     R"({"path":1})",
     nothing_sent(),
     {},
     rejected("invalid args `path` for command `open_protected_vornel`: invalid type: integer "
              "`1`, expected a string")},
    {"open_room_document",
     R"({"roomId":"r 1","docId":"d-1._~"})",
     sent("POST", "/rooms/r%201/documents/d-1._~/open", "{}"),
     {200, kOpened},
     page(kOpened)},
    {"open_room_document",
     R"({"roomId":"r1"})",
     nothing_sent(),
     {},
     rejected("invalid args `docId` for command `open_room_document`: command open_room_document "
              "missing required key docId")},
    {"remove_room_document",
     R"({"roomId":"r1","docId":"d/1"})",
     sent("DELETE", "/rooms/r1/documents/d%2F1"),
     {200, kChange},
     page(kChangePage)},
    {"remove_room_document",
     R"({"roomId":"r1","docId":"d1"})",
     sent("DELETE", "/rooms/r1/documents/d1"),
     {200, kRoom},
     failed("incompatible_response", "decode WS response payload: missing field `room`",
            "decode daemon payload: missing field `room` at line 1 column 113")},
    // The policy is the whole body, written with its defaults.
    {"set_room_document_policy",
     R"({"roomId":"r1","docId":"d1","policy":{"watermark":true,"x":1}})",
     sent("PATCH", "/rooms/r1/documents/d1/policy",
          R"({"access":"download","agreements":[],"credential_schemas":[],"guest_allowed":false,)"
          R"("watermark":true})",
          R"({"access":"download","watermark":true,"agreements":[],"credential_schemas":[],)"
          R"("guest_allowed":false})"),
     {200, kChange},
     page(kChangePage)},
    {"set_room_document_policy",
     R"({"roomId":"r1","docId":"d1","policy":null})",
     nothing_sent(),
     {},
     rejected("invalid args `policy` for command `set_room_document_policy`: invalid type: null, "
              "expected struct DocPolicy")},

    // Agreements.
    {"add_room_agreement",
     R"({"roomId":"r1","request":{"title":"NDA","doc":{"path":"/n.pdf"},"required_to_enter":null}})",
     nothing_sent(),
     {},
     rejected("invalid args `request` for command `add_room_agreement`: invalid type: null, "
              "expected a boolean")},
    {"add_room_agreement",
     R"({"roomId":"r1","request":{"doc":{}}})",
     nothing_sent(),
     {},
     rejected("invalid args `request` for command `add_room_agreement`: missing field `title`")},
    {"add_room_agreement",
     R"({"roomId":"r1","request":["NDA","acknowledge"]})",
     nothing_sent(),
     {},
     rejected("invalid args `request` for command `add_room_agreement`: invalid length 2, "
              "expected struct CreateAgreementRequest with 7 elements")},
    {"add_room_agreement",
     R"({"roomId":"r1","request":{"title":"NDA","doc":{"path":"/n.pdf"},"valid_days":30}})",
     sent("POST", "/rooms/r1/agreements",
          R"({"doc":{"bytes_b64":null,"mime":null,"name":null,"path":"/n.pdf"},)"
          R"("guests_may_acknowledge":false,"kind":"sign","order":null,"required_to_enter":false,)"
          R"("title":"NDA","valid_days":30})",
          R"({"title":"NDA","kind":"sign","doc":{"name":null,"mime":null,"bytes_b64":null,)"
          R"("path":"/n.pdf"},"valid_days":30,"required_to_enter":false,)"
          R"("guests_may_acknowledge":false,"order":null})"),
     {200, kChange},
     page(kChangePage)},
    {"add_room_agreement",
     R"({"roomId":"r1","request":{"title":"NDA","doc":{},"kind":"read"}})",
     nothing_sent(),
     {},
     rejected("invalid args `request` for command `add_room_agreement`: unknown variant `read`, "
              "expected `sign` or `acknowledge`")},
    {"update_room_agreement",
     R"({"roomId":"r1","agreementId":"g1","request":{"required_to_enter":null,"order":2}})",
     sent("PATCH", "/rooms/r1/agreements/g1",
          R"({"guests_may_acknowledge":null,"order":2,"required_to_enter":null,"title":null,)"
          R"("valid_days":null})",
          R"({"title":null,"valid_days":null,"required_to_enter":null,)"
          R"("guests_may_acknowledge":null,"order":2})"),
     {200, kChange},
     page(kChangePage)},
    {"update_room_agreement",
     R"({"roomId":"r1","agreementId":"g1","request":{"valid_days":4294967296}})",
     nothing_sent(),
     {},
     rejected("invalid args `request` for command `update_room_agreement`: invalid value: integer "
              "`4294967296`, expected u32")},
    {"replace_room_agreement_text",
     R"({"roomId":"r1","agreementId":"g1","file":{"name":"nda.pdf"}})",
     sent("PUT", "/rooms/r1/agreements/g1/document",
          R"({"bytes_b64":null,"mime":null,"name":"nda.pdf","path":null})",
          R"({"name":"nda.pdf","mime":null,"bytes_b64":null,"path":null})"),
     {200, kChange},
     page(kChangePage)},
    {"replace_room_agreement_text",
     R"({"roomId":"r1","agreementId":"g1"})",
     nothing_sent(),
     {},
     rejected("invalid args `file` for command `replace_room_agreement_text`: command "
              "replace_room_agreement_text missing required key file")},
    {"sign_room_agreement",
     R"({"roomId":"r1","agreementId":"g 1"})",
     sent("POST", "/rooms/r1/agreements/g%201/sign", "{}"),
     {200, R"({"signed":true,"at":"t"})"},
     page(R"({"at":"t","signed":true})")},
    {"retire_room_agreement",
     R"({"roomId":"r1","agreementId":"g1"})",
     sent("DELETE", "/rooms/r1/agreements/g1"),
     {200, kChange},
     page(kChangePage)},
    {"retire_room_agreement",
     R"({"roomId":"r1","agreementId":true})",
     nothing_sent(),
     {},
     rejected("invalid args `agreementId` for command `retire_room_agreement`: invalid type: "
              "boolean `true`, expected a string")},

    // Storage and offline copies: figures and texts pass unchanged.
    {"room_storage",
     R"({"roomId":"r/1"})",
     sent("GET", "/rooms/r%2F1/storage"),
     {200, R"({"documents":[{"copies":4294967295,"server_bytes":0,"doc_id":"d1",)"
           R"("local_bytes":18446744073709551615}],"estimated":true,"server_bytes":7,)"
           R"("local_bytes":5,"room_id":"r/1"})"},
     page(R"({"room_id":"r/1","local_bytes":5,"server_bytes":7,"estimated":true,"documents":)"
          R"([{"doc_id":"d1","local_bytes":18446744073709551615,"server_bytes":0,)"
          R"("copies":4294967295}]})")},
    {"room_storage",
     R"({"roomId":"r1"})",
     sent("GET", "/rooms/r1/storage"),
     {200, R"({"room_id":"r1","local_bytes":0,"server_bytes":0,"estimated":false,)"
           R"("documents":[{"doc_id":"d1","local_bytes":1,"server_bytes":1}]})"},
     failed("incompatible_response", "decode WS response payload: missing field `copies`",
            "decode daemon payload: missing field `copies` at line 1 column 128")},
    {"room_offline_status",
     R"({"roomId":"r1"})",
     sent("GET", "/rooms/r1/offline"),
     {200, "[]"},
     page("[]")},
    {"room_offline_status",
     R"({"roomId":"r1"})",
     sent("GET", "/rooms/r1/offline"),
     {200, R"([{"until":null,"available":false,"policy":{"kind":"none"},"doc_id":"d1"},)"
           R"({"doc_id":"d2","policy":{"hours":48,"kind":"lease"},"available":true,)"
           R"("until":"2026-01-01T00:00:00Z"}])"},
     page(R"([{"doc_id":"d1","policy":{"kind":"none"},"available":false},)"
          R"({"doc_id":"d2","policy":{"kind":"lease","hours":48},"available":true,)"
          R"("until":"2026-01-01T00:00:00Z"}])")},

    // Agreement status, links, log and attention.
    {"room_agreement_status",
     R"({"roomId":"r1"})",
     sent("GET", "/rooms/r1/agreements/status"),
     {200, R"({"members":[{"cells":[{"state":"expired","agreement_id":"g1","version":2,)"
           R"("at":"a","expires_at":null}],"aid":"E","name":null}],"agreements":[]})"},
     page(R"({"agreements":[],"members":[{"aid":"E","cells":[{"agreement_id":"g1",)"
          R"("state":"expired","version":2,"at":"a"}]}]})")},
    {"issue_room_link",
     R"({"roomId":"r1","request":{"doc_id":"d1","label":"L"}})",
     sent("POST", "/rooms/r1/links",
          R"({"doc_id":"d1","expires_in_secs":null,"invite":true,"label":"L","max_uses":null,)"
          R"("note":null,"otp_email":null,"password":null,"purpose":"document"})",
          R"({"doc_id":"d1","label":"L","otp_email":null,"password":null,)"
          R"("expires_in_secs":null,"max_uses":null,"invite":true,"purpose":"document",)"
          R"("note":null})"),
     {200, kIssued},
     page(kIssuedPage)},
    {"issue_room_link",
     R"({"roomId":"r1","request":["d1","L",null,"pw",18446744073709551615,4294967295,false,)"
     R"("invitation","n"]})",
     sent("POST", "/rooms/r1/links",
          R"({"doc_id":"d1","expires_in_secs":18446744073709551615,"invite":false,"label":"L",)"
          R"("max_uses":4294967295,"note":"n","otp_email":null,"password":"pw",)"
          R"("purpose":"invitation"})",
          R"({"doc_id":"d1","label":"L","otp_email":null,"password":"pw",)"
          R"("expires_in_secs":18446744073709551615,"max_uses":4294967295,"invite":false,)"
          R"("purpose":"invitation","note":"n"})"),
     {200, kIssued},
     page(kIssuedPage)},
    {"issue_room_link",
     R"({"roomId":"r1","request":{"doc_id":"d1","label":"L","max_uses":4294967296}})",
     nothing_sent(),
     {},
     rejected("invalid args `request` for command `issue_room_link`: invalid value: integer "
              "`4294967296`, expected u32")},
    {"issue_room_link",
     R"({"roomId":"r1","request":{"doc_id":"d1"}})",
     nothing_sent(),
     {},
     rejected("invalid args `request` for command `issue_room_link`: missing field `label`")},
    {"issue_room_link",
     R"({"roomId":"r1","request":["d1"]})",
     nothing_sent(),
     {},
     rejected("invalid args `request` for command `issue_room_link`: invalid length 1, "
              "expected struct NewLink with 9 elements")},
    {"revoke_room_link",
     R"({"roomId":"r1","token":"a/b"})",
     sent("DELETE", "/rooms/r1/links/a%2Fb"),
     {200, kRoom},
     page(kRoomPage)},
    {"revoke_room_link",
     R"({"roomId":"r1","token":".."})",
     nothing_sent(),
     {},
     failed("validation_failed", kDotDot)},
    {"get_room_log",
     R"({"roomId":"r1"})",
     sent("GET", "/rooms/r1/log"),
     {200, R"({"entries":[{"detail":"","trust":"verified","body":{"b":[1],"a":null},)"
           R"("at":"t","op":"member_added","seq":2}],"ok":false,"owner":"O","room":"r1"})"},
     page(R"({"room":"r1","owner":"O","ok":false,"entries":[{"seq":2,"op":"member_added",)"
          R"("at":"t","body":{"a":null,"b":[1]},"trust":"verified","detail":""}]})")},
    {"export_room_log",
     R"({"roomId":"r1"})",
     sent("GET", "/rooms/r1/log/export"),
     {200, R"({"z":1,"a":[true]})"},
     page(R"({"a":[true],"z":1})")},
    {"room_attention",
     "{}",
     sent("GET", "/rooms/attention"),
     {200, R"({"rooms":[],"needs_action":0,"total":2})"},
     page(R"({"total":2,"needs_action":0,"rooms":[]})")},
    {"mark_room_seen",
     R"({"roomId":"r 1"})",
     sent("POST", "/rooms/r%201/seen", "{}"),
     {200, R"({"total":0,"needs_action":0,"rooms":[]})"},
     page(R"({"total":0,"needs_action":0,"rooms":[]})")},

    // Join requests.
    {"list_room_join_requests",
     "{}",
     sent("GET", "/rooms/join-requests"),
     {200, "[" + kJoin + "]"},
     page("[" + kJoinPage + "]")},
    {"request_room_join",
     R"({"request":{"owner_aid":"O","room_id":"r1","join_id":"j1"}})",
     sent("POST", "/rooms/join-requests",
          R"({"aid":null,"join_id":"j1","owner_aid":"O","room_id":"r1","room_name":null})",
          R"({"owner_aid":"O","room_id":"r1","join_id":"j1","room_name":null,"aid":null})"),
     {200, kJoin},
     page(kJoinPage)},
    {"request_room_join",
     R"({"request":["O","r1"]})",
     nothing_sent(),
     {},
     rejected("invalid args `request` for command `request_room_join`: invalid length 2, "
              "expected struct CreateJoinRequest with 5 elements")},
    {"approve_room_join",
     R"({"roomId":"r1","joinId":"j 1"})",
     sent("POST", "/rooms/r1/join-requests/j%201/approve", R"({"revoke_link":true})"),
     {200, kChange},
     page(kChangePage)},
    {"approve_room_join",
     R"({"roomId":"r1","joinId":"j1","revokeLink":null})",
     sent("POST", "/rooms/r1/join-requests/j1/approve", R"({"revoke_link":true})"),
     {200, kChange},
     page(kChangePage)},
    {"approve_room_join",
     R"({"roomId":"r1","joinId":"j1","revokeLink":false})",
     sent("POST", "/rooms/r1/join-requests/j1/approve", R"({"revoke_link":false})"),
     {200, kChange},
     page(kChangePage)},
    {"approve_room_join",
     R"({"roomId":"..","joinId":"j1"})",
     nothing_sent(),
     {},
     failed("validation_failed", kDotDot)},
    {"approve_room_join",
     R"({"roomId":"r1","joinId":"j1","revokeLink":"no"})",
     nothing_sent(),
     {},
     rejected("invalid args `revokeLink` for command `approve_room_join`: invalid type: string "
              "\"no\", expected a boolean")},
    {"decline_room_join",
     R"({"roomId":"r1","joinId":"j/1"})",
     sent("POST", "/rooms/r1/join-requests/j%2F1/decline", "{}"),
     {200, kRoom},
     page(kRoomPage)},
    {"decline_room_join",
     R"({"joinId":"j1"})",
     nothing_sent(),
     {},
     rejected("invalid args `roomId` for command `decline_room_join`: command decline_room_join "
              "missing required key roomId")},
};

BRIDGE_AREA_TEST(Rooms, register_room_commands, kRoomCases);

// A document upload outlasts the ordinary wait on both roads; opening one
// does not.
class RoomDocumentWaitTest : public tavrin::app::test::BridgeAreaTest {
 protected:
  static tavrin::Timings short_requests() {
    tavrin::Timings t = tavrin::app::test::bridge_timings();
    t.request_timeout = std::chrono::milliseconds(150);
    return t;
  }
  RoomDocumentWaitTest() : BridgeAreaTest(short_requests()) { register_room_commands(registry_); }
};

TEST_P(RoomDocumentWaitTest, UploadWaitsLongerThanTheOrdinaryDeadline) {
  using namespace std::chrono_literals;
  service_.route("POST", "/rooms/r/documents", {200, kChange, 400ms});
  service_.route("POST", "/rooms/r/documents/d/open", {200, kOpened, 400ms});
  Answer added = call("add_room_document", args(R"({"roomId":"r","request":{}})"));
  EXPECT_TRUE(added.ok) << added.json;
  EXPECT_EQ(added.json, kChangePage);
  Answer opened = call("open_room_document", args(R"({"roomId":"r","docId":"d"})"));
  ASSERT_FALSE(opened.ok);
  EXPECT_EQ(*opened.value().find("code"), tavrin::json::Value("timeout")) << opened.json;
  EXPECT_EQ(service_.count("POST", "/rooms/r/documents/d/open"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Roads, RoomDocumentWaitTest,
                         ::testing::Values(tavrin::app::test::Road::Ws,
                                           tavrin::app::test::Road::Http),
                         tavrin::app::test::road_name);

// A guest link's token and an introduction's nonce stand in their paths. A
// service that answers such a request with 404 or 405 and no body gets the
// path named on the page, as the page always had it, and masked in the log.
class SecretPathTest : public tavrin::app::test::BridgeAreaTest {
 protected:
  SecretPathTest() {
    register_room_commands(registry_);
    tavrin::app::register_contact_commands(registry_);
    tavrin::app::register_p2p_commands(registry_);
  }
};

TEST_P(SecretPathTest, RejectedRequestsLogTheirPathWithoutItsSecret) {
  const struct {
    std::string command;
    std::string args;
    std::string method;
    std::string path;
  } calls[] = {
      {"revoke_room_link", R"({"roomId":"r1","token":"LINK-TOKEN-1"})", "DELETE",
       "/rooms/r1/links/LINK-TOKEN-1"},
      {"accept_introduction", R"({"nonce":"NONCE-2","identifierAlias":"me"})", "POST",
       "/messaging/introduce/NONCE-2/accept"},
      {"reject_introduction", R"({"nonce":"NONCE-3"})", "POST",
       "/messaging/introduce/NONCE-3/reject"},
      {"p2p_handshake_accept", R"({"nonce":"NONCE-4","asAid":"A"})", "POST",
       "/p2p/introduce/NONCE-4/accept?as_aid=A"},
  };
  tavrin::log::TestSink sink(tavrin::log::Level::Trace);
  for (std::uint16_t status : {404, 405}) {
    for (const auto& c : calls) {
      SCOPED_TRACE(c.command + " " + std::to_string(status));
      service_.route(c.method, c.path, {status, ""});
      Answer answer = call(c.command, args(c.args));
      ASSERT_FALSE(answer.ok);
      const std::string message = *answer.value().find("message")->if_string();
      // (Over HTTP without the query, as the answer's URL names it.)
      EXPECT_NE(message.find(c.method + " " + c.path.substr(0, c.path.find('?'))),
                std::string::npos)
          << message;
    }
  }
  tavrin::app::test::expect_no_secret_logged(sink,
                                             {"LINK-TOKEN-1", "NONCE-2", "NONCE-3", "NONCE-4"});
  bool masked = false;
  for (const tavrin::log::RecordedEvent& event : sink.events())
    masked =
        masked || event.message.find("/rooms/r1/links/<secret> with HTTP 404") != std::string::npos;
  EXPECT_TRUE(masked);
}

// A write the WebSocket lost after sending is named on the page, path and
// all, and in the log without its secret.
TEST_P(SecretPathTest, ALostWriteLogsItsPathWithoutItsSecret) {
  service_.route("POST", "/messaging/introduce/NONCE-5/accept", tavrin::test::FakeRoute::dropped());
  tavrin::log::TestSink sink(tavrin::log::Level::Trace);
  Answer answer =
      call("accept_introduction", args(R"({"nonce":"NONCE-5","identifierAlias":"me"})"));
  ASSERT_FALSE(answer.ok);
  if (GetParam() == tavrin::app::test::Road::Ws) {
    EXPECT_NE(answer.json.find("lost after POST /messaging/introduce/NONCE-5/accept was sent"),
              std::string::npos)
        << answer.json;
  }
  tavrin::app::test::expect_no_secret_logged(sink, {"NONCE-5"});
}

TEST(RoomCommandsTest, EveryCommandOfTheAreaIsServed) {
  tavrin::app::CommandRegistry registry;
  register_room_commands(registry);
  const std::size_t area =
      tavrin::app::test::expect_area_served(registry, tavrin::app::CommandArea::Rooms);
  EXPECT_EQ(area, 33u);
  EXPECT_EQ(registry.handler_count(), area);
}

INSTANTIATE_TEST_SUITE_P(Roads, SecretPathTest,
                         ::testing::Values(tavrin::app::test::Road::Ws,
                                           tavrin::app::test::Road::Http),
                         tavrin::app::test::road_name);

}  // namespace TAVRIN_UNITY_ID
}  // namespace
