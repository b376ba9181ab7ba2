// The mail commands through the real dispatcher against the fake service,
// over the WebSocket and over HTTP: thread listings and searches with their
// queries, messages, drafts and sending, message state and folders, the
// outbox and receipts, attachment uploads, and the legacy mail bridge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/mail.hpp"
#include "bridge_fixture.hpp"
#include "tests/support/json_roads.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using json_roads::with;
using json_roads::with_more;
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

std::string list_of(const std::string& record) {
  return "[" + record + "]";
}

const std::string kThread =
    R"({"has_attachments":false,"folder":{"type":"newsletters"},"has_read_receipts":false,)"
    R"("has_delivery_receipts":true,"unread_count":0,"last_message_snippet":"sn",)"
    R"("last_message_timestamp":"ts","message_count":2,"participant_aids":["EA"],"subject":"s",)"
    R"("thread_id":"t","labels":["x"]})";
const std::string kThreadPage =
    R"({"thread_id":"t","subject":"s","participant_aids":["EA"],"recipient_aids":[],)"
    R"("message_count":2,"last_message_timestamp":"ts","last_message_snippet":"sn",)"
    R"("unread_count":0,"has_delivery_receipts":true,"has_read_receipts":false,)"
    R"("folder":{"type":"inbox"},"has_attachments":false,"owner_aids":[],"legacy_emails":{}})";

// A message as the page or the service gives it (keys out of order, an
// unknown one among them), as the page receives it, and as a value body.
const std::string kMessage =
    R"({"status":"sent","direction":"out","timestamp":"ts","folder":{"type":"sent"},)"
    R"("body_plain":"h","body_html":"<p>h</p>","subject":"s","recipient_aids":["EB"],)"
    R"("sender_aid":"EA","thread_id":"t1","id":"m1","x":[1]})";
const std::string kMessagePage =
    R"({"id":"m1","thread_id":"t1","sender_aid":"EA","recipient_aids":["EB"],"cc_aids":[],)"
    R"("subject":"s","body_html":"<p>h</p>","body_plain":"h","attachments":[],)"
    R"("folder":{"type":"sent"},"labels":[],"timestamp":"ts","direction":"out","status":"sent",)"
    R"("cesr_envelope":"","encrypted":false,"read":false,"starred":false,"widgets":[]})";
const std::string kMessageValue =
    R"({"attachments":[],"body_html":"<p>h</p>","body_plain":"h","cc_aids":[],"cesr_envelope":"",)"
    R"("direction":"out","encrypted":false,"folder":{"type":"sent"},"id":"m1","labels":[],)"
    R"("read":false,"recipient_aids":["EB"],"sender_aid":"EA","starred":false,"status":"sent",)"
    R"("subject":"s","thread_id":"t1","timestamp":"ts","widgets":[]})";

const std::string kValue = R"({"z":1,"a":{"d":2,"c":1}})";
const std::string kValuePage = R"({"a":{"c":1,"d":2},"z":1})";
const std::string kStoreFailed = R"({"code":"storage_failed","error":"store failed"})";

