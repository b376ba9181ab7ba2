// Global search records on both roads: the page's request with its defaults
// (written as text and as a value), the filters, the service's answer with
// its items, chips, deep links and person options; an unknown kind fails the
// whole answer, numbers keep their widths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon-client/records/search.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::expect_roads;
using json_roads::with;

const std::string kRequest =
    R"({"query":"q","limit":50,"semantic":true,"filters":{},"ask_ai":false})";

TEST(GlobalSearchRequestRecord, DefaultsFilledAndAbsentTextsLeftOut) {
  const std::string null_limit = R"({"query":"q","limit":null})";
  const std::string fraction = R"({"query":"q","limit":50.0})";
  const std::string exponent = R"({"query":"q","limit":5e1})";
  const std::string negative = R"({"query":"q","limit":-1})";
  const std::string null_semantic = R"({"query":"q","semantic":null})";
  const std::string null_filters = R"({"query":"q","filters":null})";
  const std::string twice = R"({"query":"q","query":"r"})";
  const std::string null_query = R"({"query":null})";
  const std::string full =
      R"({"query":"from:ann","scope":"all","limit":0,"semantic":false,"filters":{"from":"EA",)"
      R"("in_channel":"EC","has_file":true,"signed":false,"before":"b","after":"a",)"
      R"("kind":"link"},"owner_aid":"EO","tz":"Europe/Berlin","ask_ai":true})";
  expect_roads<GlobalSearchRequest>({
      {R"({"query":"q"})", "ok " + kRequest},
      {R"({"tz":null,"scope":null,"query":"q","askAi":true,"ownerAid":"E"})", "ok " + kRequest},
      {full, "ok " + full},
      {R"({"query":"q","semantic":false})", "ok " + with(kRequest, "true", "false")},
      {R"(["q"])", "ok " + kRequest},
      {"[]",
       "invalid length 0, expected struct GlobalSearchRequest with 8 elements at line 1 "
       "column 2"},
      {R"(["q",null,50,true,{},null,null,false,1])", "trailing characters at line 1 column 38",
       "invalid length 9, expected fewer elements in array"},
      {"{}", "missing field `query` at line 1 column 2"},
      {null_query, "invalid type: null, expected a string" + at_end_of(null_query, "null")},
      {null_limit, "invalid type: null, expected u64" + at_end_of(null_limit, "null")},
      {fraction, "invalid type: floating point `50.0`, expected u64" + at_end_of(fraction, "50.0")},
      {exponent, "invalid type: floating point `50.0`, expected u64" + at_end_of(exponent, "5e1")},
      {negative, "invalid value: integer `-1`, expected u64" + at_end_of(negative, "-1")},
      {null_semantic, "invalid type: null, expected a boolean" + at_end_of(null_semantic, "null")},
      {null_filters,
       "invalid type: null, expected struct GlobalSearchFilters" + at_end_of(null_filters, "null")},
      {twice, "duplicate field `query`" + at_end_of(twice, R"("q","query")"),
       "ok " + with(kRequest, R"("q")", R"("r")")},
      {R"("q")",
       "invalid type: string \"q\", expected struct GlobalSearchRequest at line 1 "
       "column 3"},
  });
}

TEST(GlobalSearchRequestRecord, WrittenAsTextInOrderAndAsValueInKeyOrder) {
  auto only_query = json::read_value<GlobalSearchRequest>(json::Value::object({{"query", "q"}}));
  ASSERT_TRUE(only_query);
  EXPECT_EQ(only_query->limit, 50u);
  EXPECT_TRUE(only_query->semantic);
  EXPECT_FALSE(only_query->ask_ai);
  EXPECT_EQ(json::write_text(*only_query), kRequest);
  EXPECT_EQ(json::to_text(json::to_value(*only_query)),
            R"({"ask_ai":false,"filters":{},"limit":50,"query":"q","semantic":true})");

  GlobalSearchRequest filtered;
  filtered.query = "q";
  filtered.tz = "UTC";
  filtered.filters.kind = GlobalSearchKind::Mail;
  filtered.filters.has_file = false;
  EXPECT_EQ(json::to_text(json::to_value(filtered)),
            R"({"ask_ai":false,"filters":{"has_file":false,"kind":"mail"},"limit":50,)"
            R"("query":"q","semantic":true,"tz":"UTC"})");
}

