// The channel activity commands through the real dispatcher against the
// fake service, on both roads: preferences, membership, invitations and
// broadcasts, reactions, the outbox, uploads and inline media, vault
// deletions and the activity wall; their queries built whatever the order
// of the page's arguments, and their typed answers written by the records.
#include "app/commands/channel_activity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_fixture.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using test::arg_error;
using test::BridgeCase;
using test::failed;
using test::missing_arg;
using test::nothing_sent;
using test::page;
using test::rejected;
using test::sent;

const std::string kEmptySegment =
    R"(invalid path segment "": a value placed in a service path may not be empty, "." or "..")";

const std::string kInvite =
    R"({"channel_said":"S","channel_type":"group","topic":null,"inviter_aid":"I","x":1})";
const std::string kInvitePage = R"({"channel_said":"S","channel_type":"group","inviter_aid":"I"})";

const std::string kDetail =
    R"({"said":"S","channel_type":"broadcast","topic":"News","creator":"C","members":[],)"
    R"("created_at":"t","updated_at":null,"origin_broker_url":"b","y":[]})";
const std::string kDetailPage =
    R"({"said":"S","channel_type":"broadcast","topic":"News","creator":"C","members":[],)"
    R"("created_at":"t","archived":false,"origin_broker_url":"b","peer_removed":false,)"
    R"("roster_breach":false})";

const std::vector<BridgeCase> kPrefsAndMembersCases = {
    {"channel_prefs",
     "{}",
     sent("GET", "/messaging/channel-prefs"),
     {200, R"({"S2":{"mute":true},"S1":{"z":0,"a":1}})"},
     page(R"({"S1":{"a":1,"z":0},"S2":{"mute":true}})")},
    {"channel_prefs", "{}", sent("GET", "/messaging/channel-prefs"), {200, ""}, page("null")},
    {"set_channel_prefs",
     R"({"said":"ab+c/d","request":{"pin":true,"mute":false}})",
     sent("PUT", "/messaging/channels/ab%2Bc%2Fd/prefs", R"({"mute":false,"pin":true})"),
     {200, R"({"mute":false})"},
     page(R"({"mute":false})")},
    {"set_channel_prefs",
     R"({"said":"S-1_x","request":null})",
     sent("PUT", "/messaging/channels/S-1_x/prefs", "null"),
     {200, ""},
     page("null")},
    {"set_channel_prefs",
     R"({"said":"S"})",
     nothing_sent(),
     {},
     rejected(missing_arg("set_channel_prefs", "request"))},
    {"set_channel_prefs",
     R"({"said":"","request":{}})",
     nothing_sent(),
     {},
     failed("validation_failed", kEmptySegment)},
    // Membership changes: the keys sorted, the answer passed on.
    {"remove_from_channel",
     R"({"targetAid":"T","senderAlias":"me","said":"ab+c/d"})",
     sent("POST", "/messaging/channels/ab%2Bc%2Fd/remove",
          R"({"sender_alias":"me","target_aid":"T"})"),
     {200, ""},
     page("null")},
    {"remove_from_channel",
     R"({"said":"S","senderAlias":"me"})",
     nothing_sent(),
     {},
     rejected(missing_arg("remove_from_channel", "targetAid"))},
    {"set_member_role",
     R"({"said":"S","senderAlias":"me","targetAid":"T","role":"admin"})",
     sent("POST", "/messaging/channels/S/role",
          R"({"role":"admin","sender_alias":"me","target_aid":"T"})"),
     {200, R"({"role":"admin","aid":"T"})"},
     page(R"({"aid":"T","role":"admin"})")},
    {"set_member_role",
     R"({"said":"S","senderAlias":"me","targetAid":"T"})",
     nothing_sent(),
     {},
     rejected(missing_arg("set_member_role", "role"))},
    // Invitations and channel sync: typed lists.
    {"list_invites",
     "{}",
     sent("GET", "/messaging/invites"),
     {200, "[" + kInvite + "]"},
     page("[" + kInvitePage + "]")},
    {"list_invites",
     "{}",
     sent("GET", "/messaging/invites"),
     {404, R"({"code":"not_found","error":"gone"})"},
     failed("not_found", "gone")},
    {"list_invites",
     "{}",
     sent("GET", "/messaging/invites"),
     {200, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected a sequence",
            "decode empty daemon payload: invalid type: null, expected a sequence")},
    {"sync_invites",
     R"({"senderAlias":"me"})",
     sent("POST", "/messaging/invites/sync", R"({"sender_alias":"me"})"),
     {200, "[" + kInvite + "," + kInvite + "]"},
     page("[" + kInvitePage + "," + kInvitePage + "]")},
    {"sync_channels",
     R"({"senderAlias":"me"})",
     sent("POST", "/messaging/channels/sync", R"({"sender_alias":"me"})"),
     {200, "[]"},
     page("[]")},
    {"sync_channels",
     R"({"senderAlias":"me"})",
     sent("POST", "/messaging/channels/sync", R"({"sender_alias":"me"})"),
     {200, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected a sequence",
            "decode empty daemon payload: invalid type: null, expected a sequence")},
    {"sync_channels",
     "{}",
     nothing_sent(),
     {},
     rejected(missing_arg("sync_channels", "senderAlias"))},
    // Broadcasts: the broker only when it is a non-empty text.
    {"discover_broadcast",
     R"({"said":"ab+c"})",
     sent("GET", "/messaging/broadcasts/discover?said=ab%2Bc"),
     {200, kDetail},
     page(kDetailPage)},
    {"discover_broadcast",
     R"({"brokerUrl":"","said":"ab+c"})",
     sent("GET", "/messaging/broadcasts/discover?said=ab%2Bc"),
     {200, kDetail},
     page(kDetailPage)},
    {"discover_broadcast",
     R"({"brokerUrl":"x:y/z","said":"S"})",
     sent("GET", "/messaging/broadcasts/discover?said=S&broker_url=x%3Ay%2Fz"),
     {200, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected struct ChannelDetail",
            "decode empty daemon payload: invalid type: null, expected struct ChannelDetail")},
    {"subscribe_broadcast",
     R"({"senderAlias":"me","channelSaid":"S"})",
     sent("POST", "/messaging/broadcasts/subscribe",
          R"({"broker_url":null,"channel_said":"S","sender_alias":"me"})"),
     {200, R"({"subscribed":true})"},
     page(R"({"subscribed":true})")},
    {"subscribe_broadcast",
     R"({"senderAlias":"me","channelSaid":"S","brokerUrl":""})",
     sent("POST", "/messaging/broadcasts/subscribe",
          R"({"broker_url":"","channel_said":"S","sender_alias":"me"})"),
     {200, ""},
     page("null")},
};
BRIDGE_AREA_TEST(ChannelPrefsAndMembers, register_channel_activity_commands, kPrefsAndMembersCases);

