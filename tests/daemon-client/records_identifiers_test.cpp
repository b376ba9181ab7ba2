// Identifiers, key event logs, watchers and OOBI results on both roads:
// required, defaulted and optional members in both forms, the event kind
// words, the counts and sequence numbers, and lists that fail as a whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon-client/records/identifiers.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::expect_roads;
using json_roads::with;
using json_roads::with_more;

constexpr std::string_view kIdentifier =
    R"({"id":"i1","name":"Me","aid":"EA","alias":"me","description":"","created_at":"t"})";
constexpr std::string_view kIdentifierOut =
    R"({"id":"i1","name":"Me","aid":"EA","alias":"me","description":"","witnesses":[],)"
    R"("created_at":"t"})";

TEST(IdentifierRecordRecord, OptionalMembersAreLeftOut) {
  const std::string all_null =
      with_more(kIdentifier, R"(,"watcher":null,"key_backend":null,"avatar":null,)"
                             R"("home_governance_id":null,"profile_oca_bundle_said":null,)"
                             R"("profile_data":null,"profile_version":null,)"
                             R"("profile_updated_at":null,"last_kel_synced_at":null)");
  const std::string all_set =
      R"({"id":"i1","name":"Me","aid":"EA","alias":"me","description":"d",)"
      R"("witnesses":[{"b":1,"a":2},"w2",3],"watcher":{"z":null,"y":[]},"created_at":"t",)"
      R"("key_backend":"kb","avatar":"img","home_governance_id":"g","profile_oca_bundle_said":"EB",)"
      R"("profile_data":{"n":"x","m":1.5},"profile_version":0,"profile_updated_at":"t2",)"
      R"("last_kel_synced_at":"t3"})";
  const std::string all_set_out = with(with(all_set, R"({"b":1,"a":2})", R"({"a":2,"b":1})"),
                                       R"({"z":null,"y":[]})", R"({"y":[],"z":null})");
  const std::string sorted_out = with(all_set_out, R"({"n":"x","m":1.5})", R"({"m":1.5,"n":"x"})");
  const std::string null_witnesses = with_more(kIdentifier, R"(,"witnesses":null)");
  const std::string null_name = with(std::string(kIdentifier), R"("Me")", "null");
  const std::string upper_id = with(std::string(kIdentifier), R"("id")", R"("ID")");
  const std::string no_aid_time = R"({"id":"i1","name":"Me","alias":"me","description":""})";
  const std::string twice =
      with_more(kIdentifier, R"(,"key_backend":null,"x":1,"key_backend":"kb")");
  const std::string negative = with_more(kIdentifier, R"(,"profile_version":-1)");
  const std::string fraction = with_more(kIdentifier, R"(,"profile_version":1.5)");
  const std::string text_version = with_more(kIdentifier, R"(,"profile_version":"1")");
  expect_roads<IdentifierRecord>({
      {std::string(kIdentifier), "ok " + std::string(kIdentifierOut)},
      {all_null, "ok " + std::string(kIdentifierOut)},
      {all_set, "ok " + sorted_out},
      {with(std::string(kIdentifier), R"("Me")", R"("")"),
       "ok " + with(std::string(kIdentifierOut), R"("Me")", R"("")")},
      {R"({"created_at":"t","description":"","alias":"me","aid":"EA","name":"Me","id":"i1","Aid":1})",
       "ok " + std::string(kIdentifierOut)},
      {null_witnesses,
       "invalid type: null, expected a sequence" + at_end_of(null_witnesses, "null")},
      {null_name, "invalid type: null, expected a string" + at_end_of(null_name, "null")},
      {upper_id, "missing field `id`" + at_end(upper_id)},
      {no_aid_time, "missing field `aid`" + at_end(no_aid_time)},
      {twice, "duplicate field `key_backend`" + at_end_of(twice, R"("x":1,"key_backend")"),
       "ok " + with_more(kIdentifierOut, R"(,"key_backend":"kb")")},
      {negative, "invalid value: integer `-1`, expected u64" + at_end_of(negative, "-1")},
      {fraction, "invalid type: floating point `1.5`, expected u64" + at_end_of(fraction, "1.5")},
      {text_version,
       "invalid type: string \"1\", expected u64" + at_end_of(text_version, R"("1")")},
      {"null", "invalid type: null, expected struct IdentifierRecord at line 1 column 4"},
  });
}