TEST(GlobalSearchFiltersRecord, EveryMemberOptional) {
  const std::string mail = R"({"kind":"mail"})";
  const std::string valued = R"({"kind":{"mail":1}})";
  const std::string empty = R"({"kind":{}})";
  const std::string capital = R"({"kind":"Message"})";
  const std::string number = R"({"from":1})";
  const std::string text_flag = R"({"has_file":"yes"})";
  expect_roads<GlobalSearchFilters>({
      {"{}", "ok {}"},
      {"[]", "ok {}"},
      {R"([null,"c"])", R"(ok {"in_channel":"c"})"},
      {R"({"kind":"task","has_file":true,"from":null,"signed":null})",
       R"(ok {"has_file":true,"kind":"task"})"},
      {R"({"kind":{"mail":null}})", "ok " + mail},
      {R"(["f","c",false,true,"b","a","note"])",
       R"(ok {"from":"f","in_channel":"c","has_file":false,"signed":true,"before":"b",)"
       R"("after":"a","kind":"note"})"},
      {R"([null,null,null,null,null,null,null,null])", "trailing characters at line 1 column 37",
       "invalid length 8, expected fewer elements in array"},
      {valued, "invalid type: integer `1`, expected unit" + at_end_of(valued, "1")},
      {empty, "expected value" + at_end_of(empty, "{}"),
       "invalid value: map, expected map with a single key"},
      {capital,
       "unknown variant `Message`, expected one of `message`, `file`, `task`, `person`, `mail`, "
       "`calendar`, `note`, `channel`, `place`, `link`" +
           at_end_of(capital, R"("Message")")},
      {number, "invalid type: integer `1`, expected a string" + at_end_of(number, "1")},
      {text_flag,
       "invalid type: string \"yes\", expected a boolean" + at_end_of(text_flag, R"("yes")")},
      {"null", "invalid type: null, expected struct GlobalSearchFilters at line 1 column 4"},
  });
}

const std::string kChip = R"({"kind":"time","label":"L","text":"T","value":null,"aids":[],)"
                          R"("start":null,"end":null,"source":"grammar"})";

