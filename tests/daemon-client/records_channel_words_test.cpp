// Words of the channel and messaging records, and the small words they share
// with other areas: exact names, declaration order, the forms a word may take
// on each road, and the full list an unknown word is refused with.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon-client/records/area_words.hpp"
#include "daemon-client/records/channels.hpp"
#include "daemon-client/records/transport_meta.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end_of;
using json_roads::Case;
using json_roads::expect_roads;
using json_roads::via_buffered;

// Every word written in declaration order, each read back to its own value.
template <class E>
std::string words_in_order(std::size_t n) {
  std::string all;
  for (std::size_t i = 0; i < n; ++i) {
    E e = static_cast<E>(i);
    std::string text = json::write_text(e);
    auto back = json::read_text<E>(text);
    EXPECT_TRUE(back && *back == e) << text;
    all += (i ? " " : "") + text;
  }
  return all;
}

TEST(AreaWords, NamesInDeclarationOrder) {
  EXPECT_EQ(words_in_order<DownloadStatus>(7),
            R"("available" "downloading" "downloaded" "expired" "failed" "already_local" )"
            R"("waiting_for_sender")");
  EXPECT_EQ(words_in_order<QrSealKind>(2), R"("offline" "twin")");
  EXPECT_EQ(words_in_order<FileChangeType>(6),
            R"("InitialVersion" "ContentModified" "MetadataModified" "SchemaApplied" )"
            R"("SchemaUpdated" "SignatureAdded")");
  EXPECT_EQ(words_in_order<RosterTrust>(2), R"("signed" "unsigned")");
}