const std::string kReaction =
    R"({"emoji":"+1","count":2,"reactor_aids":["A","B"],"reacted_by_me":true,"x":0})";
const std::string kReactionPage =
    R"({"emoji":"+1","count":2,"reactor_aids":["A","B"],"reacted_by_me":true})";

const std::vector<BridgeCase> kReactionCases = {
    // The channel comes last in the query; "" still counts as given.
    {"list_reactions",
     R"({"targetType":"message","messageId":"a b"})",
     sent("GET", "/reactions?target_type=message&message_id=a%20b"),
     {200, "[" + kReaction + "]"},
     page("[" + kReactionPage + "]")},
    {"list_reactions",
     R"({"channelSaid":null,"messageId":"m","targetType":"message"})",
     sent("GET", "/reactions?target_type=message&message_id=m"),
     {200, "[]"},
     page("[]")},
    {"list_reactions",
     R"({"channelSaid":"","messageId":"m","targetType":"t"})",
     sent("GET", "/reactions?target_type=t&message_id=m&channel_said="),
     {200, "[]"},
     page("[]")},
    {"list_reactions",
     R"({"channelSaid":"S/1","messageId":"m","targetType":"t&x"})",
     sent("GET", "/reactions?target_type=t%26x&message_id=m&channel_said=S%2F1"),
     {200, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected a sequence",
            "decode empty daemon payload: invalid type: null, expected a sequence")},
    // Arguments are read as targetType, channelSaid, messageId.
    {"list_reactions",
     R"({"targetType":"t","channelSaid":5})",
     nothing_sent(),
     {},
     rejected(arg_error("list_reactions", "channelSaid",
                        "invalid type: integer `5`, expected a string"))},
    {"list_reactions",
     R"({"targetType":"t"})",
     nothing_sent(),
     {},
     rejected(missing_arg("list_reactions", "messageId"))},
    // The toggle's target is any value, copied whole.
    {"toggle_reaction",
     R"({"target":null,"senderAlias":"me","emoji":"+1"})",
     sent("POST", "/reactions/toggle", R"({"emoji":"+1","sender_alias":"me","target":null})"),
     {200, "[" + kReaction + "]"},
     page("[" + kReactionPage + "]")},
    {"toggle_reaction",
     R"({"emoji":"+1","senderAlias":"me","target":{"type":"message","ref":{"sn":3,"id":"m"}}})",
     sent(
         "POST", "/reactions/toggle",
         R"({"emoji":"+1","sender_alias":"me","target":{"ref":{"id":"m","sn":3},"type":"message"}})"),
     {200, "[]"},
     page("[]")},
    {"toggle_reaction",
     R"({"senderAlias":"me","emoji":"+1"})",
     nothing_sent(),
     {},
     rejected(missing_arg("toggle_reaction", "target"))},
    // Bulk: each id encoded alone, joined by a bare comma; the answer map
    // written in ascending id order.
    {"bulk_reactions",
     R"({"messageIds":["m2","m 1/x"],"channelSaid":"S+1"})",
     sent("GET", "/reactions/bulk?channel_said=S%2B1&message_ids=m2,m%201%2Fx"),
     {200, R"({"m2":[)" + kReaction + R"(],"m 1/x":[]})"},
     page(R"({"m 1/x":[],"m2":[)" + kReactionPage + "]}")},
    {"bulk_reactions",
     R"({"channelSaid":"S","messageIds":[]})",
     sent("GET", "/reactions/bulk?channel_said=S&message_ids="),
     {200, "{}"},
     page("{}")},
    {"bulk_reactions",
     R"({"channelSaid":"S","messageIds":["m"]})",
     sent("GET", "/reactions/bulk?channel_said=S&message_ids=m"),
     {200, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected a map",
            "decode empty daemon payload: invalid type: null, expected a map")},
    {"bulk_reactions",
     R"({"channelSaid":"S","messageIds":["m"]})",
     sent("GET", "/reactions/bulk?channel_said=S&message_ids=m"),
     {200, R"({"m":[{"emoji":"+1"}]})"},
     failed("incompatible_response", "decode WS response payload: missing field `count`",
            "decode daemon payload: missing field `count` at line 1 column 20")},
    {"bulk_reactions",
     R"({"messageIds":["m"]})",
     nothing_sent(),
     {},
     rejected(missing_arg("bulk_reactions", "channelSaid"))},
    {"bulk_reactions",
     R"({"channelSaid":"S","messageIds":"m"})",
     nothing_sent(),
     {},
     rejected(arg_error("bulk_reactions", "messageIds",
                        "invalid type: string \"m\", expected a sequence"))},
};
BRIDGE_AREA_TEST(Reactions, register_channel_activity_commands, kReactionCases);