TEST(QueryChipRecord, AbsentValueAndSpanWrittenAsNull) {
  const std::string minimal = R"([{"kind":"time","label":"L","text":"T","source":"grammar"}])";
  const std::string capital = with(minimal, R"("time")", R"("Time")");
  const std::string two_sources = with(minimal, R"("grammar")", R"({"ai":null,"grammar":null})");
  const std::string three = R"([["time","L","T"]])";
  const std::string null_aids = with(minimal, R"("source")", R"("aids":null,"source")");
  const std::string no_label = R"([{"kind":"time","text":"T"}])";
  const std::string robot = with(minimal, R"("grammar")", R"("robot")");
  const std::string full = R"({"kind":"person","label":"Ann","text":"from ann","value":"v",)"
                           R"("aids":["EA","EB"],"start":"0","end":"8","source":"provider"})";
  expect_roads<std::vector<QueryChip>>({
      {"[]", "ok []"},
      {minimal, "ok [" + kChip + "]"},
      {R"([["time","L","T",null,[],null,null,"grammar"]])", "ok [" + kChip + "]"},
      {"[" + full + "]", "ok [" + full + "]"},
      {with(minimal, R"("time")", R"("kind")"),
       "ok [" + with(kChip, R"("time")", R"("kind")") + "]"},
      {with(minimal, R"("grammar")", R"({"ai":null})"),
       "ok [" + with(kChip, R"("grammar")", R"("ai")") + "]"},
      {capital,
       "unknown variant `Time`, expected one of `kind`, `person`, `time`, `channel`, "
       "`phrase`, `filter`" +
           at_end_of(capital, R"("Time")")},
      {robot, "unknown variant `robot`, expected one of `grammar`, `ai`, `provider`" +
                  at_end_of(robot, R"("robot")")},
      {two_sources, "expected value" + at_end_of(two_sources, "null"),
       "invalid value: map, expected map with a single key"},
      {three,
       "invalid length 7, expected struct QueryChip with 8 elements" + at_end_of(three, "]")},
      {null_aids, "invalid type: null, expected a sequence" + at_end_of(null_aids, "null")},
      {no_label, "missing field `label`" + at_end_of(no_label, "}")},
      {R"([7])", "invalid type: integer `7`, expected struct QueryChip at line 1 column 2"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
  });
}

const std::string kLink = R"({"view":"chat","channel_said":"EC","target_id":"m1"})";

TEST(GlobalSearchDeepLinkRecord, ArraysOfOneToThree) {
  const std::string no_view = R"({"target_id":"m1"})";
  const std::string twice = R"({"view":"a","view":"b"})";
  expect_roads<GlobalSearchDeepLink>({
      {R"({"view":"chat"})", R"(ok {"view":"chat"})"},
      {R"({"view":"chat","channel_said":null,"target_id":"m1","x":{"view":1}})",
       R"(ok {"view":"chat","target_id":"m1"})"},
      {"[]",
       "invalid length 0, expected struct GlobalSearchDeepLink with 3 elements at line 1 "
       "column 2"},
      {R"(["chat"])", R"(ok {"view":"chat"})"},
      {R"(["chat","EC"])", R"(ok {"view":"chat","channel_said":"EC"})"},
      {R"(["chat","EC","m1"])", "ok " + kLink},
      {R"(["chat",null,null,"x"])", "trailing characters at line 1 column 19",
       "invalid length 4, expected fewer elements in array"},
      {no_view, "missing field `view`" + at_end(no_view)},
      {twice, "duplicate field `view`" + at_end_of(twice, R"("a","view")"), R"(ok {"view":"b"})"},
      {R"({"view":null})", "invalid type: null, expected a string at line 1 column 12"},
      {"true",
       "invalid type: boolean `true`, expected struct GlobalSearchDeepLink at line 1 "
       "column 4"},
  });
}

TEST(GlobalSearchPersonOptionRecord, ListsOfExactlyThreeTexts) {
  const std::string two = R"([["Ann","EA"]])";
  const std::string null_name =
      R"([{"text":"Ann","aid":"EA","name":"Ann"},{"text":"Ann","aid":"EB","name":null}])";
  expect_roads<std::vector<GlobalSearchPersonOption>>({
      {"[]", "ok []"},
      {R"([["Ann B","EB","Ann Berg"]])", R"(ok [{"text":"Ann B","aid":"EB","name":"Ann Berg"}])"},
      {two, "invalid length 2, expected struct GlobalSearchPersonOption with 3 elements" +
                at_end_of(two, "]")},
      {null_name, "invalid type: null, expected a string" + at_end_of(null_name, "null")},
      {R"(["Ann"])",
       "invalid type: string \"Ann\", expected struct GlobalSearchPersonOption at line 1 column 6"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
  });
}

const std::string kAnswer =
    R"({"items":[],"by_type":{},"total":0,"terms":[],"query_time_ms":0,"interpreted":[],)"
    R"("relaxed":false,"semantic_available":false,"intent_available":false,)"
    R"("people_ambiguous":[]})";

const std::string kItem =
    R"({"id":"i1","kind":"file","title":"T","snippet":"S","signed":true,"has_file":false,)"
    R"("when_label":"today","when_days":0,"score":0.5,"rel":2,"deep_link":{"view":"files"},)"
    R"("meta":null})";

// An answer holding `item` as its only item.
std::string answer_with(const std::string& item) {
  return with(kAnswer, R"("items":[])", R"("items":[)" + item + "]");
}

TEST(GlobalSearchResponseRecord, EmptyAnswerAndFullForm) {
  const std::string minimal = R"({"items":[],"by_type":{},"total":0,"terms":[],"query_time_ms":0})";
  const std::string no_terms = with(minimal, R"("terms":[],)", "");
  const std::string full =
      R"({"items":[{"id":"i1","kind":"message","title":"T","snippet":"S","from_aid":"EA",)"
      R"("from_name":"Ann","from_handle":"@ann","channel_said":"EC","channel_name":"general",)"
      R"("signed":false,"has_file":true,"when_label":"3 days ago","when_days":-3,)"
      R"("score":1.25,"rel":4294967295,"deep_link":{"view":"chat","channel_said":"EC",)"
      R"("target_id":"m1"},"meta":{"a":[1,null]}}],"by_type":{"message":1,"zz":0},"total":7,)"
      R"("terms":["ann"],"query_time_ms":18446744073709551615,"interpreted":[)" +
      kChip +
      R"(],"relaxed":true,"semantic_available":true,"intent_available":true,)"
      R"("people_ambiguous":[{"text":"Ann","aid":"EA","name":"Ann A"}]})";
  const std::string six = R"([[],{},0,[],0,[],true])";
  const std::string eleven = R"([[],{},0,[],0,[],false,false,false,[],1])";
  const std::string four = R"([[],{},0,[]])";
  const std::string total_text = with(minimal, R"("total":0)", R"("total":"5")");
  const std::string negative_count = with(minimal, R"({})", R"({"file":-1})");
  const std::string twice = with(minimal, R"("total":0)", R"("total":0,"total":1)");
  expect_roads<GlobalSearchResponse>({
      {minimal, "ok " + kAnswer},
      {R"({"x":{"items":1},)" + minimal.substr(1), "ok " + kAnswer},
      {full, "ok " + full},
      {six, "ok " + with(kAnswer, R"("relaxed":false)", R"("relaxed":true)")},
      {eleven, "trailing characters" + at_end_of(eleven, ",1"),
       "invalid length 11, expected fewer elements in array"},
      {four,
       "invalid length 4, expected struct GlobalSearchResponse with 10 elements" + at_end(four)},
      {no_terms, "missing field `terms`" + at_end(no_terms)},
      {total_text, "invalid type: string \"5\", expected u32" + at_end_of(total_text, R"("5")")},
      {negative_count,
       "invalid value: integer `-1`, expected u32" + at_end_of(negative_count, "-1")},
      {twice, "duplicate field `total`" + at_end_of(twice, R"(0,"total")"),
       "ok " + with(kAnswer, R"("total":0)", R"("total":1)")},
      {with(minimal, R"("terms":[])", R"("terms":null)"),
       "invalid type: null, expected a sequence" +
           at_end_of(with(minimal, R"("terms":[])", R"("terms":null)"), "null")},
      {"null", "invalid type: null, expected struct GlobalSearchResponse at line 1 column 4"},
  });
}

TEST(GlobalSearchResponseRecord, OneBadItemFailsTheWholeAnswer) {
  const std::string item(kItem);
  const std::string kinds =
      "unknown variant `video`, expected one of `message`, `file`, `task`, `person`, `mail`, "
      "`calendar`, `note`, `channel`, `place`, `link`";
  struct Bad {
    std::string from, to, token, error;
  };
  const std::vector<Bad> bad = {
      {R"("file")", R"("video")", R"("video")", kinds},
      {R"("file")", R"({"file":1})", ":1", "invalid type: integer `1`, expected unit"},
      {R"("file")", R"({"file":null,"task":null})", "null",
       "expected value|invalid value: map, expected map with a single key"},
      {R"("file")", "{}", "{}",
       "expected value|invalid value: map, expected map with a single key"},
      {R"("rel":2)", R"("rel":2.0)", "2.0", "invalid type: floating point `2.0`, expected u32"},
      {R"("rel":2)", R"("rel":-1)", "-1", "invalid value: integer `-1`, expected u32"},
      {R"("when_days":0)", R"("when_days":1.5)", "1.5",
       "invalid type: floating point `1.5`, expected i64"},
      {R"("has_file":false)", R"("has_file":null)", "null",
       "invalid type: null, expected a boolean"},
      {R"("deep_link":{"view":"files"})", R"("deep_link":"files")", R"("files")",
       "invalid type: string \"files\", expected struct GlobalSearchDeepLink"},
  };
  std::vector<json_roads::Case> cases;
  for (const Bad& b : bad) {
    std::string answer = answer_with(item + "," + with(item, b.from, b.to));
    // The text road's error is found in the second item.
    std::string second_item = answer.substr(answer.find(item) + item.size());
    auto at = b.error.find('|');
    std::string text_error = at == std::string::npos ? b.error : b.error.substr(0, at);
    std::string value_error = at == std::string::npos ? "" : b.error.substr(at + 1);
    cases.push_back({answer,
                     text_error + " at line 1 column " +
                         std::to_string(answer.size() - second_item.size() +
                                        second_item.find(b.token) + b.token.size()),
                     value_error});
  }
  expect_roads<GlobalSearchResponse>(cases);
}

TEST(GlobalSearchResponseRecord, ItemsPassThroughAsSent) {
  const std::string item(kItem);
  const std::string absent_sender =
      with(item, R"("signed")", R"("from_aid":null,"from_name":"Ann","signed")");
  const std::string sixteen =
      R"(["i1","file","T","S",null,null,null,null,null,true,false,"today",0,0.5,2,["files"]])";
  const std::string fifteen =
      R"(["i1","file","T","S",null,null,null,null,null,true,false,"today",0,0.5,2])";
  expect_roads<GlobalSearchResponse>({
      {answer_with(item), "ok " + answer_with(item)},
      {answer_with(with(item, R"(,"meta":null)", "")), "ok " + answer_with(item)},
      {answer_with(with(item, R"("file")", R"({"file":null})")), "ok " + answer_with(item)},
      {answer_with(absent_sender),
       "ok " + answer_with(with(item, R"("signed")", R"("from_name":"Ann","signed")"))},
      {answer_with(with(item, "0.5", "3")), "ok " + answer_with(with(item, "0.5", "3.0"))},
      {answer_with(with(item, "0.5", "1e300")), "ok " + answer_with(with(item, "0.5", "null"))},
      {answer_with(with(item, R"("when_days":0)", R"("when_days":-3)")),
       "ok " + answer_with(with(item, R"("when_days":0)", R"("when_days":-3)"))},
      {answer_with(with(item, "null}", R"([{"b":true},"x"]})")),
       "ok " + answer_with(with(item, "null}", R"([{"b":true},"x"]})"))},
      {answer_with(sixteen), "ok " + answer_with(item)},
      {answer_with(fifteen),
       "invalid length 15, expected struct GlobalSearchResultItem with 17 elements" +
           at_end_of(answer_with(fifteen), "2]")},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