TEST(AreaWords, ExactNamesOnlyAndNoNull) {
  const std::string seven =
      "expected one of `available`, `downloading`, `downloaded`, `expired`, `failed`, "
      "`already_local`, `waiting_for_sender`";
  const std::string six =
      "expected one of `InitialVersion`, `ContentModified`, `MetadataModified`, "
      "`SchemaApplied`, `SchemaUpdated`, `SignatureAdded`";
  expect_roads<DownloadStatus>({
      {R"("already_local")", R"(ok "already_local")"},
      {R"({"waiting_for_sender":null})", R"(ok "waiting_for_sender")"},
      {R"("Available")", "unknown variant `Available`, " + seven + " at line 1 column 11"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {"0", "expected value at line 1 column 1",
       "invalid type: integer `0`, expected string or map"},
  });
  expect_roads<QrSealKind>({
      {R"("twin")", R"(ok "twin")"},
      {R"("Twin")", "unknown variant `Twin`, expected `offline` or `twin` at line 1 column 6"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
  });
  expect_roads<FileChangeType>({
      {R"("SchemaUpdated")", R"(ok "SchemaUpdated")"},
      {R"("schema_updated")", "unknown variant `schema_updated`, " + six + " at line 1 column 16"},
  });
  expect_roads<RosterTrust>({
      {R"("unsigned")", R"(ok "unsigned")"},
      {R"({"signed":null,"unsigned":null})", "expected value at line 1 column 14",
       "invalid value: map, expected map with a single key"},
      {"{}", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key"},
  });
  // Buffered content (a file entry inside a "shared" result) also takes an
  // empty map as the word's value.
  EXPECT_EQ(via_buffered<DownloadStatus>(R"({"expired":{}})"), R"(ok "expired")");
  EXPECT_EQ(via_buffered<DownloadStatus>(R"({"expired":1})"),
            "invalid type: integer `1`, expected unit");
}

TEST(ChannelWords, NamesInDeclarationOrder) {
  EXPECT_EQ(words_in_order<ChannelType>(6),
            R"("direct" "broadcast" "broadcast_private" "group" "report_drop" "group_anonymous")");
  EXPECT_EQ(words_in_order<AnonWritePolicy>(2), R"("owner_only" "all_members")");
  EXPECT_EQ(words_in_order<HistoryRespondOverride>(2), R"("allow" "deny")");
  EXPECT_EQ(words_in_order<ClosureBy>(2), R"("us" "peer")");
  EXPECT_EQ(words_in_order<ClosureReason>(5),
            R"("left" "deleted" "contact_removed" "identity_retired" "peer_nullified")");
  EXPECT_EQ(words_in_order<KeyStatus>(6),
            R"("ready" "awaiting_key" "no_key_holder" "peer_publishes_no_keys" "key_refused" )"
            R"("peer_needs_update")");
  EXPECT_EQ(words_in_order<ChannelRole>(5), R"("creator" "admin" "member" "owner" "unknown")");
  EXPECT_EQ(words_in_order<MemberStatus>(4), R"("active" "invited" "left" "removed")");
  EXPECT_EQ(words_in_order<MessageStatus>(5), R"("Queued" "Sent" "Delivered" "Read" "Failed")");
  EXPECT_EQ(words_in_order<MessageDirection>(2), R"("Outgoing" "Incoming")");
  EXPECT_EQ(words_in_order<TransportOrigin>(3), R"("channel" "mail" "external")");
}

const std::string kChannelTypes =
    "expected one of `direct`, `broadcast`, `broadcast_private`, `group`, `report_drop`, "
    "`group_anonymous`";
const std::string kStatuses = "expected one of `Queued`, `Sent`, `Delivered`, `Read`, `Failed`";

// Exact words only; the one-member object form on every road, with an empty
// map for its value only in buffered content.
TEST(ChannelWords, ExactWordsInBothForms) {
  expect_roads<ChannelType>({
      {R"("direct")", R"(ok "direct")"},
      {R"({"group":null})", R"(ok "group")"},
      {R"("Group")", "unknown variant `Group`, " + kChannelTypes + " at line 1 column 7"},
      {R"("GROUP")", "unknown variant `GROUP`, " + kChannelTypes + " at line 1 column 7"},
      {R"(" group")", "unknown variant ` group`, " + kChannelTypes + " at line 1 column 8"},
      {R"({"group":{}})", "invalid type: map, expected unit at line 1 column 10"},
      {R"({"direct":null,"group":null})", "expected value at line 1 column 14",
       "invalid value: map, expected map with a single key"},
      {"{}", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key"},
      {"4", "expected value at line 1 column 1",
       "invalid type: integer `4`, expected string or map"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
  });
  expect_roads<KeyStatus>({
      {R"({"key_refused":null})", R"(ok "key_refused")"},
      {R"(" ready")",
       "unknown variant ` ready`, expected one of `ready`, `awaiting_key`, `no_key_holder`, "
       "`peer_publishes_no_keys`, `key_refused`, `peer_needs_update` at line 1 column 8"},
  });
  expect_roads<ClosureBy>({
      {R"({"peer":null})", R"(ok "peer")"},
      {R"("them")", "unknown variant `them`, expected `us` or `peer` at line 1 column 6"},
      {R"({"peer":true})", "invalid type: boolean `true`, expected unit at line 1 column 12"},
      {R"({"us":null,"peer":null})", "expected value at line 1 column 10",
       "invalid value: map, expected map with a single key"},
  });
  expect_roads<ClosureReason>({
      {R"("identity_retired")", R"(ok "identity_retired")"},
      {R"("Left")",
       "unknown variant `Left`, expected one of `left`, `deleted`, `contact_removed`, "
       "`identity_retired`, `peer_nullified` at line 1 column 6"},
  });
  expect_roads<HistoryRespondOverride>({
      {R"("deny")", R"(ok "deny")"},
      {R"("Deny")", "unknown variant `Deny`, expected `allow` or `deny` at line 1 column 6"},
  });
  expect_roads<std::optional<AnonWritePolicy>>({
      {"null", "ok null"},
      {R"({"all_members":null})", R"(ok "all_members")"},
      {R"("everyone")",
       "unknown variant `everyone`, expected `owner_only` or `all_members` at line 1 column 10"},
  });
  expect_roads<MessageStatus>({
      {R"("Queued")", R"(ok "Queued")"},
      {R"("Read")", R"(ok "Read")"},
      {R"("queued")", "unknown variant `queued`, " + kStatuses + " at line 1 column 8"},
      {R"("QUEUED")", "unknown variant `QUEUED`, " + kStatuses + " at line 1 column 8"},
      {R"("Delivered ")", "unknown variant `Delivered `, " + kStatuses + " at line 1 column 12"},
      {R"({"Read":{}})", "invalid type: map, expected unit at line 1 column 9"},
  });
  expect_roads<MessageDirection>({
      {R"({"Incoming":null})", R"(ok "Incoming")"},
      {R"("incoming")",
       "unknown variant `incoming`, expected `Outgoing` or `Incoming` at line 1 column 10"},
  });
  expect_roads<TransportOrigin>({
      {R"({"external":null})", R"(ok "external")"},
      {R"("Mail")",
       "unknown variant `Mail`, expected one of `channel`, `mail`, `external` at line 1 column 6"},
      {R"("sms")",
       "unknown variant `sms`, expected one of `channel`, `mail`, `external` at line 1 column 5"},
  });

  // Buffered content (the payload of a tagged result) also takes an empty map
  // as the word's value, and the word's index.
  const std::vector<std::pair<std::string, std::string>> buffered = {
      {R"({"group":{}})", R"(ok "group")"},
      {"4", R"(ok "report_drop")"},
      {"6", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"direct":null,"group":null})", "invalid value: map, expected map with a single key"},
  };
  for (const auto& [input, outcome] : buffered)
    EXPECT_EQ(via_buffered<ChannelType>(input), outcome) << input;
  EXPECT_EQ(via_buffered<MessageStatus>(R"({"Read":{}})"), R"(ok "Read")");
  EXPECT_EQ(via_buffered<MessageStatus>("3"), R"(ok "Read")");
  EXPECT_EQ(via_buffered<MessageStatus>("5"),
            "invalid value: integer `5`, expected variant index 0 <= i < 5");
  EXPECT_EQ(via_buffered<MessageDirection>("2"),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(via_buffered<DownloadStatus>("7"),
            "invalid value: integer `7`, expected variant index 0 <= i < 7");
}

// A role this client does not know reads as "unknown" on every road, and is
// written so; its form is still checked. Member states stay closed.
TEST(ChannelWords, UnknownRolesReadAsUnknown) {
  expect_roads<ChannelRole>({
      {R"("owner")", R"(ok "owner")"},
      {R"("unknown")", R"(ok "unknown")"},
      {R"("moderator")", R"(ok "unknown")"},
      {R"("Owner")", R"(ok "unknown")"},
      {R"({"admin":null})", R"(ok "admin")"},
      {R"({"moderator":null})", R"(ok "unknown")"},
      {R"({"admin":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {"{}", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
  });
  EXPECT_EQ(via_buffered<ChannelRole>(R"({"moderator":{}})"), R"(ok "unknown")");
  expect_roads<MemberStatus>({
      {R"("removed")", R"(ok "removed")"},
      {R"("banned")",
       "unknown variant `banned`, expected one of `active`, `invited`, `left`, `removed` at line 1 "
       "column 8"},
  });
}

// The origin alone is required; the array form needs the two roads before it.
TEST(TransportMetaRecord, OriginRequiredTheRestLeftOutWhenAbsent) {
  const std::string full =
      R"({"channel_said":"EC","mail_thread_id":"t1","origin":"channel","reply_to_sn":7,)"
      R"("reply_to_id":"m1","reply_to_sender":"EA"})";
  const std::string shuffled =
      R"({"reply_to_sender":"EA","reply_to_id":"m1","reply_to_sn":7,"origin":"channel",)"
      R"("mail_thread_id":"t1","channel_said":"EC","via":{"x":[1]}})";
  const std::string no_origin =
      R"({"channel_said":"EC","mail_thread_id":"t1","reply_to_sn":7,"reply_to_id":"m1"})";
  const std::string twice = R"({"origin":"mail","origin":"mail"})";
  const std::string negative = R"({"origin":"mail","reply_to_sn":-1})";
  const std::string fraction = R"({"origin":"mail","reply_to_sn":1.5})";
  const std::string seven = R"([null,null,"mail",null,null,null,"x"])";
  expect_roads<TransportMeta>({
      {R"({"origin":"mail"})", R"(ok {"origin":"mail"})"},
      {full, "ok " + full},
      {shuffled, "ok " + full},
      {R"({"origin":{"external":null},"mail_thread_id":null,"reply_to_sn":0})",
       R"(ok {"origin":"external","reply_to_sn":0})"},
      {no_origin, "missing field `origin`" + at_end_of(no_origin, "}")},
      {twice, "duplicate field `origin`" + at_end_of(twice, R"("mail","origin")"),
       R"(ok {"origin":"mail"})"},
      {R"({"origin":"Mail"})",
       "unknown variant `Mail`, expected one of `channel`, `mail`, `external` at line 1 column 16"},
      {negative, "invalid value: integer `-1`, expected u64" + at_end_of(negative, "-1")},
      {fraction, "invalid type: floating point `1.5`, expected u64" + at_end_of(fraction, "1.5")},
      {R"([null,null,"channel"])", R"(ok {"origin":"channel"})"},
      {R"(["EC",null,"mail",3,"m1"])",
       R"(ok {"channel_said":"EC","origin":"mail","reply_to_sn":3,"reply_to_id":"m1"})"},
      {R"([null,null])",
       "invalid length 2, expected struct TransportMeta with 6 elements at line 1 column 11"},
      {seven, "trailing characters" + at_end_of(seven, R"(null,null,null,")"),
       "invalid length 7, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct TransportMeta at line 1 column 4"},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