const std::vector<BridgeCase> kReadingCases = {
    {"mail_list_threads",
     "{}",
     sent("GET", "/mail/threads"),
     {200, list_of(kThread)},
     page(list_of(kThreadPage))},
    {"mail_list_threads",
     R"({"offset":20,"limit":null})",
     sent("GET", "/mail/threads?offset=20"),
     {200, "[]"},
     page("[]")},
    {"mail_list_threads",
     R"({"ownerAid":"E1","offset":0,"limit":50,"folder":"inbox"})",
     sent("GET", "/mail/threads?folder=inbox&limit=50&offset=0&owner_aid=E1"),
     {200, "[]"},
     page("[]")},
    {"mail_list_threads",
     R"({"folder":"a&b=c?#d e","ownerAid":"é"})",
     sent("GET", "/mail/threads?folder=a%26b%3Dc%3F%23d%20e&owner_aid=%C3%A9"),
     {200, "[]"},
     page("[]")},
    {"mail_list_threads",
     R"({"folder":""})",
     sent("GET", "/mail/threads?folder="),
     {200, "[]"},
     page("[]")},
    {"mail_list_threads",
     R"({"limit":-1})",
     nothing_sent(),
     {},
     rejected(
         arg_error("mail_list_threads", "limit", "invalid value: integer `-1`, expected usize"))},
    {"mail_list_threads",
     R"({"offset":2.5})",
     nothing_sent(),
     {},
     rejected(arg_error("mail_list_threads", "offset",
                        "invalid type: floating point `2.5`, expected usize"))},
    {"mail_list_threads",
     "{}",
     sent("GET", "/mail/threads"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"mail_search",
     R"({"query":"a b&c"})",
     sent("GET", "/mail/search?q=a%20b%26c"),
     {200, "[]"},
     page("[]")},
    {"mail_search",
     R"({"limit":20,"folder":"in box","query":"x-y.z_w~"})",
     sent("GET", "/mail/search?q=x-y.z_w~&folder=in%20box&limit=20"),
     {200, list_of(kThread)},
     page(list_of(kThreadPage))},
    {"mail_search", R"({"query":""})", sent("GET", "/mail/search?q="), {200, "[]"}, page("[]")},
    {"mail_search",
     R"({"query":null})",
     nothing_sent(),
     {},
     rejected(arg_error("mail_search", "query", "invalid type: null, expected a string"))},
    {"mail_search", "{}", nothing_sent(), {}, rejected(missing_arg("mail_search", "query"))},
    {"mail_get_thread",
     R"({"threadId":"a/b?c"})",
     sent("GET", "/mail/thread/a%2Fb%3Fc"),
     {200, list_of(kMessage)},
     page(list_of(kMessagePage))},
    {"mail_get_thread",
     R"({"threadId":"T-1_x"})",
     sent("GET", "/mail/thread/T-1_x"),
     {200, "[]"},
     page("[]")},
    {"mail_get_thread", R"({"threadId":""})", nothing_sent(), {}, bad_segment("")},
    {"mail_get_thread",
     R"({"threadId":"t"})",
     sent("GET", "/mail/thread/t"),
     {200, R"([{"id":"m"}])"},
     failed("incompatible_response", "decode WS response payload: missing field `thread_id`",
            "decode daemon payload: missing field `thread_id` at line 1 column 11")},
    {"mail_fetch",
     R"({"sessionToken":"t\"k\\"})",
     sent("POST", "/mail/fetch", R"({"session_token":"t\"k\\"})"),
     {200, list_of(kMessage)},
     page(list_of(kMessagePage))},
    {"mail_fetch",
     R"({"sessionToken":""})",
     sent("POST", "/mail/fetch", R"({"session_token":""})"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"mail_fetch", "{}", nothing_sent(), {}, rejected(missing_arg("mail_fetch", "sessionToken"))},
};
BRIDGE_AREA_TEST(MailReading, register_mail_commands, kReadingCases);

const std::string kAttachmentArg =
    R"({"x":1,"transfer":{"type":"inline","name":"n"},"said":"S","size":7,"mime_type":"m",)"
    R"("filename":"f","id":"a"})";
const std::string kAttachmentValue =
    R"({"filename":"f","id":"a","mime_type":"m","said":"S","size":7,"transfer":{"type":"inline"}})";
const std::string kAttachmentPage =
    R"({"id":"a","filename":"f","mime_type":"m","size":7,"said":"S","transfer":{"type":"inline"}})";

