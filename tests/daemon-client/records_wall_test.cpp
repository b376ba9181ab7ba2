// The activity wall: entry kinds, sources, entries with their free extra
// value, and one page of entries with the cursor of the next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon-client/records/wall.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::expect_roads;
using json_roads::with;
using json_roads::with_more;

const std::string kKinds = "expected one of `channel_message`, `plugin_post`, `newspaper_article`";

TEST(WallEntryKindWords, ExactWordsInBothForms) {
  expect_roads<WallEntryKind>({
      {R"("channel_message")", R"(ok "channel_message")"},
      {R"("plugin_post")", R"(ok "plugin_post")"},
      {R"({"newspaper_article":null})", R"(ok "newspaper_article")"},
      {R"({"plugin_post":true})",
       "invalid type: boolean `true`, expected unit at line 1 column 19"},
      {R"("Plugin_Post")", "unknown variant `Plugin_Post`, " + kKinds + " at line 1 column 13"},
      {R"({"plugin_post":null,"channel_message":null})", "expected value at line 1 column 19",
       "invalid value: map, expected map with a single key"},
  });
}

TEST(WallSourceRecord, DeeplinkRequiredAfterTheOptionalTexts) {
  const std::string no_deeplink = R"({"kind":"plugin","id":"p1","label":"L","icon":"i"})";
  const std::string three = R"(["plugin","p1","L"])";
  const std::string one = R"(["plugin"])";
  const std::string six = R"(["plugin","p1",null,null,"d","x"])";
  expect_roads<WallSource>({
      {R"({"kind":"plugin","id":"p1","deeplink":"tavrin://p1"})",
       R"(ok {"kind":"plugin","id":"p1","deeplink":"tavrin://p1"})"},
      {R"({"deeplink":"d","icon":"i","label":"L","id":"p1","kind":"plugin"})",
       R"(ok {"kind":"plugin","id":"p1","label":"L","icon":"i","deeplink":"d"})"},
      {R"({"kind":"plugin","id":"p1","label":null,"icon":null,"deeplink":"d"})",
       R"(ok {"kind":"plugin","id":"p1","deeplink":"d"})"},
      {no_deeplink, "missing field `deeplink`" + at_end(no_deeplink)},
      {R"(["plugin","p1",null,null,"d"])", R"(ok {"kind":"plugin","id":"p1","deeplink":"d"})"},
      {three, "invalid length 4, expected struct WallSource with 5 elements" + at_end(three)},
      {one, "invalid length 1, expected struct WallSource with 5 elements" + at_end(one)},
      {six, "trailing characters" + at_end_of(six, R"("d",")"),
       "invalid length 6, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct WallSource at line 1 column 4"},
  });
}

const std::string kSource = R"({"kind":"channel","id":"EC","deeplink":"tavrin://channel/EC"})";
const std::string kEntry = R"({"id":"w1","kind":"channel_message","source":)" + kSource +
                           R"(,"snippet":"hello","ts":"2024-05-01T10:00:00Z"})";

TEST(WallEntryRecord, OptionalTextsAndTheExtraValue) {
  const std::string full =
      R"({"id":"w1","kind":"plugin_post","source":)" + kSource +
      R"(,"author_aid":"EA","author_label":"Ann","title":"","snippet":"s","ts":"t",)"
      R"("ref_id":"r1","extra":{"a":[true,null],"b":{"c":1.5}}})";
  const std::string unsorted = with_more(kEntry, R"(,"extra":{"b":1,"a":[true,null]})");
  const std::string repeated = with_more(kEntry, R"(,"extra":{"a":1,"a":2})");
  const std::string no_kind_ts = R"({"id":"w1","source":)" + kSource + R"(,"snippet":"s"})";
  const std::string twice_title = with_more(kEntry, R"(,"title":null,"title":"x")");
  const std::string null_snippet = with(kEntry, R"("hello")", "null");
  const std::string number_ts = with(kEntry, R"("2024-05-01T10:00:00Z")", "17");
  const std::string big_kind = with(kEntry, R"("channel_message")", R"("Plugin_post")");
  const std::string eight = R"(["w1","plugin_post",)" + kSource + R"(,null,null,null,"s","t"])";
  const std::string seven = R"(["w1","plugin_post",)" + kSource + R"(,null,null,null,"s"])";
  const std::string four = R"(["w1","plugin_post",)" + kSource + R"(,null])";
  const std::string eleven =
      R"(["w1","plugin_post",)" + kSource + R"(,null,null,null,"s","t",null,null,1])";
  expect_roads<WallEntry>({
      {kEntry, "ok " + kEntry},
      {full, "ok " + full},
      {with_more(kEntry, R"(,"extra":null,"title":null,"deeplink":"x","label":"y")"),
       "ok " + kEntry},
      {unsorted, "ok " + with_more(kEntry, R"(,"extra":{"a":[true,null],"b":1})")},
      {repeated, "ok " + with_more(kEntry, R"(,"extra":{"a":2})")},
      {with(kEntry, R"("channel_message")", R"({"newspaper_article":null})"),
       "ok " + with(kEntry, R"("channel_message")", R"("newspaper_article")")},
      {no_kind_ts, "missing field `kind`" + at_end(no_kind_ts)},
      {twice_title, "duplicate field `title`" + at_end_of(twice_title, R"(null,"title")"),
       "ok " + with(kEntry, R"("snippet")", R"("title":"x","snippet")")},
      {null_snippet, "invalid type: null, expected a string" + at_end_of(null_snippet, "null")},
      {number_ts, "invalid type: integer `17`, expected a string" + at_end_of(number_ts, "17")},
      {big_kind,
       "unknown variant `Plugin_post`, " + kKinds + at_end_of(big_kind, R"("Plugin_post")")},
      {eight,
       R"(ok {"id":"w1","kind":"plugin_post","source":)" + kSource + R"(,"snippet":"s","ts":"t"})"},
      {seven, "invalid length 7, expected struct WallEntry with 10 elements" + at_end(seven)},
      {four, "invalid length 6, expected struct WallEntry with 10 elements" + at_end(four)},
      {eleven, "trailing characters" + at_end_of(eleven, "null,null,1"),
       "invalid length 11, expected fewer elements in array"},
      {R"("w1")", "invalid type: string \"w1\", expected struct WallEntry at line 1 column 4"},
  });
}

TEST(WallListResponseRecord, EntriesAndTheNextCursor) {
  const std::string no_entries = R"({"next_before":"c"})";
  const std::string bad_third = R"({"entries":[)" + kEntry + "," + kEntry + "," +
                                with(kEntry, R"("source":)" + kSource + ",", "") + "]}";
  expect_roads<WallListResponse>({
      {R"({"entries":[]})", R"(ok {"entries":[]})"},
      {R"({"next_before":"c2","entries":[)" + kEntry + "]}",
       R"(ok {"entries":[)" + kEntry + R"(],"next_before":"c2"})"},
      {R"({"entries":[],"next_before":null})", R"(ok {"entries":[]})"},
      {no_entries, "missing field `entries`" + at_end(no_entries)},
      {R"({"entries":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {bad_third, "missing field `source`" + at_end(bad_third.substr(0, bad_third.size() - 2))},
      {"[[]]", R"(ok {"entries":[]})"},
      {R"([[],"c"])", R"(ok {"entries":[],"next_before":"c"})"},
      {"[]",
       "invalid length 0, expected struct WallListResponse with 2 elements at line 1 column 2"},
      {"null", "invalid type: null, expected struct WallListResponse at line 1 column 4"},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