TEST(IdentifierRecordRecord, ArrayFormNeedsTheFirstEightValues) {
  const std::string five = R"(["i1","Me","EA","me",""])";
  const std::string seven = R"(["i1","Me","EA","me","",[],null])";
  const std::string four = R"(["i1","Me","EA","me"])";
  const std::string seventeen =
      R"(["i1","Me","EA","me","",[],null,"t",null,null,null,null,null,null,null,null,1])";
  expect_roads<IdentifierRecord>({
      {R"(["i1","Me","EA","me","",[],null,"t"])", "ok " + std::string(kIdentifierOut)},
      {R"(["i1","Me","EA","me","",["w"],"wt","t","kb",null,null,null,null,7,null,"s"])",
       R"(ok {"id":"i1","name":"Me","aid":"EA","alias":"me","description":"","witnesses":["w"],)"
       R"("watcher":"wt","created_at":"t","key_backend":"kb","profile_version":7,)"
       R"("last_kel_synced_at":"s"})"},
      {five, "invalid length 7, expected struct IdentifierRecord with 16 elements" + at_end(five)},
      {seven,
       "invalid length 7, expected struct IdentifierRecord with 16 elements" + at_end(seven)},
      {four, "invalid length 4, expected struct IdentifierRecord with 16 elements" + at_end(four)},
      {seventeen, "trailing characters" + at_end_of(seventeen, "null,1"),
       "invalid length 17, expected fewer elements in array"},
  });
  const std::string object_list = "{}";
  expect_roads<std::vector<IdentifierRecord>>({
      {"[]", "ok []"},
      {"[" + std::string(kIdentifier) + "]", "ok [" + std::string(kIdentifierOut) + "]"},
      {object_list, "invalid type: map, expected a sequence at line 1 column 1"},
  });
}

constexpr std::string_view kEvent =
    R"({"sn":0,"said":"E0","prior":null,"kind":"inception","aid":"EA","keys":["k"],)"
    R"("witnesses":[],"witnesses_added":[],"witnesses_removed":[],"seals":[],"raw":"r"})";

TEST(KelEventSummaryRecord, PriorKindAndSequenceNumber) {
  // Each event alone in a list, as the events of a summary arrive.
  auto list = [](std::string_view from, std::string_view to) {
    return "[" + with(std::string(kEvent), from, to) + "]";
  };
  const std::string ten = R"([[0,"E0",null,"inception","EA",[],[],[],[],[]]])";
  const std::string capital = list("inception", "Inception");
  const std::string short_form = list(R"("inception")", R"("ixn")");
  const std::string empty_kind = list(R"("inception")", R"("")");
  const std::string negative = list(R"("sn":0)", R"("sn":-1)");
  const std::string fraction = list(R"("sn":0)", R"("sn":1.5)");
  const std::string text_sn = list(R"("sn":0)", R"("sn":"3")");
  const std::string seal_map = list(R"("seals":[])", R"("seals":[{}])");
  const std::string null_keys = list(R"(["k"])", "null");
  const std::string no_raw = list(R"(,"raw":"r")", "");
  const std::string twice = list(R"("said":"E0")", R"("sn":"x","said":"E0")");
  const std::string unknown_kind =
      "unknown variant `{}`, expected one of `inception`, `rotation`, `interaction`, "
      "`delegated_inception`, `delegated_rotation`, `other`";
  expect_roads<std::vector<KelEventSummary>>({
      {list(R"("prior":null,)", ""), "ok [" + std::string(kEvent) + "]"},
      {R"([[18446744073709551615,"E9",null,"other","EA",[],[],[],[],["s"],"r"],)"
       R"({"raw":"r","digest":"x","seals":[],"witnesses_removed":["w1"],"witnesses_added":[],)"
       R"("witnesses":["w2"],"keys":[],"aid":"EA","kind":{"rotation":null},"prior":"E0",)"
       R"("said":"E1","sn":1,"ts":"t"}])",
       R"(ok [{"sn":18446744073709551615,"said":"E9","prior":null,"kind":"other","aid":"EA",)"
       R"("keys":[],"witnesses":[],"witnesses_added":[],"witnesses_removed":[],"seals":["s"],)"
       R"("raw":"r"},{"sn":1,"said":"E1","prior":"E0","kind":"rotation","aid":"EA","keys":[],)"
       R"("witnesses":["w2"],"witnesses_added":[],"witnesses_removed":["w1"],"seals":[],"raw":"r"}])"},
      {"[]", "ok []"},
      {ten, "invalid length 10, expected struct KelEventSummary with 11 elements" +
                at_end_of(ten, "[]]")},
      {capital, with(unknown_kind, "{}", "Inception") + at_end_of(capital, R"("Inception")")},
      {short_form, with(unknown_kind, "{}", "ixn") + at_end_of(short_form, R"("ixn")")},
      {empty_kind, with(unknown_kind, "{}", "") + at_end_of(empty_kind, R"("kind":"")")},
      {negative, "invalid value: integer `-1`, expected u64" + at_end_of(negative, "-1")},
      {fraction, "invalid type: floating point `1.5`, expected u64" + at_end_of(fraction, "1.5")},
      {text_sn, "invalid type: string \"3\", expected u64" + at_end_of(text_sn, R"("3")")},
      {seal_map, "invalid type: map, expected a string" + at_end_of(seal_map, R"("seals":[{)")},
      {null_keys,
       "invalid type: null, expected a sequence" + at_end_of(null_keys, R"("keys":null)")},
      {no_raw, "missing field `raw`" + at_end_of(no_raw, "[]}")},
      {twice, "duplicate field `sn`" + at_end_of(twice, R"(0,"sn")"),
       "invalid type: string \"x\", expected u64"},
      {"[5]", "invalid type: integer `5`, expected struct KelEventSummary at line 1 column 2"},
  });
}

