#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/files.hpp"
#include "bridge_fixture.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using test::arg_error;
using test::bad_segment;
using test::BridgeCase;
using test::empty_answer_fails;
using test::failed;
using test::missing_arg;
using test::nothing_sent;
using test::page;
using test::rejected;
using test::sent;

const std::string kFolder =
    R"({"id":"f1","owner_aid":"EO","local_alias":"docs","local_root":"/r","role":"owner",)"
    R"("zz_unknown":1})";
const std::string kFolderPage =
    R"({"id":"f1","members":[],"notify_channel":null,"owner_aid":"EO","local_alias":"docs",)"
    R"("local_root":"/r","role":"owner","base_snapshot":null,"announced_snapshot":null,)"
    R"("paused":false,"file_count":0,"total_bytes":0,"created_at":null,"shared_at":null,)"
    R"("snapshot_at":null,"last_synced_at":null,"lan_only":false})";

const std::string kNotFound = R"({"code":"not_found","error":"no such folder"})";
const test::Outcome kNotFoundFailure = failed("not_found", "no such folder");

const std::vector<BridgeCase> kFolderCases = {
    // Registration: no channel, no exclusions and not LAN-only are left out;
    // members go even when empty.
    {"register_synced_folder",
     R"({"alias":"a","members":[],"localRoot":"/r","notifyChannel":null,"exclude":[],)"
     R"("lanOnly":false})",
     sent("POST", "/filesync/folders", R"({"alias":"a","local_root":"/r","members":[]})",
          R"({"alias":"a","members":[],"local_root":"/r"})"),
     {201, kFolder},
     page(kFolderPage)},
    {"register_synced_folder",
     R"({"alias":"","members":["E1"],"notifyChannel":"","localRoot":"/r","exclude":["b","a"],)"
     R"("lanOnly":true})",
     sent("POST", "/filesync/folders",
          R"({"alias":"","exclude":["b","a"],"lan_only":true,"local_root":"/r",)"
          R"("members":["E1"],"notify_channel":""})",
          R"({"alias":"","members":["E1"],"notify_channel":"","local_root":"/r",)"
          R"("exclude":["b","a"],"lan_only":true})"),
     {201, kFolder},
     page(kFolderPage)},
    {"register_synced_folder",
     R"({"alias":"a","members":[],"localRoot":"/r"})",
     sent("POST", "/filesync/folders", R"({"alias":"a","local_root":"/r","members":[]})",
          R"({"alias":"a","members":[],"local_root":"/r"})"),
     {200, ""},
     empty_answer_fails("struct FolderSummary")},
    {"register_synced_folder",
     R"({"members":[],"localRoot":"/r"})",
     nothing_sent(),
     {},
     rejected(missing_arg("register_synced_folder", "alias"))},
    {"register_synced_folder",
     R"({"alias":"a","members":[],"localRoot":"/r","lanOnly":"yes"})",
     nothing_sent(),
     {},
     rejected(arg_error("register_synced_folder", "lanOnly",
                        "invalid type: string \"yes\", expected a boolean"))},

    {"list_synced_folders", "{}", sent("GET", "/filesync/folders"), {200, "[]"}, page("[]")},
    {"list_synced_folders",
     "{}",
     sent("GET", "/filesync/folders"),
     {200, "[" + kFolder + "," + kFolder + "]"},
     page("[" + kFolderPage + "," + kFolderPage + "]")},
    {"list_synced_folders",
     "{}",
     sent("GET", "/filesync/folders"),
     {200, ""},
     empty_answer_fails("a sequence")},

    // Untyped answers pass through; an empty one is null.
    {"reshare_folder",
     R"({"folderId":"a/b"})",
     sent("POST", "/filesync/folders/a%2Fb/share", "{}"),
     {200, ""},
     page("null")},
    {"reshare_folder",
     R"({"folderId":"f1"})",
     sent("POST", "/filesync/folders/f1/share", "{}"),
     {200, R"({"shared":true,"at":"t"})"},
     page(R"({"at":"t","shared":true})")},
    {"reshare_folder", R"({"folderId":""})", nothing_sent(), {}, bad_segment("")},
    {"request_folder_key",
     R"({"folderId":"f 1","alias":"a","ownerAid":""})",
     sent("POST", "/filesync/folders/f%201/request-key", R"({"alias":"a","owner_aid":""})"),
     {200, "{}"},
     page("{}")},
    {"request_folder_key",
     R"({"folderId":"f1","alias":"a"})",
     nothing_sent(),
     {},
     rejected(missing_arg("request_folder_key", "ownerAid"))},

    // Offers: every member goes back, unknown counts as null.
    {"list_folder_offers",
     "{}",
     sent("GET", "/filesync/offers"),
     {200, R"([{"folder_id":"f1","channel_said":"C","owner_aid":"EO","name":"n","offered_at":"t",)"
           R"("received_at":"u","total_bytes":9,"extra":true}])"},
     page(R"([{"folder_id":"f1","channel_said":"C","owner_aid":"EO","name":"n",)"
          R"("offered_at":"t","received_at":"u","file_count":null,"total_bytes":9,)"
          R"("lan_only":false}])")},
    {"list_folder_offers",
     "{}",
     sent("GET", "/filesync/offers"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"accept_folder_offer",
     R"({"folderId":"é x","alias":"a","localRoot":"/r"})",
     sent("POST", "/filesync/offers/%C3%A9%20x/accept", R"({"alias":"a","local_root":"/r"})"),
     {200, kFolder},
     page(kFolderPage)},
    {"accept_folder_offer",
     R"({"folderId":"f1","alias":"a","localRoot":"/r"})",
     sent("POST", "/filesync/offers/f1/accept", R"({"alias":"a","local_root":"/r"})"),
     {200, ""},
     empty_answer_fails("struct FolderSummary")},
    {"decline_folder_offer",
     R"({"folderId":"a/b"})",
     sent("POST", "/filesync/offers/a%2Fb/decline", "{}"),
     {404, kNotFound},
     kNotFoundFailure},

    // Files: `dir` only when set, a missing time as null.
    {"list_folder_files",
     R"({"folderId":"a/b"})",
     sent("GET", "/filesync/folders/a%2Fb/files"),
     {200, R"([{"path":"d","size":0,"modified_ms":-5,"dir":true},)"
           R"({"path":"x.txt","size":3,"modified_ms":7,"received_at":"t","dir":false}])"},
     page(R"([{"path":"d","size":0,"modified_ms":-5,"received_at":null,"dir":true},)"
          R"({"path":"x.txt","size":3,"modified_ms":7,"received_at":"t"}])")},
    {"list_folder_files",
     R"({"folderId":"f1"})",
     sent("GET", "/filesync/folders/f1/files"),
     {200, ""},
     empty_answer_fails("a sequence")},

    // Progress: null and an empty body are no sync, not a failure.
    {"get_folder_progress",
     R"({"folderId":"f1"})",
     sent("GET", "/filesync/folders/f1/progress"),
     {200, "null"},
     page("null")},
    {"get_folder_progress",
     R"({"folderId":"f1"})",
     sent("GET", "/filesync/folders/f1/progress"),
     {200, ""},
     page("null")},
    {"get_folder_progress",
     R"({"folderId":"f1"})",
     sent("GET", "/filesync/folders/f1/progress"),
     {200, R"({"folder_id":"f1","phase":"pull","started_at":"t","files_total":2,"files_done":1,)"
           R"("bytes_total":9,"bytes_done":4})"},
     page(R"({"folder_id":"f1","phase":"pull","started_at":"t","files_total":2,"files_done":1,)"
          R"("files_failed":0,"bytes_total":9,"bytes_done":4})")},
    {"sync_folder_now",
     R"({"folderId":"f1"})",
     sent("POST", "/filesync/folders/f1/sync", "{}"),
     {202, ""},
     page("null")},
    {"set_folder_paused",
     R"({"folderId":"f1","paused":false})",
     sent("POST", "/filesync/folders/f1/pause", R"({"paused":false})"),
     {200, kFolder},
     page(kFolderPage)},
    {"set_folder_paused",
     R"({"folderId":"f1","paused":true})",
     sent("POST", "/filesync/folders/f1/pause", R"({"paused":true})"),
     {200, ""},
     empty_answer_fails("struct FolderSummary")},
    {"set_folder_paused",
     R"({"folderId":"f1"})",
     nothing_sent(),
     {},
     rejected(missing_arg("set_folder_paused", "paused"))},
    {"stop_syncing_folder",
     R"({"folderId":"a/b"})",
     sent("DELETE", "/filesync/folders/a%2Fb"),
     {200, R"({"stopped":true})"},
     page(R"({"stopped":true})")},
    {"stop_syncing_folder",
     R"({"folderId":"f1"})",
     sent("DELETE", "/filesync/folders/f1"),
     {404, kNotFound},
     kNotFoundFailure},
};
BRIDGE_AREA_TEST(Folders, register_file_commands, kFolderCases);

const std::string kContext =
    R"({"id":"c1","file_hash":"h","identifier_id":"i","identifier_aid":"EA",)"
    R"("governance_template_id":"g","governance_name":"G","oca_bundle_said":"EB",)"
    R"("context_data":null,"created_at":"t0","updated_at":"t1","zz":1})";
const std::string kContextPage =
    R"({"id":"c1","file_hash":"h","identifier_id":"i","identifier_aid":"EA",)"
    R"("governance_template_id":"g","governance_name":"G","oca_bundle_said":"EB",)"
    R"("context_data":null,"created_at":"t0","updated_at":"t1"})";
const std::string kSaveArgs =
    R"("identifierId":"i","identifierAid":"EA","governanceTemplateId":"g",)"
    R"("governanceName":"G","ocaBundleSaid":"EB")";
// Without the three file names: sorted in the envelope, in order over HTTP.
const std::string kSaveBody =
    R"({"context_data":null,"file_hash":"h","governance_name":"G","governance_template_id":"g",)"
    R"("identifier_aid":"EA","identifier_id":"i","oca_bundle_said":"EB"})";
const std::string kSaveText =
    R"({"file_hash":"h","identifier_id":"i","identifier_aid":"EA","governance_template_id":"g",)"
    R"("governance_name":"G","oca_bundle_said":"EB","context_data":null})";

const std::vector<BridgeCase> kContextCases = {
    {"list_file_contexts", "{}", sent("GET", "/file-context"), {200, "[]"}, page("[]")},
    {"list_file_contexts",
     "{}",
     sent("GET", "/file-context"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"get_file_context_by_hash",
     R"({"fileHash":"a/b c"})",
     sent("GET", "/file-context/a%2Fb%20c"),
     {200, "[" + kContext + "]"},
     page("[" + kContextPage + "]")},
    {"save_file_context",
     R"({"fileHash":"h","fileName":null,)" + kSaveArgs + R"(,"contextData":null})",
     sent("POST", "/file-context", kSaveBody, kSaveText),
     {201, kContext},
     page(kContextPage)},
    {"save_file_context",
     R"({"fileHash":"h","fileName":"a.pdf","filePath":"","fileType":"pdf",)" + kSaveArgs +
         R"(,"contextData":{"k":[1]}})",
     sent("POST", "/file-context",
          R"({"context_data":{"k":[1]},"file_hash":"h","file_name":"a.pdf","file_path":"",)"
          R"("file_type":"pdf","governance_name":"G","governance_template_id":"g",)"
          R"("identifier_aid":"EA","identifier_id":"i","oca_bundle_said":"EB"})",
          R"({"file_hash":"h","file_name":"a.pdf","file_path":"","file_type":"pdf",)"
          R"("identifier_id":"i","identifier_aid":"EA","governance_template_id":"g",)"
          R"("governance_name":"G","oca_bundle_said":"EB","context_data":{"k":[1]}})"),
     {201, ""},
     empty_answer_fails("struct FileContext")},
    {"save_file_context",
     R"({"fileHash":"h",)" + kSaveArgs + "}",
     nothing_sent(),
     {},
     rejected(missing_arg("save_file_context", "contextData"))},
    // The first missing argument in reading order is named.
    {"save_file_context",
     R"({"fileHash":"h","identifierAid":"EA","governanceTemplateId":"g","governanceName":"G",)"
     R"("contextData":1})",
     nothing_sent(),
     {},
     rejected(missing_arg("save_file_context", "identifierId"))},
};
BRIDGE_AREA_TEST(FileContexts, register_file_commands, kContextCases);

const std::string kRegistry =
    R"({"id":"f1","governance_id":"g1","content_hash":"EH","locations":[],"metadata":)"
    R"({"filename":"a.pdf","file_type":"pdf","file_size":3,"custom":null,"version":1,)"
    R"("modified_at":"t","modified_by":"EA"},"status":"Active","first_added_at":"t0",)"
    R"("last_modified_at":"t1"})";
const std::string kRegistryPage =
    R"({"id":"f1","governance_id":"g1","content_hash":"EH","locations":[],"metadata":)"
    R"({"filename":"a.pdf","file_type":"pdf","file_size":3,"custom":null,"version":1,)"
    R"("modified_at":"t","modified_by":"EA"},"schema_id":null,"schema_version":null,)"
    R"("status":"Active","first_added_at":"t0","last_modified_at":"t1"})";
const std::string kFileReq =
    R"("content_hash":"EH","path":"/a.pdf","filename":"a.pdf","file_type":"pdf",)"
    R"("file_size":0,"actor_aid":"EA","actor_name":"Ann")";

const std::string kShare =
    R"({"id":"s1","file_hash":"h","file_name":"a.pdf","recipient_name":"Bo",)"
    R"("recipient_aid":"EB","sharing_mode":"channel","confidentiality":"internal",)"
    R"("shared_at":"t","zz_unknown":{"a":1}})";
const std::string kSharePage =
    R"({"id":"s1","file_hash":"h","file_name":"a.pdf","recipient_name":"Bo",)"
    R"("recipient_aid":"EB","sharing_mode":"channel","confidentiality":"internal",)"
    R"("shared_by_name":"","shared_by_aid":"","shared_at":"t"})";
const std::string kShareReq =
    R"("file_hash":"h","file_name":"a.pdf","recipient_name":"Bo","recipient_aid":"EB",)"
    R"("sharing_mode":"channel","confidentiality":"")";

const std::vector<BridgeCase> kShareCases = {
    // Registration: no schema texts go; an unknown key is dropped; null
    // metadata is a value.
    {"register_file",
     R"({"governanceId":"g 1","req":{)" + kFileReq +
         R"(,"schema_id":null,"custom_metadata":null,"extra":1}})",
     sent("POST", "/governance/g%201/files",
          R"({"actor_aid":"EA","actor_name":"Ann","content_hash":"EH","custom_metadata":null,)"
          R"("file_size":0,"file_type":"pdf","filename":"a.pdf","path":"/a.pdf"})",
          "{" + kFileReq + R"(,"custom_metadata":null})"),
     {201, kRegistry},
     page(kRegistryPage)},
    {"register_file",
     R"({"governanceId":"g1","req":{)" + kFileReq +
         R"(,"schema_id":"S","schema_version":"1","custom_metadata":{"k":2}}})",
     sent("POST", "/governance/g1/files",
          R"({"actor_aid":"EA","actor_name":"Ann","content_hash":"EH","custom_metadata":{"k":2},)"
          R"("file_size":0,"file_type":"pdf","filename":"a.pdf","path":"/a.pdf",)"
          R"("schema_id":"S","schema_version":"1"})",
          "{" + kFileReq + R"(,"schema_id":"S","schema_version":"1","custom_metadata":{"k":2}})"),
     {201, ""},
     empty_answer_fails("struct FileRegistry")},
    {"register_file",
     R"({"governanceId":"g1","req":{)" + kFileReq + "}}",
     nothing_sent(),
     {},
     rejected(arg_error("register_file", "req", "missing field `custom_metadata`"))},
    {"register_file",
     R"({"governanceId":"g1","req":{"file_size":1.5}})",
     nothing_sent(),
     {},
     rejected(
         arg_error("register_file", "req", "invalid type: floating point `1.5`, expected u64"))},
    {"register_file",
     R"({"governanceId":"g1","req":["EH","/a","a","pdf",1,"EA","Ann",null,null]})",
     nothing_sent(),
     {},
     rejected(arg_error("register_file", "req",
                        "invalid length 9, expected struct RegisterFileRequest with 10 elements"))},

    // Shares: only the optional members present go, `sign` last.
    {"record_share",
     R"({"req":{)" + kShareReq + R"(,"shared_by_name":null,"shared_by_aid":"EA","zz":1}})",
     sent("POST", "/shares",
          R"({"confidentiality":"","file_hash":"h","file_name":"a.pdf","recipient_aid":"EB",)"
          R"("recipient_name":"Bo","shared_by_aid":"EA","sharing_mode":"channel"})",
          "{" + kShareReq + R"(,"shared_by_aid":"EA"})"),
     {201, kShare},
     page(kSharePage)},
    {"record_share",
     R"({"req":{"sign":{"mode":"embedded"},"file_path":"/a.pdf",)" + kShareReq + "}}",
     sent("POST", "/shares",
          R"({"confidentiality":"","file_hash":"h","file_name":"a.pdf","file_path":"/a.pdf",)"
          R"("recipient_aid":"EB","recipient_name":"Bo","sharing_mode":"channel",)"
          R"("sign":{"amends":null,"mode":"embedded","qr":null}})",
          "{" + kShareReq +
              R"(,"file_path":"/a.pdf","sign":{"mode":"embedded","qr":null,"amends":null}})"),
     {409, R"({"code":"conflict","error":"already recorded"})"},
     failed("conflict", "already recorded")},
    {"record_share",
     R"({"req":["h","a.pdf","Bo","EB","channel",""]})",
     sent("POST", "/shares",
          R"({"confidentiality":"","file_hash":"h","file_name":"a.pdf","recipient_aid":"EB",)"
          R"("recipient_name":"Bo","sharing_mode":"channel"})",
          "{" + kShareReq + "}"),
     {201, kShare},
     page(kSharePage)},
    {"record_share",
     R"({"req":["h","a.pdf","Bo","EB","channel"]})",
     nothing_sent(),
     {},
     rejected(arg_error("record_share", "req",
                        "invalid length 5, expected struct RecordShareRequest with 10 elements"))},
    {"record_share",
     R"({"req":{"recipient_name":"Bo"}})",
     nothing_sent(),
     {},
     rejected(arg_error("record_share", "req", "missing field `file_hash`"))},
    {"record_share", "{}", nothing_sent(), {}, rejected(missing_arg("record_share", "req"))},
    {"list_shared_files", "{}", sent("GET", "/shares"), {200, "[]"}, page("[]")},
    {"list_shared_files",
     "{}",
     sent("GET", "/shares"),
     {200, "[" + kShare + "]"},
     page("[" + kSharePage + "]")},

    // History and the signature verdict of one file.
    {"get_share_history",
     R"({"fileHash":"a/b"})",
     sent("GET", "/signed-files/a%2Fb/shares"),
     {200, R"({"shares":[]})"},
     page(R"({"shares":[]})")},
    {"get_share_history",
     R"({"fileHash":"ab12"})",
     sent("GET", "/signed-files/ab12/shares"),
     {200, "[[" + kShare + "]]"},
     page(R"({"shares":[)" + kSharePage + "]}")},
    {"get_share_history",
     R"({"fileHash":"ab12"})",
     sent("GET", "/signed-files/ab12/shares"),
     {200, ""},
     empty_answer_fails("struct ShareHistoryResponse")},
    {"get_signed_file_info",
     R"({"fileHash":"a/b"})",
     sent("GET", "/signed-files/a%2Fb"),
     {200, R"({"hash":"other","signed":true,"file_name":"a.pdf","signer":null,"zz":1})"},
     page(R"({"signed":true,"file_name":"a.pdf","hash":"other"})")},
    {"get_signed_file_info",
     R"({"fileHash":"ab12"})",
     sent("GET", "/signed-files/ab12"),
     {200, ""},
     empty_answer_fails("struct SignedFileInfo")},
    {"get_signed_file_info",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("get_signed_file_info", "fileHash"))},
};
BRIDGE_AREA_TEST(FileShares, register_file_commands, kShareCases);

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
