// The channel commands that only forward, through the real dispatcher against
// the fake service on both roads: paths with the SAID as one segment, bodies
// with every member the service expects (null or a default for what the page
// left out), queries in their fixed order, and typed answers as the page
// gets them.
#include "app/commands/channels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/paste_image.hpp"
#include "app/shell/openable_paths.hpp"
#include "bridge_fixture.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using test::bad_segment;
using test::BridgeCase;
using test::empty_answer_fails;
using test::failed;
using test::missing_arg;
using test::nothing_sent;
using test::page;
using test::rejected;
using test::sent;

const std::string kDetail =
    R"({"said":"S","channel_type":"group","topic":"T","creator":"C","members":[],)"
    R"("created_at":"t","updated_at":null,"y":[]})";
const std::string kDetailPage =
    R"({"said":"S","channel_type":"group","topic":"T","creator":"C","members":[],)"
    R"("created_at":"t","archived":false,"peer_removed":false,"roster_breach":false})";
const std::string kMessage =
    R"({"id":"m1","channel_said":"S","sender_aid":"A","content":"hi","timestamp":"t","sn":3,)"
    R"("direction":"Incoming","x":1})";
const std::string kMessagePage =
    R"({"id":"m1","channel_said":"S","sender_aid":"A","content":"hi","timestamp":"t","sn":3,)"
    R"("lc":0,"direction":"Incoming","encrypted":false,"status":"Sent"})";
const std::string kQueued = R"({"message":"later","outbox_id":"o1","op_status":"queued"})";
const std::string kQueuedPage = R"({"op_status":"queued","outbox_id":"o1","message":"later"})";

