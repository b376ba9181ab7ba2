// Mail records on both roads: folders with their second inbox word, custom
// folders, attachments with their transfer and download answers, provenance
// of bridged e-mail, messages (defaults, array lengths, widgets in text and
// value form), thread summaries, receipts, legacy accounts and probes, and
// the report of an opened search hit.
#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.hpp"
#include "daemon-client/records/mail.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::Case;
using json_roads::expect_roads;
using json_roads::via_buffered;
using json_roads::with;
using json_roads::with_more;

const std::string kFolderWords =
    "expected one of `inbox`, `newsletters`, `sent`, `drafts`, `trash`, `legacy_promoted`, "
    "`legacy_quarantine`, `legacy_outbox_staging`, `custom`";

TEST(MailFolderRecord, ReadsEveryFormAndWritesTheCanonicalWord) {
  const std::string capital = R"({"type":"Inbox"})";
  const std::string two_types = R"({"type":"sent","type":"sent"})";
  const std::string custom_bare = R"({"type":"custom"})";
  const std::string custom_null = R"({"type":"custom","name":null})";
  expect_roads<MailFolder>({
      {R"({"type":"inbox"})", R"(ok {"type":"inbox"})"},
      {R"({"type":"newsletters"})", R"(ok {"type":"inbox"})"},
      {R"({"name":"x","type":"trash"})", R"(ok {"type":"trash"})"},
      {R"({"type":"legacy_outbox_staging"})", R"(ok {"type":"legacy_outbox_staging"})"},
      {R"({"name":"Work","type":"custom"})", R"(ok {"type":"custom","name":"Work"})"},
      {R"({"type":"custom","name":""})", R"(ok {"type":"custom","name":""})"},
      {R"(["trash"])", R"(ok {"type":"trash"})"},
      {R"(["newsletters"])", R"(ok {"type":"inbox"})"},
      {R"(["custom","W"])", R"(ok {"type":"custom","name":"W"})"},
      {R"(["trash","x"])", "invalid length 1, expected 0 elements in sequence at line 1 column 13",
       "invalid length 1, expected 0 elements in sequence"},
      {R"(["custom"])",
       "invalid length 0, expected struct variant MailFolder::Custom with 1 element at line 1 "
       "column 10"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"{}", "missing field `type` at line 1 column 2"},
      {capital, "unknown variant `Inbox`, " + kFolderWords + at_end_of(capital, R"("Inbox")")},
      {two_types, "duplicate field `type`" + at_end_of(two_types, R"("sent","type")"),
       R"(ok {"type":"sent"})"},
      {custom_bare, "missing field `name`" + at_end(custom_bare)},
      {custom_null, "invalid type: null, expected a string" + at_end(custom_null)},
      {R"("inbox")",
       R"(invalid type: string "inbox", expected internally tagged enum MailFolder at line 1 column 7)"},
      {"null", "invalid type: null, expected internally tagged enum MailFolder at line 1 column 4"},
  });
  // Value bodies keep their keys sorted: the name before the tag.
  EXPECT_EQ(json::to_text(json::to_value(MailFolder::custom("W"))),
            R"({"name":"W","type":"custom"})");
  EXPECT_EQ(json::to_text(json::to_value(MailFolder::fixed(MailFolder::Drafts))),
            R"({"type":"drafts"})");
  EXPECT_EQ(via_buffered<MailFolder>(R"({"type":"newsletters"})"), R"(ok {"type":"inbox"})");
}