const std::string kPayload =
    R"({"content_hash":"h","filename":"a.png","file_type":"image/png","file_size":3,)"
    R"("manifest_said":"M","file_key":"k","home_url":"u","expires_at":null,"note":null,"q":1})";
const std::string kPayloadPage =
    R"({"content_hash":"h","filename":"a.png","file_type":"image/png","file_size":3,)"
    R"("manifest_said":"M","file_key":"k","home_url":"u"})";
const std::string kImageSorted =
    R"({"content_hash":"h","file_key":"k","file_size":3,"file_type":"image/png",)"
    R"("filename":"a.png","home_url":"u","manifest_said":"M"})";
const std::string kQueued = R"({"message":"later","outbox_id":"o1","op_status":"queued"})";
const std::string kQueuedPage = R"({"op_status":"queued","outbox_id":"o1","message":"later"})";

const std::vector<BridgeCase> kOutboxAndFilesCases = {
    {"outbox_list",
     "{}",
     sent("GET", "/outbox"),
     {200, R"([{"id":"o1"}])"},
     page(R"([{"id":"o1"}])")},
    {"outbox_list", "{}", sent("GET", "/outbox"), {200, R"("idle")"}, page(R"("idle")")},
    // The priority is "normal" unless the page gives one ("" included).
    {"outbox_enqueue",
     R"({"action":"send","payload":null})",
     sent("POST", "/outbox", R"({"action":"send","payload":null,"priority":"normal"})"),
     {200, R"({"id":"o1"})"},
     page(R"({"id":"o1"})")},
    {"outbox_enqueue",
     R"({"priority":null,"payload":{"b":1,"a":[2]},"action":"send"})",
     sent("POST", "/outbox", R"({"action":"send","payload":{"a":[2],"b":1},"priority":"normal"})"),
     {200, ""},
     page("null")},
    {"outbox_enqueue",
     R"({"action":"send","payload":1,"priority":""})",
     sent("POST", "/outbox", R"({"action":"send","payload":1,"priority":""})"),
     {200, "{}"},
     page("{}")},
    {"outbox_enqueue",
     R"({"action":"send"})",
     nothing_sent(),
     {},
     rejected(missing_arg("outbox_enqueue", "payload"))},
    {"outbox_enqueue",
     R"({"action":"send","payload":1,"priority":2})",
     nothing_sent(),
     {},
     rejected(
         arg_error("outbox_enqueue", "priority", "invalid type: integer `2`, expected a string"))},
    {"outbox_cancel",
     R"({"id":"o-1.x_~"})",
     sent("DELETE", "/outbox/o-1.x_~/cancel"),
     {200, ""},
     page("null")},
    {"outbox_cancel",
     R"({"id":"a/b"})",
     sent("DELETE", "/outbox/a%2Fb/cancel"),
     {200, R"({"cancelled":true})"},
     page(R"({"cancelled":true})")},
    {"outbox_cancel",
     R"({"id":""})",
     nothing_sent(),
     {},
     failed("validation_failed", kEmptySegment)},
    // Upload: only the path goes; every option as null when not given.
    {"upload_channel_file",
     R"({"said":"S 1","senderAlias":"me","filePath":"/tmp/a b.png"})",
     sent("POST", "/messaging/channels/S%201/upload-file",
          R"({"client_temp_id":null,"file_path":"/tmp/a b.png","note":null,)"
          R"("retention_days":null,"sender_alias":"me"})"),
     {200, kPayload},
     page(kPayloadPage)},
    {"upload_channel_file",
     R"({"clientTempId":"c1","retentionDays":0,"note":"n","filePath":"","senderAlias":"me","said":"S"})",
     sent("POST", "/messaging/channels/S/upload-file",
          R"({"client_temp_id":"c1","file_path":"","note":"n","retention_days":0,)"
          R"("sender_alias":"me"})"),
     {200, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected struct FileSharePayload",
            "decode empty daemon payload: invalid type: null, expected struct FileSharePayload")},
    {"upload_channel_file",
     R"({"said":"S","senderAlias":"me","filePath":"/f","retentionDays":-1})",
     nothing_sent(),
     {},
     rejected(arg_error("upload_channel_file", "retentionDays",
                        "invalid value: integer `-1`, expected usize"))},
    {"upload_channel_file",
     R"({"said":"S","senderAlias":"me","filePath":"/f","retentionDays":2.5})",
     nothing_sent(),
     {},
     rejected(arg_error("upload_channel_file", "retentionDays",
                        "invalid type: floating point `2.5`, expected usize"))},
    {"upload_channel_file",
     R"({"said":"S","senderAlias":"me"})",
     nothing_sent(),
     {},
     rejected(missing_arg("upload_channel_file", "filePath"))},
    // Inline media: images written without their absent members, source
    // paths entry by entry, the reply and title as null when not given.
    {"send_inline_media",
     R"({"said":"S","senderAlias":"me","body":"look","images":[],"sourcePaths":[]})",
     sent("POST", "/messaging/channels/S/send-inline-media",
          R"({"body":"look","images":[],"reply_to_id":null,"reply_to_sender":null,)"
          R"("reply_to_sn":null,"sender_alias":"me","source_paths":[],"title":null})"),
     {200, kQueued},
     page(kQueuedPage)},
    {"send_inline_media",
     R"({"said":"S/1","senderAlias":"me","body":"","images":[)" + kPayloadPage + "," +
         kPayloadPage +
         R"(],"sourcePaths":["/a",null],"replyToSn":0,"replyToId":"m",)"
         R"("replyToSender":"R","title":"T"})",
     sent("POST", "/messaging/channels/S%2F1/send-inline-media",
          R"({"body":"","images":[)" + kImageSorted + "," + kImageSorted +
              R"(],"reply_to_id":"m","reply_to_sender":"R","reply_to_sn":0,"sender_alias":"me",)"
              R"("source_paths":["/a",null],"title":"T"})"),
     {200, R"({"op_status":"later"})"},
     failed("incompatible_response",
            "decode WS response payload: unknown variant `later`, expected `sent` or `queued`",
            "decode daemon payload: unknown variant `later`, expected `sent` or `queued` at line 1 "
            "column 20")},
    {"send_inline_media",
     R"({"said":"S","senderAlias":"me","body":"b","images":[{"note":"n",)"
     R"("voicemail":{"video":false,"duration_ms":5,"call_id":"c"},"content_hash":"h",)"
     R"("filename":"a.png","file_type":"image/png","file_size":3,"manifest_said":"M",)"
     R"("file_key":"k","home_url":"u"}],"sourcePaths":[null]})",
     sent("POST", "/messaging/channels/S/send-inline-media",
          R"({"body":"b","images":[{"content_hash":"h","file_key":"k","file_size":3,)"
          R"("file_type":"image/png","filename":"a.png","home_url":"u","manifest_said":"M",)"
          R"("note":"n","voicemail":{"call_id":"c","duration_ms":5,"video":false}}],)"
          R"("reply_to_id":null,"reply_to_sender":null,"reply_to_sn":null,"sender_alias":"me",)"
          R"("source_paths":[null],"title":null})"),
     {200, kQueued},
     page(kQueuedPage)},
    {"send_inline_media",
     R"({"said":"S","senderAlias":"me","body":"b","images":[]})",
     nothing_sent(),
     {},
     rejected(missing_arg("send_inline_media", "sourcePaths"))},
    {"send_inline_media",
     R"({"said":"S","senderAlias":"me","body":"b","images":[{"filename":"a"}],"sourcePaths":[]})",
     nothing_sent(),
     {},
     rejected(arg_error("send_inline_media", "images", "missing field `content_hash`"))},
    {"send_inline_media",
     R"({"said":"S","senderAlias":"me","body":"b","images":[],"sourcePaths":[1]})",
     nothing_sent(),
     {},
     rejected(arg_error("send_inline_media", "sourcePaths",
                        "invalid type: integer `1`, expected a string"))},
    // Vault deletion: the alias read first, sent as the one query value.
    {"delete_vault_object",
     R"({"said":"S/1","alias":"a&b=c#d e"})",
     sent("DELETE", "/messaging/vault/S%2F1?alias=a%26b%3Dc%23d%20e"),
     {200, R"({"bytes_freed":0,"x":true,"deleted":"S/1"})"},
     page(R"({"deleted":"S/1","bytes_freed":0})")},
    {"delete_vault_object",
     R"({"alias":"me","said":"S"})",
     sent("DELETE", "/messaging/vault/S?alias=me"),
     {200, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected struct VaultDeleteResult",
            "decode empty daemon payload: invalid type: null, expected struct VaultDeleteResult")},
    {"delete_vault_object",
     R"({"alias":"me","said":"S"})",
     sent("DELETE", "/messaging/vault/S?alias=me"),
     {200, R"({"deleted":"S","bytes_freed":-1})"},
     failed(
         "incompatible_response",
         "decode WS response payload: invalid value: integer `-1`, expected u64",
         "decode daemon payload: invalid value: integer `-1`, expected u64 at line 1 column 31")},
    {"delete_vault_object",
     R"({"said":5})",
     nothing_sent(),
     {},
     rejected(missing_arg("delete_vault_object", "alias"))},
    {"delete_vault_object",
     R"({"alias":"me","said":5})",
     nothing_sent(),
     {},
     rejected(
         arg_error("delete_vault_object", "said", "invalid type: integer `5`, expected a string"))},
    {"delete_vault_object",
     R"({"alias":"me","said":""})",
     nothing_sent(),
     {},
     failed("validation_failed", kEmptySegment)},
};
BRIDGE_AREA_TEST(OutboxAndFiles, register_channel_activity_commands, kOutboxAndFilesCases);