TEST(KelSummaryResponseRecord, OptionalMembersAreWrittenAsNull) {
  const std::string no_events = R"({"aid":"EA"})";
  const std::string nothing = R"({"refresh_error":"e"})";
  const std::string three = R"(["EA",[],null])";
  const std::string twice =
      R"({"aid":"EA","events":[],"refresh_error":null,"x":1,"refresh_error":"e"})";
  expect_roads<KelSummaryResponse>({
      {R"({"aid":"EA","events":[]})",
       R"(ok {"aid":"EA","events":[],"refresh_error":null,"fetched_at":null})"},
      {R"({"fetched_at":null,"events":[],"aid":"EA","refresh_error":"e"})",
       R"(ok {"aid":"EA","events":[],"refresh_error":"e","fetched_at":null})"},
      {R"(["EA",[],null,"t"])",
       R"(ok {"aid":"EA","events":[],"refresh_error":null,"fetched_at":"t"})"},
      {"[\"EA\",[" + std::string(kEvent) + "],null,null]",
       "ok {\"aid\":\"EA\",\"events\":[" + std::string(kEvent) +
           "],\"refresh_error\":null,\"fetched_at\":null}"},
      {no_events, "missing field `events`" + at_end(no_events)},
      {nothing, "missing field `aid`" + at_end(nothing)},
      {three,
       "invalid length 3, expected struct KelSummaryResponse with 4 elements" + at_end(three)},
      {twice, "duplicate field `refresh_error`" + at_end_of(twice, R"("x":1,"refresh_error")"),
       R"(ok {"aid":"EA","events":[],"refresh_error":"e","fetched_at":null})"},
      {"null", "invalid type: null, expected struct KelSummaryResponse at line 1 column 4"},
  });
}

constexpr std::string_view kWatcher =
    R"({"id":"w1","eid":"EW","url":"https://w","oobi_json":"{\"x\":1}","added_at":"t"})";