TEST(CustomFolderRecord, ColourIsLeftOutWhenAbsent) {
  const std::string no_created = R"({"id":"f","name":"n"})";
  const std::string three = R"(["f","n",null])";
  expect_roads<CustomFolder>({
      {R"({"created_at":"t","color":"#f00","name":"n","id":"f","x":[1]})",
       R"(ok {"id":"f","name":"n","color":"#f00","created_at":"t"})"},
      {R"({"id":"f","name":"n","color":null,"created_at":"t"})",
       R"(ok {"id":"f","name":"n","created_at":"t"})"},
      {R"({"id":"f","name":"n","color":"","created_at":"t"})",
       R"(ok {"id":"f","name":"n","color":"","created_at":"t"})"},
      {R"(["f","n",null,"t"])", R"(ok {"id":"f","name":"n","created_at":"t"})"},
      {three, "invalid length 3, expected struct CustomFolder with 4 elements" + at_end(three)},
      {no_created, "missing field `created_at`" + at_end(no_created)},
  });
  // A list answer is an array, never null.
  EXPECT_EQ(json_roads::via_value<std::vector<CustomFolder>>("null"),
            "invalid type: null, expected a sequence");
}

const std::string kVault = R"({"type":"vault","manifest_said":"M","file_key":"K","home_url":"H"})";
const std::string kAttachment =
    R"({"id":"a1","filename":"f.pdf","mime_type":"application/pdf","size":18446744073709551615,)"
    R"("said":"S","transfer":{"type":"inline"}})";

TEST(MailAttachmentRecord, TransferSizeAndSignature) {
  const std::string no_transfer =
      R"({"id":"a","filename":"f","mime_type":"m","size":1,"said":"S"})";
  const std::string null_transfer = with(kAttachment, R"({"type":"inline"})", "null");
  const std::string negative = with(kAttachment, "18446744073709551615", "-1");
  const std::string fraction = with(kAttachment, "18446744073709551615", "1.5");
  const std::string vault_later =
      with(kAttachment, R"({"type":"inline"})",
           R"({"manifest_said":"M","file_key":"K","home_url":"H","type":"vault","x":1})");
  const std::string capital = with(kAttachment, R"("inline")", R"("Vault")");
  const std::string no_home = with(kAttachment, R"({"type":"inline"})",
                                   R"({"type":"vault","manifest_said":"M","file_key":"K"})");
  const std::string five = R"(["a","f","m",1,"S"])";
  const std::string vault_page = with(kAttachment, R"({"type":"inline"})", kVault);
  expect_roads<MailAttachment>({
      {kAttachment, "ok " + kAttachment},
      {with(kAttachment, "}}", R"(},"signature":null})"), "ok " + kAttachment},
      {with(kAttachment, R"("inline"})", R"("inline","name":"x"})"), "ok " + kAttachment},
      {vault_later, "ok " + vault_page},
      {R"(["a","f","m",1,"S",["vault","M","K","H"]])",
       R"(ok {"id":"a","filename":"f","mime_type":"m","size":1,"said":"S","transfer":)" + kVault +
           "}"},
      {R"(["a","f","m",1,"S",["inline"],{"acdc":"A","sig":"G","mode":"embedded"}])",
       R"(ok {"id":"a","filename":"f","mime_type":"m","size":1,"said":"S","transfer":{"type":"inline"},)"
       R"("signature":{"acdc":"A","sig":"G","mode":"embedded","signer_aid":"","said":""}})"},
      {five, "invalid length 5, expected struct MailAttachment with 7 elements" + at_end(five)},
      {no_transfer, "missing field `transfer`" + at_end(no_transfer)},
      {null_transfer, "invalid type: null, expected internally tagged enum AttachmentTransfer" +
                          at_end_of(null_transfer, "null")},
      {negative, "invalid value: integer `-1`, expected u64" + at_end_of(negative, "-1")},
      {fraction, "invalid type: floating point `1.5`, expected u64" + at_end_of(fraction, "1.5")},
      {capital,
       "unknown variant `Vault`, expected `inline` or `vault`" + at_end_of(capital, R"("Vault")")},
      {no_home, "missing field `home_url`" + at_end_of(no_home, R"("K"})")},
      {R"(["a","f","m",1,"S",["inline","x"]])",
       "invalid length 1, expected 0 elements in sequence at line 1 column 33",
       "invalid length 1, expected 0 elements in sequence"},
  });
  // Value bodies: keys sorted on both levels.
  MailAttachment vault = *json::read_text<MailAttachment>(vault_page);
  EXPECT_EQ(json::to_text(json::to_value(vault)),
            R"({"filename":"f.pdf","id":"a1","mime_type":"application/pdf","said":"S",)"
            R"("size":18446744073709551615,"transfer":{"file_key":"K","home_url":"H",)"
            R"("manifest_said":"M","type":"vault"}})");
}

TEST(MailAttachmentDownloadRecord, PathDefaultsVerificationIsWrittenNull) {
  const std::string twice = R"({"local_path":"/a","local_path":"/b"})";
  expect_roads<MailAttachmentDownload>({
      {"{}", R"(ok {"local_path":"","verification":null})"},
      {"[]", R"(ok {"local_path":"","verification":null})"},
      {R"({"local_path":"/d/f.pdf","x":1})", R"(ok {"local_path":"/d/f.pdf","verification":null})"},
      {R"(["/p",{"status":"verified","signatures":[],"detail":"ok"}])",
       R"(ok {"local_path":"/p","verification":{"status":"verified","signatures":[],"detail":"ok"}})"},
      {R"({"local_path":null})", "invalid type: null, expected a string at line 1 column 18"},
      {twice, "duplicate field `local_path`" + at_end_of(twice, R"("/a","local_path")"),
       R"(ok {"local_path":"/b","verification":null})"},
      {R"(["/p",null,1])", "trailing characters at line 1 column 12",
       "invalid length 3, expected fewer elements in array"},
      {"1", "invalid type: integer `1`, expected struct MailAttachmentDownload at line 1 column 1"},
  });
}

const std::string kProvenance =
    R"({"account_id":"acc","imap_uid":4294967295,"original_message_id":"<m@x>","from_email":"a@x",)"
    R"("to_emails":["b@x"],"cc_emails":[],"dkim_pass":true,"spf_pass":false,"raw_eml_said":"R",)"
    R"("trust_tier":"quarantine","ingested_at":"t","user_anchor_cesr":"C"})";

TEST(LegacyProvenanceRecord, DefaultsTierWordsAndArrayLength) {
  const std::string minimal =
      R"({"account_id":"a","imap_uid":0,"original_message_id":"","from_email":"",)"
      R"("raw_eml_said":"","trust_tier":{"promoted":null},"ingested_at":"","user_anchor_cesr":"",)"
      R"("folder":"x"})";
  const std::string big = with(kProvenance, "4294967295", "4294967296");
  const std::string null_to = with(kProvenance, R"(["b@x"])", "null");
  const std::string no_tier = with(kProvenance, R"("trust_tier":"quarantine",)", "");
  const std::string bad_tier = with(kProvenance, R"("quarantine")", R"("Quarantine")");
  const std::string eleven = R"(["a",1,"m","f",[],[],false,false,"R","promoted","t"])";
  expect_roads<LegacyProvenance>({
      {kProvenance, "ok " + kProvenance},
      {minimal,
       R"(ok {"account_id":"a","imap_uid":0,"original_message_id":"","from_email":"","to_emails":[],)"
       R"("cc_emails":[],"dkim_pass":false,"spf_pass":false,"raw_eml_said":"","trust_tier":"promoted",)"
       R"("ingested_at":"","user_anchor_cesr":""})"},
      {big, "invalid value: integer `4294967296`, expected u32" + at_end_of(big, "4294967296")},
      {null_to, "invalid type: null, expected a sequence" + at_end_of(null_to, "null")},
      {no_tier, "missing field `trust_tier`" + at_end(no_tier)},
      {bad_tier, "unknown variant `Quarantine`, expected `promoted` or `quarantine`" +
                     at_end_of(bad_tier, R"("Quarantine")")},
      {eleven,
       "invalid length 11, expected struct LegacyProvenance with 12 elements" + at_end(eleven)},
  });
}

// The eleven members a message cannot do without.
const std::string kMessage =
    R"({"id":"m1","thread_id":"t1","sender_aid":"EA","recipient_aids":["EB"],"subject":"s",)"
    R"("body_html":"<p>h</p>","body_plain":"h","folder":{"type":"newsletters"},"timestamp":"ts",)"
    R"("direction":"in","status":"delivered"})";
const std::string kMessagePage =
    R"({"id":"m1","thread_id":"t1","sender_aid":"EA","recipient_aids":["EB"],"cc_aids":[],)"
    R"("subject":"s","body_html":"<p>h</p>","body_plain":"h","attachments":[],)"
    R"("folder":{"type":"inbox"},"labels":[],"timestamp":"ts","direction":"in",)"
    R"("status":"delivered","cesr_envelope":"","encrypted":false,"read":false,"starred":false,)"
    R"("widgets":[]})";

TEST(FormalMessageRecord, RequiredMembersDefaultsAndArrayLengths) {
  const std::string no_recipients = with(kMessage, R"("recipient_aids":["EB"],)", "");
  const std::string null_cc = with_more(kMessage, R"(,"cc_aids":null)");
  const std::string null_read = with_more(kMessage, R"(,"read":null)");
  const std::string number_time = with(kMessage, R"("ts")", "5");
  const std::string camel = with(kMessage, R"("thread_id")", R"("threadId")");
  const std::string twice = with(kMessage, R"("subject":"s",)", R"("subject":"s","subject":"s",)");
  const std::string fifteen =
      R"(["m1","t1",null,"EA",["EB"],[],"s","<p>h</p>","h",[],["newsletters"],[],"ts","in",)"
      R"("delivered"])";
  const std::string fourteen =
      R"(["m1","t1",null,"EA",["EB"],[],"s","<p>h</p>","h",[],["inbox"],[],"ts","in"])";
  const std::string twenty_three =
      R"(["m1","t1",null,"EA",["EB"],[],"s","<p>h</p>","h",[],["inbox"],[],"ts","in","d","",)"
      R"(false,false,false,[],null,null,1])";
  expect_roads<FormalMessage>({
      {kMessage, "ok " + kMessagePage},
      {with_more(kMessage,
                 R"(,"in_reply_to":null,"legacy_provenance":null,"owner_aid":null,"x":{"y":[]})"),
       "ok " + kMessagePage},
      {with_more(kMessage, R"(,"in_reply_to":"m0","owner_aid":"EO")"),
       "ok " + with(with(kMessagePage, R"("sender_aid")", R"("in_reply_to":"m0","sender_aid")"),
                    "[]}", R"([],"owner_aid":"EO"})")},
      {fifteen, "ok " + kMessagePage},
      {fourteen,
       "invalid length 14, expected struct FormalMessage with 22 elements" + at_end(fourteen)},
      {twenty_three, "trailing characters" + at_end_of(twenty_three, "null,null,1"),
       "invalid length 23, expected fewer elements in array"},
      {no_recipients, "missing field `recipient_aids`" + at_end(no_recipients)},
      {null_cc, "invalid type: null, expected a sequence" + at_end_of(null_cc, "null")},
      {null_read, "invalid type: null, expected a boolean" + at_end_of(null_read, "null")},
      {number_time,
       "invalid type: integer `5`, expected a string" + at_end_of(number_time, R"("timestamp":5)")},
      {camel, "missing field `thread_id`" + at_end(camel)},
      {twice, "duplicate field `subject`" + at_end_of(twice, R"("s","subject")"),
       "ok " + kMessagePage},
      {"null", "invalid type: null, expected struct FormalMessage at line 1 column 4"},
  });
  // One message of a list without its folder fails the list.
  EXPECT_EQ(
      json_roads::via_value<std::vector<FormalMessage>>(
          "[" + kMessage + "," + with(kMessage, R"("folder":{"type":"newsletters"},)", "") + "]"),
      "missing field `folder`");
}

TEST(FormalMessageRecord, WidgetsAndProvenanceSurviveTextAndValue) {
  const std::string widget =
      R"({"widget_id":"w","widget_type":"task","version":2,"title":"T","summary":"S",)"
      R"("status":"accepted","action":"update","sender_aid":"EA","recipient_aids":["EB"],)"
      R"("data":{"z":1,"a":null},"transport_meta":{"origin":"mail","reply_to_sn":0},)"
      R"("created_at":"c","updated_at":"u"})";
  const std::string full =
      with_more(kMessage, R"(,"widgets":[)" + widget + R"(],"legacy_provenance":)" + kProvenance +
                              R"(,"attachments":[)" + kAttachment + "]");
  auto read = json::read_text<FormalMessage>(full);
  ASSERT_TRUE(read) << read.error().text();
  const std::string text = json::write_text(*read);
  const json::Value value = json::to_value(*read);
  // The same record back from either form.
  EXPECT_EQ(json::read_text<FormalMessage>(text), read);
  EXPECT_EQ(json::read_value<FormalMessage>(value), read);
  // Text in declaration order, the value's text in key order.
  EXPECT_NE(text.find(R"("transport_meta":{"origin":"mail","reply_to_sn":0)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("data":{"a":null,"z":1})"), std::string::npos) << text;
  EXPECT_TRUE(json::to_text(value).starts_with(R"({"attachments":[{"filename":"f.pdf",)"))
      << json::to_text(value);
  EXPECT_NE(json::to_text(value).find(R"("widgets":[{"action":"update","created_at":"c",)"),
            std::string::npos);
  // A widget that lacks a member fails the whole message.
  EXPECT_EQ(json_roads::via_value<FormalMessage>(with(full, R"("title":"T",)", "")),
            "missing field `title`");
}

const std::string kThread =
    R"({"thread_id":"t","subject":"s","participant_aids":["EA"],"message_count":18446744073709551615,)"
    R"("last_message_timestamp":"ts","last_message_snippet":"sn","unread_count":0,)"
    R"("has_delivery_receipts":true,"has_read_receipts":false,"folder":{"type":"sent"},)"
    R"("has_attachments":false,"labels":["x"]})";
const std::string kThreadPage =
    R"({"thread_id":"t","subject":"s","participant_aids":["EA"],"recipient_aids":[],)"
    R"("message_count":18446744073709551615,"last_message_timestamp":"ts","last_message_snippet":"sn",)"
    R"("unread_count":0,"has_delivery_receipts":true,"has_read_receipts":false,)"
    R"("folder":{"type":"sent"},"has_attachments":false,"owner_aids":[],"legacy_emails":{}})";

TEST(MailThreadSummaryRecord, DefaultsMapOrderAndArrayLengths) {
  const std::string emails = with_more(kThread, R"(,"legacy_emails":{"b":"2","":"0","b":"3"})");
  const std::string null_recipients = with_more(kThread, R"(,"recipient_aids":null)");
  const std::string no_subject = with(kThread, R"("subject":"s",)", "");
  const std::string eleven = R"(["t","s",[],[],1,"ts","sn",0,false,false,["inbox"]])";
  expect_roads<MailThreadSummary>({
      {kThread, "ok " + kThreadPage},
      {emails,
       "ok " + with(kThreadPage, R"("legacy_emails":{})", R"("legacy_emails":{"":"0","b":"3"})")},
      {R"(["t","s",[],[],1,"ts","sn",0,false,false,["inbox"],true])",
       R"(ok {"thread_id":"t","subject":"s","participant_aids":[],"recipient_aids":[],)"
       R"("message_count":1,"last_message_timestamp":"ts","last_message_snippet":"sn",)"
       R"("unread_count":0,"has_delivery_receipts":false,"has_read_receipts":false,)"
       R"("folder":{"type":"inbox"},"has_attachments":true,"owner_aids":[],"legacy_emails":{}})"},
      {eleven,
       "invalid length 11, expected struct MailThreadSummary with 14 elements" + at_end(eleven)},
      {null_recipients,
       "invalid type: null, expected a sequence" + at_end_of(null_recipients, "null")},
      {no_subject, "missing field `subject`" + at_end(no_subject)},
  });
}

TEST(MailReceiptRecord, SixRequiredTexts) {
  const std::string no_sig =
      R"({"id":"r","message_id":"m","receipt_type":"","signer_aid":"E","timestamp":"t"})";
  const std::string five = R"(["r","m","read","E","t"])";
  expect_roads<MailReceipt>({
      {R"({"cesr_signature":"C","timestamp":"t","signer_aid":"E","receipt_type":"","message_id":"m","id":"r","x":1})",
       R"(ok {"id":"r","message_id":"m","receipt_type":"","signer_aid":"E","timestamp":"t","cesr_signature":"C"})"},
      {R"(["r","m","read","E","t","C"])",
       R"(ok {"id":"r","message_id":"m","receipt_type":"read","signer_aid":"E","timestamp":"t","cesr_signature":"C"})"},
      {no_sig, "missing field `cesr_signature`" + at_end(no_sig)},
      {five, "invalid length 5, expected struct MailReceipt with 6 elements" + at_end(five)},
  });
}

TEST(LegacyAccountRecords, OptionalsAreWrittenNullAndCountsAre32Bit) {
  const std::string no_phase = R"({"id":"a","email":"e","provider":"p","enabled":true})";
  const std::string nine = R"(["a","e","p",null,true,null,null,null,null])";
  const std::string null_enabled =
      R"({"id":"a","email":"e","provider":"p","enabled":null,"phase":1})";
  expect_roads<LegacyAccountSummary>({
      {R"({"phase":{"z":1,"a":[2.5]},"enabled":true,"provider":"p","email":"e","id":"a"})",
       R"(ok {"id":"a","email":"e","provider":"p","display_name":null,"enabled":true,)"
       R"("last_sync_at":null,"last_sync_attempt_at":null,"last_sync_error":null,)"
       R"("last_sync_ingested":null,"phase":{"a":[2.5],"z":1}})"},
      {R"(["a","e","p",null,false,"t1","t2","boom",4294967295,null])",
       R"(ok {"id":"a","email":"e","provider":"p","display_name":null,"enabled":false,)"
       R"("last_sync_at":"t1","last_sync_attempt_at":"t2","last_sync_error":"boom",)"
       R"("last_sync_ingested":4294967295,"phase":null})"},
      {no_phase, "missing field `phase`" + at_end(no_phase)},
      {nine,
       "invalid length 9, expected struct LegacyAccountSummary with 10 elements" + at_end(nine)},
      {null_enabled, "invalid type: null, expected a boolean" + at_end_of(null_enabled, "null")},
  });
  const std::string no_12mo = R"({"total":1,"last_30d":2,"last_6mo":3})";
  expect_roads<InboxProbe>({
      {R"({"last_12mo":8,"x":0,"last_6mo":5,"last_30d":2,"total":10})",
       R"(ok {"total":10,"last_30d":2,"last_6mo":5,"last_12mo":8})"},
      {"[4294967295,0,0,0]", R"(ok {"total":4294967295,"last_30d":0,"last_6mo":0,"last_12mo":0})"},
      {"[1,2,3]",
       "invalid length 3, expected struct InboxProbe with 4 elements at line 1 column 7"},
      {no_12mo, "missing field `last_12mo`" + at_end(no_12mo)},
      {"[-1,0,0,0]", "invalid value: integer `-1`, expected u32 at line 1 column 3"},
  });
}

TEST(GlobalSearchOpenedRecord, AbsentAidsAreLeftOut) {
  const std::string two = R"(["q","mail"])";
  const std::string kind_value = R"({"query":"q","kind":{"mail":1},"id":"i"})";
  expect_roads<GlobalSearchOpened>({
      {R"({"id":"i","kind":"mail","query":"q"})", R"(ok {"query":"q","kind":"mail","id":"i"})"},
      {R"({"owner_aid":null,"from_aid":"EF","query":"q","kind":{"link":null},"id":"i"})",
       R"(ok {"query":"q","kind":"link","id":"i","from_aid":"EF"})"},
      {R"(["q","file","i"])", R"(ok {"query":"q","kind":"file","id":"i"})"},
      {two, "invalid length 2, expected struct GlobalSearchOpened with 5 elements" + at_end(two)},
      {kind_value,
       "invalid type: integer `1`, expected unit" + at_end_of(kind_value, R"({"mail":1)")},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