const std::string kWallEntry =
    R"({"zz":1,"id":"w1","kind":"plugin_post","source":{"kind":"plugin","id":"p","label":null,)"
    R"("deeplink":"d"},"title":null,"snippet":"s","ts":"t","extra":null})";
const std::string kWallEntryPage =
    R"({"id":"w1","kind":"plugin_post","source":{"kind":"plugin","id":"p","deeplink":"d"},)"
    R"("snippet":"s","ts":"t"})";
const std::string kWallFull =
    R"({"id":"w2","kind":"channel_message","source":{"kind":"channel","id":"c","label":"L",)"
    R"("icon":"i","deeplink":"d"},"author_aid":"A","author_label":"Ann","title":"T",)"
    R"("snippet":"s","ts":"t","ref_id":"r","extra":{"b":{"y":1,"x":2},"a":[]}})";
const std::string kWallFullPage =
    R"({"id":"w2","kind":"channel_message","source":{"kind":"channel","id":"c","label":"L",)"
    R"("icon":"i","deeplink":"d"},"author_aid":"A","author_label":"Ann","title":"T",)"
    R"("snippet":"s","ts":"t","ref_id":"r","extra":{"a":[],"b":{"x":2,"y":1}}})";

const std::vector<BridgeCase> kWallCases = {
    {"wall_list_entries",
     "{}",
     sent("GET", "/wall/entries"),
     {200, R"({"entries":[],"next_before":null,"more":true})"},
     page(R"({"entries":[]})")},
    {"wall_list_entries",
     R"({"before":null,"limit":null,"kinds":null,"sources":null})",
     sent("GET", "/wall/entries"),
     {200, R"({"entries":[)" + kWallEntry + "," + kWallFull + R"(],"next_before":"c2"})"},
     page(R"({"entries":[)" + kWallEntryPage + "," + kWallFullPage + R"(],"next_before":"c2"})")},
    {"wall_list_entries",
     R"({"limit":20})",
     sent("GET", "/wall/entries?limit=20"),
     {200, R"([[],null])"},
     page(R"({"entries":[]})")},
    {"wall_list_entries",
     R"({"limit":0,"kinds":[],"before":""})",
     sent("GET", "/wall/entries?before=&limit=0"),
     {200, R"({"entries":[]})"},
     page(R"({"entries":[]})")},
    // The parts go as before, limit, kinds, sources; a list joined, then
    // encoded whole.
    {"wall_list_entries",
     R"({"sources":["a b","é"],"kinds":["channel_message","plugin_post"],"limit":5,)"
     R"("before":"x y/z:1"})",
     sent("GET",
          "/wall/entries?before=x%20y%2Fz%3A1&limit=5&kinds=channel_message%2Cplugin_post&"
          "sources=a%20b%2C%C3%A9"),
     {200, R"({"entries":[]})"},
     page(R"({"entries":[]})")},
    {"wall_list_entries",
     R"({"kinds":["a,b"]})",
     sent("GET", "/wall/entries?kinds=a%2Cb"),
     {200, R"({"entries":[]})"},
     page(R"({"entries":[]})")},
    {"wall_list_entries",
     R"({"sources":["s"]})",
     sent("GET", "/wall/entries?sources=s"),
     {200, R"({"entries":[{"id":"w","kind":"poll","source":{"kind":"k","id":"i","deeplink":"d"},)"
           R"("snippet":"s","ts":"t"}]})"},
     failed("incompatible_response",
            "decode WS response payload: unknown variant `poll`, expected one of "
            "`channel_message`, `plugin_post`, `newspaper_article`",
            "decode daemon payload: unknown variant `poll`, expected one of `channel_message`, "
            "`plugin_post`, `newspaper_article` at line 1 column 35")},
    {"wall_list_entries",
     "{}",
     sent("GET", "/wall/entries"),
     {200, ""},
     failed("incompatible_response",
            "decode WS response payload: invalid type: null, expected struct WallListResponse",
            "decode empty daemon payload: invalid type: null, expected struct WallListResponse")},
    // Text after the object fails over HTTP; the fake carries such a body
    // over the WebSocket as {"raw": text}.
    {"wall_list_entries",
     "{}",
     sent("GET", "/wall/entries"),
     {200, R"({"entries":[]} x)"},
     failed("incompatible_response", "decode WS response payload: missing field `entries`",
            "decode daemon payload: trailing characters at line 1 column 16")},
    {"wall_list_entries",
     R"({"limit":-1})",
     nothing_sent(),
     {},
     rejected(
         arg_error("wall_list_entries", "limit", "invalid value: integer `-1`, expected usize"))},
    {"wall_list_entries",
     R"({"before":"b","kinds":"channel_message"})",
     nothing_sent(),
     {},
     rejected(arg_error("wall_list_entries", "kinds",
                        "invalid type: string \"channel_message\", expected a sequence"))},
};
BRIDGE_AREA_TEST(Wall, register_channel_activity_commands, kWallCases);

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