const std::vector<BridgeCase> kWritingCases = {
    // A draft goes as a value over the WebSocket, as the record's text over
    // HTTP; a saved one comes back as a message, an updated one as sent.
    {"mail_save_draft",
     R"({"draft":)" + kMessage + "}",
     sent("POST", "/mail/draft", kMessageValue, kMessagePage),
     {200, kMessage},
     page(kMessagePage)},
    {"mail_save_draft",
     R"({"draft":)" + kMessage + "}",
     sent("POST", "/mail/draft", kMessageValue, kMessagePage),
     {200, ""},
     empty_answer_fails("struct FormalMessage")},
    {"mail_save_draft",
     R"({"draft":)" + with(kMessage, R"("thread_id")", R"("threadId")") + "}",
     nothing_sent(),
     {},
     rejected(arg_error("mail_save_draft", "draft", "missing field `thread_id`"))},
    {"mail_save_draft",
     R"({"draft":)" + with_more(kMessage, R"(,"cc_aids":null)") + "}",
     nothing_sent(),
     {},
     rejected(arg_error("mail_save_draft", "draft", "invalid type: null, expected a sequence"))},
    {"mail_save_draft",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("mail_save_draft", "draft"))},
    {"mail_save_draft",
     R"({"draft":)" + with_more(kMessage, R"(,"widgets":[{"widget_id":"w"}])") + "}",
     nothing_sent(),
     {},
     rejected(arg_error("mail_save_draft", "draft", "missing field `widget_type`"))},
    {"mail_update_draft",
     R"({"draft":)" + kMessage + R"(,"id":"d/1"})",
     sent("PUT", "/mail/draft/d%2F1", kMessageValue, kMessagePage),
     {200, kValue},
     page(kValuePage)},
    {"mail_update_draft",
     R"({"id":"d1","draft":)" + kMessage + "}",
     sent("PUT", "/mail/draft/d1", kMessageValue, kMessagePage),
     {200, ""},
     page("null")},
    {"mail_update_draft",
     R"({"draft":)" + kMessage + "}",
     nothing_sent(),
     {},
     rejected(missing_arg("mail_update_draft", "id"))},
    // Sending: every key always, sorted on both roads; attachments pass
    // through their record.
    {"mail_send",
     R"({"confidentiality":"high","sharingMode":"m","threadId":"t1","inReplyTo":"m0",)"
     R"("attachments":[)" +
         kAttachmentArg +
         R"(],"bodyPlain":"h","bodyHtml":"<p>h</p>","subject":"s","ccAids":["EC"],)"
         R"("recipientAids":["EB","EA"],"senderAlias":"me"})",
     sent("POST", "/mail/send",
          R"({"attachments":[)" + kAttachmentValue +
              R"(],"body_html":"<p>h</p>","body_plain":"h","cc_aids":["EC"],)"
              R"("confidentiality":"high","in_reply_to":"m0","recipient_aids":["EB","EA"],)"
              R"("sender_alias":"me","sharing_mode":"m","subject":"s","thread_id":"t1"})"),
     {200, kMessage},
     page(kMessagePage)},
    {"mail_send",
     R"({"senderAlias":"me","recipientAids":[],"ccAids":[],"subject":"","bodyHtml":"",)"
     R"("bodyPlain":"","attachments":[],"threadId":null})",
     sent("POST", "/mail/send",
          R"({"attachments":[],"body_html":"","body_plain":"","cc_aids":[],"confidentiality":null,)"
          R"("in_reply_to":null,"recipient_aids":[],"sender_alias":"me","sharing_mode":null,)"
          R"("subject":"","thread_id":null})"),
     {200, ""},
     empty_answer_fails("struct FormalMessage")},
    {"mail_send",
     R"({"senderAlias":"me","recipientAids":[],"subject":"","bodyHtml":"","bodyPlain":"",)"
     R"("attachments":[]})",
     nothing_sent(),
     {},
     rejected(missing_arg("mail_send", "ccAids"))},
    {"mail_send",
     R"({"senderAlias":"me","recipientAids":[],"ccAids":[],"subject":"","bodyHtml":"",)"
     R"("bodyPlain":"","attachments":[{"id":"a"}]})",
     nothing_sent(),
     {},
     rejected(arg_error("mail_send", "attachments", "missing field `filename`"))},
    // Uploading sends the path only; absent choices go as null.
    {"mail_upload_attachment",
     R"({"senderAlias":"me","filePath":"/no/such file"})",
     sent("POST", "/mail/attachment/upload-path",
          R"({"client_temp_id":null,"file_path":"/no/such file","sender_alias":"me","sign":null})"),
     {200, kAttachmentArg},
     page(kAttachmentPage)},
    {"mail_upload_attachment",
     R"({"senderAlias":"me","filePath":"rel","clientTempId":"c1",)"
     R"("sign":{"x":0,"qr":{"kind":"twin"},"mode":"visible_qr"}})",
     sent("POST", "/mail/attachment/upload-path",
          R"({"client_temp_id":"c1","file_path":"rel","sender_alias":"me",)"
          R"("sign":{"amends":null,"mode":"visible_qr","qr":{"kind":"twin","placement":null}}})"),
     {200, ""},
     empty_answer_fails("struct MailAttachment")},
    {"mail_upload_attachment",
     R"({"senderAlias":"me","filePath":"/f","sign":{"mode":"x"}})",
     nothing_sent(),
     {},
     rejected(arg_error("mail_upload_attachment", "sign",
                        "unknown variant `x`, expected one of `detached`, `embedded`, "
                        "`visible_qr`"))},
};
BRIDGE_AREA_TEST(MailWriting, register_mail_commands, kWritingCases);