const std::vector<BridgeCase> kChannelCases = {
    // Listing: the owner filter only when given, "" included.
    {"list_channels", "{}", sent("GET", "/messaging/channels"), {200, "[]"}, page("[]")},
    {"list_channels",
     R"({"ownerAid":null})",
     sent("GET", "/messaging/channels"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"list_channels",
     R"({"ownerAid":""})",
     sent("GET", "/messaging/channels?owner_aid="),
     {200, "[]"},
     page("[]")},
    {"list_channels",
     R"({"ownerAid":"a&b"})",
     sent("GET", "/messaging/channels?owner_aid=a%26b"),
     {200, "[]"},
     page("[]")},
    {"get_channel",
     R"({"said":"a/b"})",
     sent("GET", "/messaging/channels/a%2Fb"),
     {200, kDetail},
     page(kDetailPage)},
    {"get_channel", R"({"said":""})", nothing_sent(), {}, bad_segment("")},
    {"get_channel", "{}", nothing_sent(), {}, rejected(missing_arg("get_channel", "said"))},
    // Creation: every optional text null, the members as given.
    {"create_channel",
     R"({"senderAlias":"me","channelType":"group","members":[]})",
     sent("POST", "/messaging/channels",
          R"({"avatar":null,"background":null,"channel_type":"group","description":null,)"
          R"("members":[],"sender_alias":"me","topic":null})"),
     {200, R"({"op_status":"created",)" + kDetail.substr(1)},
     page(R"({"op_status":"created",)" + kDetailPage.substr(1))},
    {"create_channel",
     R"({"members":["A","A"],"topic":"","description":null,"avatar":"x","background":"y",)"
     R"("channelType":"odd","senderAlias":"me"})",
     sent("POST", "/messaging/channels",
          R"({"avatar":"x","background":"y","channel_type":"odd","description":null,)"
          R"("members":["A","A"],"sender_alias":"me","topic":""})"),
     {200, kQueued},
     page(kQueuedPage)},
    {"create_channel",
     R"({"senderAlias":"me","channelType":"group"})",
     nothing_sent(),
     {},
     rejected(missing_arg("create_channel", "members"))},
    {"create_channel",
     R"({"senderAlias":"me","channelType":"group","members":[]})",
     sent("POST", "/messaging/channels",
          R"({"avatar":null,"background":null,"channel_type":"group","description":null,)"
          R"("members":[],"sender_alias":"me","topic":null})"),
     {200, R"({"op_status":"made"})"},
     failed(
         "incompatible_response",
         "decode WS response payload: unknown variant `made`, expected `created` or `queued`",
         "decode daemon payload: unknown variant `made`, expected `created` or `queued` at line 1 "
         "column 19")},
    {"set_channel_history_consent",
     R"({"said":"S"})",
     sent("POST", "/messaging/channels/S/history_consent", R"({"consent":null})"),
     {200, kDetail},
     page(kDetailPage)},
    {"set_channel_history_consent",
     R"({"said":"S","consent":"allow"})",
     sent("POST", "/messaging/channels/S/history_consent", R"({"consent":"allow"})"),
     {200, ""},
     empty_answer_fails("struct ChannelDetail")},
};
BRIDGE_AREA_TEST(Channels, register_channel_commands, kChannelCases);

const std::vector<BridgeCase> kMessageCases = {
    {"get_channel_messages",
     R"({"said":"S","fromSn":0})",
     sent("GET", "/messaging/channels/S/messages?from_sn=0"),
     {200, "[" + kMessage + "]"},
     page("[" + kMessagePage + "]")},
    {"get_channel_messages",
     R"({"said":"S","fromSn":null})",
     sent("GET", "/messaging/channels/S/messages"),
     {200, "[]"},
     page("[]")},
    {"get_channel_messages",
     R"({"said":"S","fromSn":-1})",
     nothing_sent(),
     {},
     rejected(test::arg_error("get_channel_messages", "fromSn",
                              "invalid value: integer `-1`, expected u64"))},
    // The window: pieces in a fixed order whatever the page's key order.
    {"get_channel_messages_window",
     R"({"limit":5,"untilLc":7,"untilTs":"2024-01-02T03:04:05+01:00","untilSn":9,"said":"S"})",
     sent("GET",
          "/messaging/channels/S/messages?until_sn=9&until_ts=2024-01-02T03%3A04%3A05%2B01%3A00"
          "&until_lc=7&limit=5"),
     {200, "[]"},
     page("[]")},
    {"get_channel_messages_window",
     R"({"said":"S","limit":0,"untilSn":null})",
     sent("GET", "/messaging/channels/S/messages?limit=0"),
     {200, "[]"},
     page("[]")},
    {"get_channel_messages_window",
     R"({"said":"S","untilTs":""})",
     sent("GET", "/messaging/channels/S/messages?until_ts="),
     {200, "[]"},
     page("[]")},
    {"get_channel_messages_window",
     R"({"said":"S"})",
     sent("GET", "/messaging/channels/S/messages"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"get_channel_messages_window",
     R"({"said":"S","limit":4294967296})",
     nothing_sent(),
     {},
     rejected(test::arg_error("get_channel_messages_window", "limit",
                              "invalid value: integer `4294967296`, expected u32"))},
    // Sync and older pages: their defaults filled in.
    {"sync_channel_messages",
     R"({"said":"S","senderAlias":"me"})",
     sent("POST", "/messaging/channels/S/messages/sync",
          R"({"full_sync":false,"sender_alias":"me"})"),
     {200, "[" + kMessage + "]"},
     page("[" + kMessagePage + "]")},
    {"sync_channel_messages",
     R"({"said":"S","senderAlias":"me","fullSync":true})",
     sent("POST", "/messaging/channels/S/messages/sync",
          R"({"full_sync":true,"sender_alias":"me"})"),
     {200, "[]"},
     page("[]")},
    {"fetch_older_channel_messages",
     R"({"said":"S","senderAlias":"me","beforeSn":18446744073709551615})",
     sent("POST", "/messaging/channels/S/messages/fetch_older",
          R"({"before_sn":18446744073709551615,"limit":200,"sender_alias":"me"})"),
     {200, "[]"},
     page("[]")},
    {"fetch_older_channel_messages",
     R"({"said":"S","senderAlias":"me","beforeSn":1,"limit":0})",
     sent("POST", "/messaging/channels/S/messages/fetch_older",
          R"({"before_sn":1,"limit":0,"sender_alias":"me"})"),
     {200, "[]"},
     page("[]")},
    {"fetch_older_channel_messages",
     R"({"said":"S","senderAlias":"me"})",
     nothing_sent(),
     {},
     rejected(missing_arg("fetch_older_channel_messages", "beforeSn"))},
    // Sending and read marks.
    {"send_channel_message",
     R"({"said":"S","senderAlias":"me","content":""})",
     sent("POST", "/messaging/channels/S/send", R"({"content":"","sender_alias":"me"})"),
     {200, R"({"op_status":"sent",)" + kMessage.substr(1)},
     page(R"({"op_status":"sent",)" + kMessagePage.substr(1))},
    {"send_channel_message",
     R"({"said":"S","senderAlias":"me","content":"x"})",
     sent("POST", "/messaging/channels/S/send", R"({"content":"x","sender_alias":"me"})"),
     {200, kQueued},
     page(kQueuedPage)},
    {"send_channel_message",
     R"({"said":"S","senderAlias":"me"})",
     nothing_sent(),
     {},
     rejected(missing_arg("send_channel_message", "content"))},
    {"mark_channel_read",
     R"({"said":"S"})",
     sent("POST", "/messaging/channels/S/read", "{}"),
     {200, R"({"marked":3})"},
     page("null")},
    {"mark_channel_read",
     R"({"said":"S"})",
     sent("POST", "/messaging/channels/S/read", "{}"),
     {200, ""},
     page("null")},
    // History requests: the answer passed on as it came.
    {"auto_request_channel_history",
     R"({"said":"S","senderAlias":"me"})",
     sent("POST", "/messaging/channels/S/auto_request_history", R"({"sender_alias":"me"})"),
     {200, R"({"z":1,"a":[2]})"},
     page(R"({"a":[2],"z":1})")},
    {"request_channel_history",
     R"({"said":"S","senderAlias":"me","peerAid":"P"})",
     sent("POST", "/messaging/channels/S/request_history",
          R"({"from_sn":null,"limit":1000,"peer_aid":"P","sender_alias":"me","until_sn":null})"),
     {200, ""},
     page("null")},
    {"request_channel_history",
     R"({"said":"S","senderAlias":"me","peerAid":"P","fromSn":9,"untilSn":2,"limit":0})",
     sent("POST", "/messaging/channels/S/request_history",
          R"({"from_sn":9,"limit":0,"peer_aid":"P","sender_alias":"me","until_sn":2})"),
     {200, "7"},
     page("7")},
    {"request_channel_history",
     R"({"said":"S","senderAlias":"me"})",
     nothing_sent(),
     {},
     rejected(missing_arg("request_channel_history", "peerAid"))},
};
BRIDGE_AREA_TEST(ChannelMessages, register_channel_commands, kMessageCases);

const std::string kPayload =
    R"({"content_hash":"h","filename":"a.png","file_type":"image/png","file_size":3,)"
    R"("manifest_said":"M","file_key":"k","home_url":"u"})";
const std::string kEntry = R"({"id":"e1","channel_said":"S","message_id":"m1","sender_aid":"A",)"
                           R"("payload":)" +
                           kPayload + R"(,"shared_at":"t","download_status":"available","x":0})";
const std::string kEntryPage =
    R"({"id":"e1","channel_said":"S","message_id":"m1","sender_aid":"A","payload":)" + kPayload +
    R"(,"shared_at":"t","download_status":"available"})";

const std::vector<BridgeCase> kFileAndVaultCases = {
    {"resolve_channel_file",
     R"({"said":"S","entryId":"a b/c"})",
     sent("GET", "/messaging/channels/S/files/a%20b%2Fc/resolve"),
     {200, ""},
     page("null")},
    {"resolve_channel_file",
     R"({"said":"S","entryId":"e-1.x_~"})",
     sent("GET", "/messaging/channels/S/files/e-1.x_~/resolve"),
     {200, R"({"b":1,"a":0})"},
     page(R"({"a":0,"b":1})")},
    {"forward_channel_file",
     R"({"targetSaid":"T/?","sourceChannelSaid":"S","sourceEntryId":"e","senderAlias":"me"})",
     sent("POST", "/messaging/channels/T%2F%3F/forward-file",
          R"({"note":null,"sender_alias":"me","source_channel_said":"S","source_entry_id":"e"})"),
     {200, kEntry},
     page(kEntryPage)},
    {"forward_channel_file",
     R"({"targetSaid":"T","sourceChannelSaid":"S","sourceEntryId":"e","senderAlias":"me",)"
     R"("note":""})",
     sent("POST", "/messaging/channels/T/forward-file",
          R"({"note":"","sender_alias":"me","source_channel_said":"S","source_entry_id":"e"})"),
     {200, ""},
     empty_answer_fails("struct ChannelFileEntry")},
    {"forward_channel_message",
     R"({"targetSaid":"T","sourceChannelSaid":"S","sourceMessageSn":18446744073709551615,)"
     R"("senderAlias":"me"})",
     sent("POST", "/messaging/channels/T/forward-message",
          R"({"sender_alias":"me","source_channel_said":"S",)"
          R"("source_message_sn":18446744073709551615})"),
     {200, kMessage},
     page(kMessagePage)},
    {"forward_channel_message",
     R"({"targetSaid":"T","sourceChannelSaid":"S","sourceMessageSn":1.5,"senderAlias":"me"})",
     nothing_sent(),
     {},
     rejected(test::arg_error("forward_channel_message", "sourceMessageSn",
                              "invalid type: floating point `1.5`, expected u64"))},
    // The vault: only the record's members reach the page.
    {"vault_upload",
     R"({"data":"","senderAlias":"me"})",
     sent("POST", "/messaging/vault/upload", R"({"data":"","sender_alias":"me"})"),
     {200, R"({"url":"u","said":"V","size":0})"},
     page(R"({"said":"V","url":"u"})")},
    {"vault_upload",
     R"({"senderAlias":"me","data":"d"})",
     sent("POST", "/messaging/vault/upload", R"({"data":"d","sender_alias":"me"})"),
     {200, ""},
     empty_answer_fails("struct VaultUploadResult")},
    {"vault_download",
     R"({"url":"not a url"})",
     sent("POST", "/messaging/vault/download", R"({"url":"not a url"})"),
     {200, R"({"data_uri":"data:,x","more":1})"},
     page(R"({"data_uri":"data:,x"})")},
    {"list_my_vault_uploads",
     "{}",
     sent("GET", "/messaging/vault/uploads"),
     {200, R"([{"said":"V","size":4,"uploaded_at":"t","label":null},)"
           R"({"said":"W","size":1,"uploaded_at":"u","class":"transfer","label":"L"}])"},
     page(R"([{"said":"V","size":4,"uploaded_at":"t","class":"stored"},)"
          R"({"said":"W","size":1,"uploaded_at":"u","class":"transfer","label":"L"}])")},
    {"list_my_vault_uploads",
     "{}",
     sent("GET", "/messaging/vault/uploads"),
     {200, "[]"},
     page("[]")},
    // Anonymous groups and report drops.
    {"create_anon_group",
     R"({"senderAlias":"me","title":""})",
     sent("POST", "/messaging/anon_groups",
          R"({"description":null,"sender_alias":"me","title":"","write_policy":null})"),
     {200, kDetail},
     page(kDetailPage)},
    {"create_anon_group",
     R"({"senderAlias":"me","title":"t","description":"d","writePolicy":""})",
     sent("POST", "/messaging/anon_groups",
          R"({"description":"d","sender_alias":"me","title":"t","write_policy":""})"),
     {200, ""},
     empty_answer_fails("struct ChannelDetail")},
    {"invite_anon_member",
     R"({"said":"G/1","senderAlias":"me","memberAid":"M"})",
     sent("POST", "/messaging/anon_groups/G%2F1/invite",
          R"({"member_aid":"M","sender_alias":"me"})"),
     {200, ""},
     page("null")},
    {"invite_anon_member",
     R"({"said":"G","senderAlias":"me"})",
     nothing_sent(),
     {},
     rejected(missing_arg("invite_anon_member", "memberAid"))},
    {"anon_group_participants",
     R"({"said":"G"})",
     sent("GET", "/messaging/anon_groups/G/participants"),
     {200, R"(["b","a"])"},
     page(R"(["b","a"])")},
    {"anon_group_participants",
     R"({"said":"G"})",
     sent("GET", "/messaging/anon_groups/G/participants"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"anon_group_attribution",
     R"({"said":"G"})",
     sent("GET", "/messaging/anon_groups/G/attribution"),
     {200, ""},
     page("null")},
    {"create_report_drop",
     R"({"senderAlias":"me","title":"t","description":null})",
     sent("POST", "/messaging/report_drops",
          R"({"description":null,"sender_alias":"me","title":"t"})"),
     {200, kDetail},
     page(kDetailPage)},
    {"report_drop_link",
     R"({"said":"D"})",
     sent("GET", "/messaging/report_drops/D/link"),
     {200, R"({"link":"l"})"},
     page(R"({"link":"l"})")},
    {"report_target_preview",
     R"({"link":"https://x/a?b#c"})",
     sent("POST", "/messaging/reports/preview", R"({"link":"https://x/a?b#c"})"),
     {200, ""},
     page("null")},
    {"submit_anonymous_report",
     R"({"link":"l","body":""})",
     sent("POST", "/messaging/reports/submit", R"({"body":"","link":"l"})"),
     {200, "[1]"},
     page("[1]")},
    {"submit_anonymous_report",
     R"({"link":"l"})",
     nothing_sent(),
     {},
     rejected(missing_arg("submit_anonymous_report", "body"))},
};
BRIDGE_AREA_TEST(ChannelFilesAndVault, register_channel_commands, kFileAndVaultCases);

const std::string kLimits =
    R"({"retention_days":null,"min_retain_secs":null,"delete_on_drain":false,)"
    R"("messages_per_month":1,"box_bytes":2,"box_messages":3,"vault_bytes":4,"vault_files":5,)"
    R"("vault_max_file_bytes":6,"vault_transfer_days":7,"box_write_per_min":null,)"
    R"("query_per_min":null,"data_room":null,"data_room_links":8})";
const std::string kUsage =
    R"({"tier":"free","aid":"A","limits":)" + kLimits +
    R"(,"usage":{"period":"2024-01","messages_received_this_month":1,"vault_bytes":2,)"
    R"("vault_files":3}})";
const std::string kUsagePage =
    R"({"aid":"A","tier":"free","expires_at":null,"limits":)" + kLimits +
    R"(,"usage":{"messages_received_this_month":1,"period":"2024-01","box_bytes":0,)"
    R"("box_messages":0,"vault_bytes":2,"vault_files":3,"data_room_links_active":0},)"
    R"("upgrade_url":null})";

const std::vector<BridgeCase> kUsageAndMembershipCases = {
    {"get_drossvel_usage",
     R"({"alias":"a b&c","reason":null})",
     sent("GET", "/messaging/usage?alias=a%20b%26c"),
     {200, kUsage},
     page(kUsagePage)},
    {"get_drossvel_usage",
     R"({"alias":"me","reason":""})",
     sent("GET", "/messaging/usage?alias=me&reason="),
     {200, ""},
     page("null")},
    {"get_drossvel_usage",
     R"({"alias":"me"})",
     sent("GET", "/messaging/usage?alias=me"),
     {200, "null"},
     page("null")},
    {"get_drossvel_usage",
     R"({"alias":"me","reason":"open"})",
     sent("GET", "/messaging/usage?alias=me&reason=open"),
     {200, R"({"aid":"A","tier":"t"})"},
     failed("incompatible_response", "decode WS response payload: missing field `limits`",
            "decode daemon payload: missing field `limits` at line 1 column 22")},
    {"get_drossvel_tier_catalogue",
     R"({"alias":"me","force":false})",
     sent("GET", "/messaging/tiers?alias=me&force=false"),
     {200, R"({"definitions":{"b":)" + kLimits + R"(,"a":)" + kLimits +
               R"(},"default_tier":"a","enabled":true})"},
     page(R"({"enabled":true,"default_tier":"a","upgrade_url":null,"definitions":{"a":)" + kLimits +
          R"(,"b":)" + kLimits + "}}")},
    {"get_drossvel_tier_catalogue",
     R"({"alias":"me","force":true})",
     sent("GET", "/messaging/tiers?alias=me&force=true"),
     {200, ""},
     page("null")},
    {"get_drossvel_tier_catalogue",
     R"({"alias":"me"})",
     nothing_sent(),
     {},
     rejected(missing_arg("get_drossvel_tier_catalogue", "force"))},
    {"list_drain_devices",
     R"({"alias":"x=y"})",
     sent("GET", "/messaging/devices?alias=x%3Dy"),
     {200, R"({"this_device_id":"d1"})"},
     page(R"({"device_active_window_days":0,"box_messages":0,"box_bytes":0,)"
          R"("delete_on_drain":false,"devices":[],"this_device_id":"d1"})")},
    {"list_drain_devices",
     R"({"alias":"me"})",
     sent("GET", "/messaging/devices?alias=me"),
     {200, ""},
     page("null")},
    // Membership: the invite typed, the rest passed on.
    {"invite_to_channel",
     R"({"said":"S","senderAlias":"me","targetAid":"T"})",
     sent("POST", "/messaging/channels/S/invite",
          R"({"role":null,"sender_alias":"me","target_aid":"T"})"),
     {200, R"({"op_status":"invited","extra":1})"},
     page(R"({"op_status":"invited"})")},
    {"invite_to_channel",
     R"({"said":"S","senderAlias":"me","targetAid":"T","role":""})",
     sent("POST", "/messaging/channels/S/invite",
          R"({"role":"","sender_alias":"me","target_aid":"T"})"),
     {200, kQueued},
     page(kQueuedPage)},
    {"invite_to_channel",
     R"({"said":"S","senderAlias":"me","targetAid":"T","role":1})",
     nothing_sent(),
     {},
     rejected(test::arg_error("invite_to_channel", "role",
                              "invalid type: integer `1`, expected a string"))},
    {"invite_to_channel",
     R"({"said":"S","senderAlias":"me","targetAid":"T"})",
     sent("POST", "/messaging/channels/S/invite",
          R"({"role":null,"sender_alias":"me","target_aid":"T"})"),
     {200, ""},
     empty_answer_fails("internally tagged enum InviteResult")},
    {"remove_channel_member",
     R"({"said":"S","senderAlias":"me","targetAid":"T"})",
     sent("POST", "/messaging/channels/S/remove", R"({"sender_alias":"me","target_aid":"T"})"),
     {200, R"({"z":0,"a":1})"},
     page(R"({"a":1,"z":0})")},
    {"accept_invite",
     R"({"said":"S","senderAlias":"me"})",
     sent("POST", "/messaging/channels/S/accept", R"({"sender_alias":"me"})"),
     {200, ""},
     page("null")},
    {"reject_invite",
     R"({"said":"S","senderAlias":"me"})",
     sent("POST", "/messaging/channels/S/reject", R"({"sender_alias":"me"})"),
     {200, "true"},
     page("true")},
    {"leave_channel",
     R"({"said":"S","senderAlias":""})",
     sent("POST", "/messaging/channels/S/leave", R"({"sender_alias":""})"),
     {200, "{}"},
     page("{}")},
    {"unarchive_channel",
     R"({"said":"S","senderAlias":"me"})",
     sent("POST", "/messaging/channels/S/unarchive", R"({"sender_alias":"me"})"),
     {200, ""},
     page("null")},
    {"delete_channel",
     R"({"said":"S","senderAlias":"me","purgeLocal":false})",
     sent("POST", "/messaging/channels/S/delete", R"({"purge_local":false,"sender_alias":"me"})"),
     {200, ""},
     page("null")},
    {"delete_channel",
     R"({"said":"S","senderAlias":"me"})",
     nothing_sent(),
     {},
     rejected(missing_arg("delete_channel", "purgeLocal"))},
    // The roster.
    {"channel_roster",
     R"({"said":"S?x"})",
     sent("GET", "/messaging/channels/S%3Fx/roster"),
     {200, R"({"seq":null,"members":[{"signed":true,"role":"guest","aid":"A","x":1}],)"
           R"("trust":"signed","head":null,"y":2})"},
     page(R"({"trust":"signed","members":[{"aid":"A","role":"unknown","signed":true}]})")},
    {"channel_roster",
     R"({"said":"S"})",
     sent("GET", "/messaging/channels/S/roster"),
     {200, R"({"trust":"unsigned","members":[],"head":"h","seq":0})"},
     page(R"({"trust":"unsigned","members":[],"head":"h","seq":0})")},
    {"channel_roster", R"({"said":""})", nothing_sent(), {}, bad_segment("")},
    {"reanchor_channel_roster",
     R"({"said":"S","senderAlias":"me","force":null})",
     sent("POST", "/messaging/channels/S/reanchor", R"({"force":false,"sender_alias":"me"})"),
     {200, ""},
     page("null")},
    {"reanchor_channel_roster",
     R"({"said":"S","senderAlias":"me","force":true})",
     sent("POST", "/messaging/channels/S/reanchor", R"({"force":true,"sender_alias":"me"})"),
     {200, R"({"b":1,"a":2})"},
     page(R"({"a":2,"b":1})")},
    {"reanchor_channel_roster",
     R"({"said":"S","senderAlias":"me","force":"yes"})",
     nothing_sent(),
     {},
     rejected(test::arg_error("reanchor_channel_roster", "force",
                              "invalid type: string \"yes\", expected a boolean"))},
    {"acknowledge_roster_breach",
     R"({"said":"S"})",
     sent("POST", "/messaging/channels/S/roster_ack", "{}"),
     {200, ""},
     page("null")},
};
BRIDGE_AREA_TEST(ChannelUsageAndMembers, register_channel_commands, kUsageAndMembershipCases);

// A calendar-invitation widget message, ordered by its clock value.
std::string invite_message(std::string_view id, int lc, std::string_view direction,
                           std::string_view action) {
  const std::string widget =
      R"({"type":"widget","widget_type":"calendar_invite","widget_id":"cal_invite_K",)"
      R"("action":")" +
      std::string(action) + R"("})";
  return R"({"id":")" + std::string(id) + R"(","channel_said":"S","sender_aid":"E","content":)" +
         json::to_text(json::Value(widget)) + R"(,"timestamp":"","sn":0,"lc":)" +
         std::to_string(lc) + R"(,"direction":")" + std::string(direction) + R"("})";
}

const std::string kDeclinedThenUpdated = "[" + invite_message("d", 1, "Outgoing", "decline") + "," +
                                         invite_message("u", 2, "Incoming", "update") + "]";

const std::string kShareNulls =
    R"("note":null,"poster":null,"reply_to_id":null,"reply_to_sender":null,"reply_to_sn":null,)"
    R"("retention_days":null,"sender_alias":"me","sharing_mode":null,"sign":null,)"
    R"("voicemail":null})";

// The commands with a rule of their own, on the same two roads.
const std::vector<BridgeCase> kFunctionCases = {
    // The alias is read before the channel.
    {"update_channel",
     R"({"said":"a b"})",
     nothing_sent(),
     {},
     rejected(missing_arg("update_channel", "senderAlias"))},
    {"update_channel",
     R"({"senderAlias":"me","said":"a b"})",
     sent("POST", "/messaging/channels/a%20b/update",
          R"({"avatar":null,"background":null,"description":null,"sender_alias":"me",)"
          R"("topic":null})"),
     {200, kDetail},
     page(kDetailPage)},
    {"update_channel",
     R"({"senderAlias":"me","said":"S","topic":"","description":"d","avatar":"a",)"
     R"("background":null})",
     sent("POST", "/messaging/channels/S/update",
          R"({"avatar":"a","background":null,"description":"d","sender_alias":"me",)"
          R"("topic":""})"),
     {200, ""},
     empty_answer_fails("struct ChannelDetail")},
    {"update_channel",
     R"({"senderAlias":"me","said":"S","topic":5})",
     nothing_sent(),
     {},
     rejected(test::arg_error("update_channel", "topic",
                              "invalid type: integer `5`, expected a string"))},
    {"forget_drain_device",
     R"({"deviceId":"d"})",
     nothing_sent(),
     {},
     rejected(missing_arg("forget_drain_device", "alias"))},
    {"forget_drain_device",
     R"({"alias":"a&b","deviceId":"d/?# x"})",
     sent("DELETE", "/messaging/devices/d%2F%3F%23%20x?alias=a%26b"),
     {200, R"({"gone":true})"},
     page("null")},
    {"forget_drain_device",
     R"({"alias":"me","deviceId":"d"})",
     sent("DELETE", "/messaging/devices/d?alias=me"),
     {200, ""},
     page("null")},
    {"forget_drain_device",
     R"({"alias":"me","deviceId":".."})",
     nothing_sent(),
     {},
     bad_segment("..")},
    // Only a boolean "retried" counts.
    {"retry_channel_send",
     R"({"said":"S","serverId":"x"})",
     sent("POST", "/messaging/channels/S/retry_send", R"({"server_id":"x"})"),
     {200, R"({"retried":true})"},
     page("true")},
    {"retry_channel_send",
     R"({"said":"S","serverId":"x"})",
     sent("POST", "/messaging/channels/S/retry_send", R"({"server_id":"x"})"),
     {200, R"({"retried":"true"})"},
     page("false")},
    {"retry_channel_send",
     R"({"said":"S","serverId":"x"})",
     sent("POST", "/messaging/channels/S/retry_send", R"({"server_id":"x"})"),
     {200, "[true]"},
     page("false")},
    {"retry_channel_send",
     R"({"said":"S","serverId":"x"})",
     sent("POST", "/messaging/channels/S/retry_send", R"({"server_id":"x"})"),
     {200, ""},
     page("false")},
    {"retry_channel_send",
     R"({"said":"S","serverId":"x"})",
     sent("POST", "/messaging/channels/S/retry_send", R"({"server_id":"x"})"),
     {404, R"({"code":"not_found","error":"no such message"})"},
     failed("not_found", "no such message")},
    // The quiet check reads the whole channel each time.
    {"channel_invite_update_is_quiet",
     R"({"said":"S/1","messageId":"u"})",
     sent("GET", "/messaging/channels/S%2F1/messages"),
     {200, kDeclinedThenUpdated},
     page("true")},
    {"channel_invite_update_is_quiet",
     R"({"said":"S","messageId":"nope"})",
     sent("GET", "/messaging/channels/S/messages"),
     {200, kDeclinedThenUpdated},
     page("false")},
    {"channel_invite_update_is_quiet",
     R"({"said":"S","messageId":"u"})",
     sent("GET", "/messaging/channels/S/messages"),
     {200, ""},
     empty_answer_fails("a sequence")},
    {"channel_invite_update_is_quiet",
     R"({"said":"S"})",
     nothing_sent(),
     {},
     rejected(missing_arg("channel_invite_update_is_quiet", "messageId"))},
    // The share: all thirteen members, what the page left out as null.
    {"share_file_in_channel",
     R"({"said":"S/x","senderAlias":"me","filePath":"/no/such/file"})",
     sent("POST", "/messaging/channels/S%2Fx/share-file",
          R"({"client_temp_id":null,"confidentiality":null,"file_path":"/no/such/file",)" +
              kShareNulls),
     {200, kQueued},
     page(kQueuedPage)},
    {"share_file_in_channel",
     R"({"said":"S","senderAlias":"me","filePath":"f","note":"n","retentionDays":0,)"
     R"("clientTempId":"c","replyToSn":0,"replyToId":"i","replyToSender":"r",)"
     R"("sharingMode":"m","confidentiality":"","sign":{"mode":"detached"},"poster":"p"})",
     sent("POST", "/messaging/channels/S/share-file",
          R"({"client_temp_id":"c","confidentiality":"","file_path":"f","note":"n",)"
          R"("poster":"p","reply_to_id":"i","reply_to_sender":"r","reply_to_sn":0,)"
          R"("retention_days":0,"sender_alias":"me","sharing_mode":"m",)"
          R"("sign":{"amends":null,"mode":"detached","qr":null},"voicemail":null})"),
     {200, R"({"op_status":"shared",)" + kEntry.substr(1)},
     page(R"({"op_status":"shared",)" + kEntryPage.substr(1))},
    // The signing options go as a value on both roads: keys in order at every
    // depth, the seal's 32-bit coordinates widened.
    {"share_file_in_channel",
     R"({"said":"S","senderAlias":"me","filePath":"f","sign":{"role":"witness","mode":"visible_qr",)"
     R"("qr":{"placement":{"x":0.1,"y":2,"size":1.5,"page_index":1},"kind":"twin"},)"
     R"("amends":{"said":"E0"}}})",
     sent("POST", "/messaging/channels/S/share-file",
          R"({"client_temp_id":null,"confidentiality":null,"file_path":"f",)"
          R"("note":null,"poster":null,"reply_to_id":null,"reply_to_sender":null,)"
          R"("reply_to_sn":null,"retention_days":null,"sender_alias":"me","sharing_mode":null,)"
          R"("sign":{"amends":{"reason":"","said":"E0"},"mode":"visible_qr","qr":{"kind":"twin",)"
          R"("placement":{"page_index":1,"size":1.5,"x":0.10000000149011612,"y":2.0}},)"
          R"("role":"witness"},"voicemail":null})"),
     {200, kQueued},
     page(kQueuedPage)},
    {"share_file_in_channel",
     R"({"said":"S","senderAlias":"me","filePath":"f","note":null,"retentionDays":null})",
     sent("POST", "/messaging/channels/S/share-file",
          R"({"client_temp_id":null,"confidentiality":null,"file_path":"f",)" + kShareNulls),
     {200, ""},
     empty_answer_fails("internally tagged enum ShareFileResult")},
    {"share_file_in_channel",
     R"({"said":"S","senderAlias":"me","filePath":"f","replyToSn":-1})",
     nothing_sent(),
     {},
     rejected(test::arg_error("share_file_in_channel", "replyToSn",
                              "invalid value: integer `-1`, expected u64"))},
    {"share_file_in_channel",
     R"({"said":"S","senderAlias":"me"})",
     nothing_sent(),
     {},
     rejected(missing_arg("share_file_in_channel", "filePath"))},
};
BRIDGE_AREA_TEST(ChannelFunctions, register_channel_commands, kFunctionCases);

// An answer that is no JSON fails over HTTP with the decode error, however
// little of it the command keeps; over the WebSocket the fake service carries
// it as {"raw": text}, a value these commands drop.
class ChannelAnswersTest : public test::BridgeAreaTest {
 protected:
  ChannelAnswersTest() { register_channel_commands(registry_); }
};

TEST_P(ChannelAnswersTest, AnAnswerThatIsNoJsonFailsOverHttp) {
  const bool http = GetParam() == test::Road::Http;
  const test::Outcome no_json =
      failed("incompatible_response", "decode daemon payload: expected value at line 1 column 1");
  run_cases({
      {"mark_channel_read",
       R"({"said":"S"})",
       sent("POST", "/messaging/channels/S/read", "{}"),
       {200, "<html>"},
       http ? no_json : page("null")},
      {"forget_drain_device",
       R"({"alias":"me","deviceId":"d"})",
       sent("DELETE", "/messaging/devices/d?alias=me"),
       {200, "<html>"},
       http ? no_json : page("null")},
      {"retry_channel_send",
       R"({"said":"S","serverId":"x"})",
       sent("POST", "/messaging/channels/S/retry_send", R"({"server_id":"x"})"),
       {200, "<html>"},
       http ? no_json : page("false")},
  });
}

INSTANTIATE_TEST_SUITE_P(Roads, ChannelAnswersTest,
                         ::testing::Values(test::Road::Ws, test::Road::Http), test::road_name);

// The file commands, with the set of paths the page may open.
class ChannelFileCommandsTest : public test::BridgeAreaTest {
 protected:
  ChannelFileCommandsTest() {
    register_channel_commands(registry_);
    states_.manage(openable_);
  }

  std::shared_ptr<shell::OpenablePaths> openable_ = std::make_shared<shell::OpenablePaths>();
};

// The entry as the service sends it and as the page gets it, with paths.
std::string entry_with(std::string_view paths) {
  return kEntry.substr(0, kEntry.size() - 1) + std::string(paths) + "}";
}
std::string entry_page_with(std::string_view paths) {
  return kEntryPage.substr(0, kEntryPage.size() - 1) + std::string(paths) + "}";
}

TEST_P(ChannelFileCommandsTest, AnsweredLocalPathsBecomeOpenable) {
  const std::string both = entry_with(R"(,"local_path":"/d/a.png","existing_local_path":"/e/b")");
  const std::string existing = entry_with(R"(,"existing_local_path":"/e/c")");
  const std::string blank_and_relative =
      entry_with(R"(,"local_path":"   ","existing_local_path":"rel/x")");
  run_cases({
      {"list_channel_files",
       R"({"said":"S/1"})",
       sent("GET", "/messaging/channels/S%2F1/files"),
       {200, "[" + both + "," + existing + "," + blank_and_relative + "]"},
       page("[" + entry_page_with(R"(,"local_path":"/d/a.png","existing_local_path":"/e/b")") +
            "," + entry_page_with(R"(,"existing_local_path":"/e/c")") + "," +
            entry_page_with(R"(,"local_path":"   ","existing_local_path":"rel/x")") + "]")},
      {"download_channel_file",
       R"({"said":"S","entryId":"a b/c","senderAlias":"me","savePath":"../x"})",
       sent("POST", "/messaging/channels/S/files/a%20b%2Fc/download",
            R"({"save_path":"../x","sender_alias":"me"})"),
       {200, entry_with(R"(,"local_path":"/d/dl")")},
       page(entry_page_with(R"(,"local_path":"/d/dl")"))},
      {"cache_channel_file",
       R"({"said":"S","entryId":"e","senderAlias":"me"})",
       sent("POST", "/messaging/channels/S/files/e/cache",
            R"({"register":false,"save_path":"","sender_alias":"me"})"),
       {200, entry_with(R"(,"existing_local_path":"/d/cached")")},
       page(entry_page_with(R"(,"existing_local_path":"/d/cached")"))},
      {"cache_channel_file",
       R"({"said":"S","entryId":"e","senderAlias":"me","register":true})",
       sent("POST", "/messaging/channels/S/files/e/cache",
            R"({"register":true,"save_path":"","sender_alias":"me"})"),
       {200, kEntry},
       page(kEntryPage)},
  });
  for (const char* path : {"/d/a.png", "/e/b", "/e/c", "/d/dl", "/d/cached"})
    EXPECT_TRUE(openable_->contains(path)) << path;
  EXPECT_FALSE(openable_->contains("rel/x"));
  EXPECT_FALSE(openable_->contains("../x"));
}

TEST_P(ChannelFileCommandsTest, AFailedAnswerMakesNothingOpenable) {
  const std::string entry = entry_with(R"(,"local_path":"/d/f1")");
  run_cases({
      {"list_channel_files",
       R"({"said":"S"})",
       sent("GET", "/messaging/channels/S/files"),
       {200, "[" + entry + R"(,{"id":1}])"},
       failed("incompatible_response",
              "decode WS response payload: invalid type: integer `1`, "
              "expected a string",
              "decode daemon payload: invalid type: integer `1`, expected a string at line 1 "
              "column " +
                  std::to_string(entry.size() + 9))},
      {"list_channel_files",
       R"({"said":"S"})",
       sent("GET", "/messaging/channels/S/files"),
       {200, ""},
       empty_answer_fails("a sequence")},
      {"download_channel_file",
       R"({"said":"S","entryId":"e","senderAlias":"me","savePath":"/d/f1"})",
       sent("POST", "/messaging/channels/S/files/e/download",
            R"({"save_path":"/d/f1","sender_alias":"me"})"),
       {403, R"({"code":"forbidden","error":"no"})"},
       failed("forbidden", "no")},
      {"cache_channel_file",
       R"({"said":"S","entryId":"e","senderAlias":"me","register":"yes"})",
       nothing_sent(),
       {},
       rejected(test::arg_error("cache_channel_file", "register",
                                "invalid type: string \"yes\", expected a boolean"))},
      {"download_channel_file",
       R"({"said":"S","entryId":"e","senderAlias":"me"})",
       nothing_sent(),
       {},
       rejected(missing_arg("download_channel_file", "savePath"))},
  });
  EXPECT_FALSE(openable_->contains("/d/f1"));
}

INSTANTIATE_TEST_SUITE_P(Roads, ChannelFileCommandsTest,
                         ::testing::Values(test::Road::Ws, test::Road::Http), test::road_name);

// The channel and paste files together serve every command of the area; the
// paste file also serves one command of the dispatch area.
TEST(ChannelCommandsTest, EveryCommandOfTheAreaIsServed) {
  CommandRegistry registry;
  register_channel_commands(registry);
  register_paste_commands(registry);
  const std::size_t area = test::expect_area_served(registry, CommandArea::Channels);
  EXPECT_EQ(area, 52u);
  EXPECT_EQ(registry.handler_count(), area + 1);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