TEST(GlobalWatcherRecords, WatcherAndPerIdentifierList) {
  const std::string no_url = R"({"id":"w1","eid":"EW","oobi_json":"o","added_at":"t"})";
  const std::string no_id_url = R"({"eid":"EW","oobi_json":"o","added_at":"t"})";
  const std::string four = R"(["w1","EW","u","o"])";
  const std::string oobi_map = with(std::string(kWatcher), R"("{\"x\":1}")", "{}");
  expect_roads<GlobalWatcher>({
      {std::string(kWatcher), "ok " + std::string(kWatcher)},
      {with_more(kWatcher, R"(,"label":null,"last_query_at":null)"), "ok " + std::string(kWatcher)},
      {R"(["w1","EW","https://w","{\"x\":1}","t"])", "ok " + std::string(kWatcher)},
      {R"(["w1","EW","https://w","{\"x\":1}","t",null,"home"])",
       "ok " + with_more(kWatcher, R"(,"label":"home")")},
      {no_url, "missing field `url`" + at_end(no_url)},
      {no_id_url, "missing field `id`" + at_end(no_id_url)},
      {four, "invalid length 4, expected struct GlobalWatcher with 7 elements" + at_end(four)},
      {oobi_map, "invalid type: map, expected a string" + at_end_of(oobi_map, R"("oobi_json":{)")},
  });
  const std::string empty = "[]";
  expect_roads<WatcherListResponse>({
      {R"({"watchers":[]})", R"(ok {"watchers":[]})"},
      {R"({"watchers":["w1","w2"],"x":null})", R"(ok {"watchers":["w1","w2"]})"},
      {R"([["a"]])", R"(ok {"watchers":["a"]})"},
      {R"({"watchers":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {"{}", "missing field `watchers` at line 1 column 2"},
      {empty,
       "invalid length 0, expected struct WatcherListResponse with 1 element" + at_end(empty)},
      {R"([[],[]])", "trailing characters at line 1 column 5",
       "invalid length 2, expected fewer elements in array"},
  });
}

TEST(CachedPeerKelRecord, OnlyTheFirstThreeRequired) {
  const std::string two = R"([["c1","Ann"]])";
  const std::string seven = R"([["c1","Ann","EA",null,null,null,1]])";
  const std::string null_aid = R"([{"contact_id":"c1","contact_name":"Ann","aid":null}])";
  const std::string minimal = R"({"contact_id":"c1","contact_name":"Ann","aid":"EA"})";
  expect_roads<std::vector<CachedPeerKel>>({
      {"[]", "ok []"},
      {"[" +
           std::string(
               R"({"contact_id":"c1","contact_name":"Ann","aid":"EA","last_kel_sn":null})") +
           "]",
       "ok [" + std::string(minimal) + "]"},
      {R"([["c1","Ann","EA"],["c2","Bo","EB",null,0]])",
       "ok [" + minimal +
           R"(,{"contact_id":"c2","contact_name":"Bo","aid":"EB","last_kel_sn":0}])"},
      {R"([["c1","Ann","EA","t",5,"E5"]])",
       R"(ok [{"contact_id":"c1","contact_name":"Ann","aid":"EA","kel_synced_at":"t",)"
       R"("last_kel_sn":5,"last_kel_said":"E5"}])"},
      {two,
       "invalid length 2, expected struct CachedPeerKel with 6 elements" + at_end_of(two, "]")},
      {seven, "trailing characters" + at_end_of(seven, "null,1"),
       "invalid length 7, expected fewer elements in array"},
      {null_aid, "invalid type: null, expected a string" + at_end_of(null_aid, "null")},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
  });
}

TEST(WatcherStatusRecord, CountsAndDefaultedMembers) {
  const std::string w = std::string(kWatcher);
  const std::string defaults_out = "ok [{\"watcher\":" + w +
                                   R"(,"tracked_aid_count":3,"tracked_aids":["a","b"],)"
                                   R"("cached_peer_kels":[],"cached_peer_kel_count":0}])";
  const std::string null_count =
      "[{\"watcher\":" + w +
      R"(,"tracked_aid_count":1,"tracked_aids":[],"cached_peer_kel_count":null}])";
  const std::string null_kels =
      "[{\"watcher\":" + w +
      R"(,"tracked_aid_count":1,"tracked_aids":[],"cached_peer_kels":null}])";
  const std::string too_big = "[[" + w + ",4294967296,[]]]";
  const std::string negative = "[[" + w + ",-1,[]]]";
  const std::string fraction = "[[" + w + ",2.0,[]]]";
  const std::string two = "[[" + w + ",1]]";
  const std::string six = "[[" + w + ",1,[],[],0,0]]";
  expect_roads<std::vector<WatcherStatus>>({
      {"[{\"tracked_aids\":[\"a\",\"b\"],\"watcher\":" + w + ",\"tracked_aid_count\":3}]",
       defaults_out},
      {"[[" + w + ",3,[\"a\",\"b\"]]]", defaults_out},
      {"[[" + w + R"(,4294967295,[],[["c1","Ann","EA",null,7]],1]])",
       "ok [{\"watcher\":" + w +
           R"(,"tracked_aid_count":4294967295,"tracked_aids":[],)"
           R"("cached_peer_kels":[{"contact_id":"c1","contact_name":"Ann","aid":"EA","last_kel_sn":7}],)"
           R"("cached_peer_kel_count":1}])"},
      {null_count, "invalid type: null, expected u32" + at_end_of(null_count, "null")},
      {null_kels, "invalid type: null, expected a sequence" + at_end_of(null_kels, "null")},
      {too_big,
       "invalid value: integer `4294967296`, expected u32" + at_end_of(too_big, "4294967296")},
      {negative, "invalid value: integer `-1`, expected u32" + at_end_of(negative, "-1")},
      {fraction, "invalid type: floating point `2.0`, expected u32" + at_end_of(fraction, "2.0")},
      {two,
       "invalid length 2, expected struct WatcherStatus with 5 elements" + at_end_of(two, "1]")},
      {six, "trailing characters" + at_end_of(six, ",0,0"),
       "invalid length 6, expected fewer elements in array"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
  });
}

TEST(WatcherKelUpdateRecord, AliasLeftOutFetchedAtRequired) {
  const std::string update =
      R"({"aid":"EA","watcher_eid":"EW","fetched_at":"t","sn":0,"said":"E0"})";
  const std::string null_time = "[" + with(update, R"("t")", "null") + "]";
  const std::string second_bad = "[" + update + "," + with(update, R"(,"said":"E0")", "") + "]";
  const std::string four = R"([["EA","EW","t",0]])";
  const std::string negative = "[" + with(update, R"("sn":0)", R"("sn":-1)") + "]";
  expect_roads<std::vector<WatcherKelUpdate>>({
      {"[" + update + "]", "ok [" + update + "]"},
      {"[" + with_more(update, R"(,"via_alias":null)") + "]", "ok [" + update + "]"},
      {"[" + with_more(update, R"(,"via_alias":"")") + "]",
       "ok [" + with_more(update, R"(,"via_alias":"")") + "]"},
      {R"([["EA","EW","t",0,"E0"],["EA","EW","t",1,"E1","al"]])",
       "ok [" + update +
           R"(,{"aid":"EA","watcher_eid":"EW","fetched_at":"t","sn":1,"said":"E1",)"
           R"("via_alias":"al"}])"},
      {null_time, "invalid type: null, expected a string" + at_end_of(null_time, "null")},
      {second_bad, "missing field `said`" + at_end_of(second_bad, "0}")},
      {four,
       "invalid length 4, expected struct WatcherKelUpdate with 6 elements" + at_end_of(four, "]")},
      {negative, "invalid value: integer `-1`, expected u64" + at_end_of(negative, "-1")},
      {"[]", "ok []"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
  });
}

TEST(ResolveOobiUrlResponseRecord, OobiIsAnyValueAndRequired) {
  const std::string only_text = R"({"oobi_json":"t"})";
  const std::string only_oobi = R"({"oobi":1})";
  const std::string null_text = R"({"oobi":1,"oobi_json":null})";
  const std::string one = "[1]";
  expect_roads<ResolveOobiUrlResponse>({
      {R"({"oobi_json":"t","oobi":{"b":1,"a":2},"x":[]})",
       R"(ok {"oobi":{"a":2,"b":1},"oobi_json":"t"})"},
      {R"({"oobi":null,"oobi_json":""})", R"(ok {"oobi":null,"oobi_json":""})"},
      {R"([{"a":1},"t"])", R"(ok {"oobi":{"a":1},"oobi_json":"t"})"},
      {only_text, "missing field `oobi`" + at_end(only_text)},
      {only_oobi, "missing field `oobi_json`" + at_end(only_oobi)},
      {null_text, "invalid type: null, expected a string" + at_end_of(null_text, "null")},
      {one,
       "invalid length 1, expected struct ResolveOobiUrlResponse with 2 elements" + at_end(one)},
      {R"([1,"t",2])", "trailing characters at line 1 column 8",
       "invalid length 3, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct ResolveOobiUrlResponse at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct ResolveOobiUrlResponse at line 1 column 1"},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