const std::string kFolderWords =
    "unknown variant `spam`, expected one of `inbox`, `newsletters`, `sent`, `drafts`, `trash`, "
    "`legacy_promoted`, `legacy_quarantine`, `legacy_outbox_staging`, `custom`";
const std::string kReceipt =
    R"({"x":1,"cesr_signature":"C","timestamp":"t","signer_aid":"E","receipt_type":"read",)"
    R"("message_id":"M/1","id":"r"})";
const std::string kReceiptPage =
    R"({"id":"r","message_id":"M/1","receipt_type":"read","signer_aid":"E","timestamp":"t",)"
    R"("cesr_signature":"C"})";

const std::vector<BridgeCase> kFilingCases = {
    {"mail_mark_read",
     R"({"messageIds":["b","a","b",""]})",
     sent("POST", "/mail/read", R"({"message_ids":["b","a","b",""],"sender_alias":null})"),
     {200, ""},
     page("null")},
    {"mail_mark_read",
     R"({"senderAlias":"me","messageIds":[]})",
     sent("POST", "/mail/read", R"({"message_ids":[],"sender_alias":"me"})"),
     {200, kValue},
     page(kValuePage)},
    {"mail_mark_read",
     R"({"messageIds":["a",1]})",
     nothing_sent(),
     {},
     rejected(arg_error("mail_mark_read", "messageIds",
                        "invalid type: integer `1`, expected a string"))},
    {"mail_acknowledge",
     R"({"messageIds":["m"],"senderAlias":"me"})",
     sent("POST", "/mail/acknowledge", R"({"message_ids":["m"],"sender_alias":"me"})"),
     {500, kStoreFailed},
     failed("storage_failed", "store failed")},
    {"mail_acknowledge",
     R"({"messageIds":["m"]})",
     nothing_sent(),
     {},
     rejected(missing_arg("mail_acknowledge", "senderAlias"))},
    // Folders go out in their own words, keys sorted.
    {"mail_move",
     R"({"folder":{"type":"custom","name":"W"},"messageIds":["m"]})",
     sent("POST", "/mail/move", R"({"folder":{"name":"W","type":"custom"},"message_ids":["m"]})"),
     {200, "[1]"},
     page("[1]")},
    {"mail_move",
     R"({"messageIds":["m"],"folder":{"type":"inbox","name":"x"}})",
     sent("POST", "/mail/move", R"({"folder":{"type":"inbox"},"message_ids":["m"]})"),
     {200, ""},
     page("null")},
    {"mail_move",
     R"({"messageIds":["m"],"folder":["newsletters"]})",
     sent("POST", "/mail/move", R"({"folder":{"type":"inbox"},"message_ids":["m"]})"),
     {200, ""},
     page("null")},
    {"mail_move",
     R"({"messageIds":["m"],"folder":{"type":"custom"}})",
     nothing_sent(),
     {},
     rejected(arg_error("mail_move", "folder", "missing field `name`"))},
    {"mail_move",
     R"({"messageIds":["m"],"folder":{"type":"spam"}})",
     nothing_sent(),
     {},
     rejected(arg_error("mail_move", "folder", kFolderWords))},
    {"mail_move",
     R"({"messageIds":["m"],"folder":{"name":"x"}})",
     nothing_sent(),
     {},
     rejected(arg_error("mail_move", "folder", "missing field `type`"))},
    {"mail_delete",
     R"({"id":"a/b?"})",
     sent("DELETE", "/mail/message/a%2Fb%3F"),
     {200, kValue},
     page("null")},
    {"mail_delete",
     R"({"id":"m"})",
     sent("DELETE", "/mail/message/m"),
     {500, kStoreFailed},
     failed("storage_failed", "store failed")},
    // The user's folders and sync.
    {"mail_sync", "{}", sent("POST", "/mail/sync", "{}"), {200, kValue}, page(kValuePage)},
    {"mail_list_folders",
     "{}",
     sent("GET", "/mail/folders"),
     {200, R"([{"x":1,"created_at":"t","color":null,"name":"n","id":"f"},["g","m","#0f0","u"]])"},
     page(R"([{"id":"f","name":"n","created_at":"t"},{"id":"g","name":"m","color":"#0f0",)"
          R"("created_at":"u"}])")},
    {"mail_list_folders", "{}", sent("GET", "/mail/folders"), {200, "[]"}, page("[]")},
    {"mail_list_folders",
     "{}",
     sent("GET", "/mail/folders"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"mail_create_folder",
     R"({"folder":{"created_at":"t","x":1,"color":"#f00","name":"n","id":"f"}})",
     sent("POST", "/mail/folders", R"({"color":"#f00","created_at":"t","id":"f","name":"n"})",
          R"({"id":"f","name":"n","color":"#f00","created_at":"t"})"),
     {200, ""},
     page("null")},
    {"mail_create_folder",
     R"({"folder":["f","n",null,"t"]})",
     sent("POST", "/mail/folders", R"({"created_at":"t","id":"f","name":"n"})",
          R"({"id":"f","name":"n","created_at":"t"})"),
     {201, kValue},
     page(kValuePage)},
    {"mail_create_folder",
     R"({"folder":["f","n","t"]})",
     nothing_sent(),
     {},
     rejected(arg_error("mail_create_folder", "folder",
                        "invalid length 3, expected struct CustomFolder with 4 elements"))},
    {"mail_delete_folder",
     R"({"id":"x/y"})",
     sent("DELETE", "/mail/folders/x%2Fy"),
     {200, kValue},
     page("null")},
    // The outbox and receipts.
    {"mail_list_outbox", "{}", sent("GET", "/mail/outbox"), {200, "[]"}, page("[]")},
    {"mail_list_outbox",
     "{}",
     sent("GET", "/mail/outbox"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"mail_retry_outbox",
     R"({"id":"O7"})",
     sent("POST", "/mail/outbox/O7/retry"),
     {204, ""},
     page("null")},
    {"mail_retry_outbox",
     R"({"id":"O/7"})",
     sent("POST", "/mail/outbox/O%2F7/retry"),
     {200, kValue},
     page(kValuePage)},
    {"mail_retry_outbox",
     R"({"id":"O7"})",
     sent("POST", "/mail/outbox/O7/retry"),
     {404, R"({"code":"not_found","error":"no such entry"})"},
     failed("not_found", "no such entry")},
    {"mail_retry_outbox",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("mail_retry_outbox", "id"))},
    {"mail_get_receipts",
     R"({"messageId":"M/1"})",
     sent("GET", "/mail/receipts/M%2F1"),
     {200, "[" + kReceipt + "," + kReceipt + "]"},
     page("[" + kReceiptPage + "," + kReceiptPage + "]")},
    {"mail_get_receipts",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("mail_get_receipts", "messageId"))},
};
BRIDGE_AREA_TEST(MailFiling, register_mail_commands, kFilingCases);

const std::string kAccount =
    R"({"phase":{"z":1,"a":"idle"},"enabled":true,"provider":"p","email":"a@x","id":"acc","x":2})";
const std::string kAccountPage =
    R"({"id":"acc","email":"a@x","provider":"p","display_name":null,"enabled":true,)"
    R"("last_sync_at":null,"last_sync_attempt_at":null,"last_sync_error":null,)"
    R"("last_sync_ingested":null,"phase":{"a":"idle","z":1}})";

const std::vector<BridgeCase> kLegacyCases = {
    {"legacy_list_accounts",
     "{}",
     sent("GET", "/legacy/accounts"),
     {200, list_of(kAccount)},
     page(list_of(kAccountPage))},
    {"legacy_list_accounts", "{}", sent("GET", "/legacy/accounts"), {200, "[]"}, page("[]")},
    {"legacy_list_accounts",
     "{}",
     sent("GET", "/legacy/accounts"),
     {200, "{}"},
     failed("incompatible_response",
            "decode WS response payload: invalid type: map, expected a sequence",
            "decode daemon payload: invalid type: map, expected a sequence at line 1 column 1")},
    // Account bodies pass unchanged, null included.
    {"legacy_add_account",
     R"({"body":{"b":1,"a":"p"}})",
     sent("POST", "/legacy/accounts", R"({"a":"p","b":1})"),
     {201, kAccount},
     page(kAccountPage)},
    {"legacy_add_account",
     R"({"body":null})",
     sent("POST", "/legacy/accounts", "null"),
     {200, ""},
     empty_answer_fails("struct LegacyAccountSummary")},
    {"legacy_add_account",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("legacy_add_account", "body"))},
    {"legacy_get_account",
     R"({"id":"a b/é"})",
     sent("GET", "/legacy/accounts/a%20b%2F%C3%A9"),
     {200, R"([1,"x"])"},
     page(R"([1,"x"])")},
    {"legacy_get_account",
     R"({"id":"a"})",
     sent("GET", "/legacy/accounts/a"),
     {200, ""},
     page("null")},
    {"legacy_update_account",
     R"({"id":"a","body":{"enabled":false}})",
     sent("PATCH", "/legacy/accounts/a", R"({"enabled":false})"),
     {200, R"({"id":"a","email":"e","provider":"p","enabled":false})"},
     failed("incompatible_response", "decode WS response payload: missing field `phase`",
            "decode daemon payload: missing field `phase` at line 1 column 53")},
    {"legacy_update_account",
     R"({"body":{}})",
     nothing_sent(),
     {},
     rejected(missing_arg("legacy_update_account", "id"))},
    {"legacy_delete_account",
     R"({"id":"a"})",
     sent("DELETE", "/legacy/accounts/a"),
     {200, kValue},
     page("null")},
    {"legacy_account_status",
     R"({"id":"a"})",
     sent("GET", "/legacy/accounts/a/status"),
     {200, kAccount},
     page(kAccountPage)},
    // Enabling and syncing report a refusal rather than hiding it.
    {"legacy_set_enabled",
     R"({"id":"a","enabled":false})",
     sent("POST", "/legacy/accounts/a/enabled", R"({"enabled":false})"),
     {200, kValue},
     page("null")},
    {"legacy_set_enabled",
     R"({"id":"a","enabled":true})",
     sent("POST", "/legacy/accounts/a/enabled", R"({"enabled":true})"),
     {500, kStoreFailed},
     failed("storage_failed", "store failed")},
    {"legacy_set_enabled",
     R"({"id":"a","enabled":"yes"})",
     nothing_sent(),
     {},
     rejected(arg_error("legacy_set_enabled", "enabled",
                        "invalid type: string \"yes\", expected a boolean"))},
    {"legacy_sync_now",
     R"({"id":"a"})",
     sent("POST", "/legacy/accounts/a/sync"),
     {200, ""},
     page("null")},
    {"legacy_sync_now",
     R"({"id":"a","since":"","all":false})",
     sent("POST", "/legacy/accounts/a/sync"),
     {200, kValue},
     page("null")},
    {"legacy_sync_now",
     R"({"id":"a","all":true,"since":null})",
     sent("POST", "/legacy/accounts/a/sync?all=true"),
     {200, ""},
     page("null")},
    {"legacy_sync_now",
     R"({"all":true,"since":"2024-05-01T10:00:00+02:00","id":"a/b"})",
     sent("POST", "/legacy/accounts/a%2Fb/sync?since=2024-05-01T10%3A00%3A00%2B02%3A00&all=true"),
     {500, kStoreFailed},
     failed("storage_failed", "store failed")},
    {"legacy_sync_now",
     R"({"id":"a","all":"yes"})",
     nothing_sent(),
     {},
     rejected(
         arg_error("legacy_sync_now", "all", "invalid type: string \"yes\", expected a boolean"))},
    {"legacy_probe",
     R"({"id":"a"})",
     sent("GET", "/legacy/accounts/a/probe"),
     {200, R"({"last_12mo":0,"extra":1,"last_6mo":0,"last_30d":0,"total":4294967295})"},
     page(R"({"total":4294967295,"last_30d":0,"last_6mo":0,"last_12mo":0})")},
    {"legacy_probe",
     R"({"id":"a"})",
     sent("GET", "/legacy/accounts/a/probe"),
     {200, "[1,2,3]"},
     failed("incompatible_response",
            "decode WS response payload: invalid length 3, expected struct InboxProbe with 4 "
            "elements",
            "decode daemon payload: invalid length 3, expected struct InboxProbe with 4 elements "
            "at line 1 column 7")},
};
BRIDGE_AREA_TEST(MailLegacy, register_mail_commands, kLegacyCases);

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
