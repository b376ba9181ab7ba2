// Record reading through both roads (JSON text and parsed value), with the
// exact decode error texts, and record writing in both forms.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "tests/support/json_roads.hpp"

namespace {

using namespace tavrin;

enum class Units { Metric, Imperial, UsCustomary };

struct Inner {
  std::string name;
  std::optional<std::uint64_t> size;
};

struct Sample {
  std::string id;
  std::optional<std::string> note;
  std::uint32_t count = 0;
  std::vector<std::string> tags;
  Units units = Units::Metric;
  double ratio = 0;
  std::optional<Inner> inner;
  std::map<std::string, std::string> labels;
  json::Value extra;
  std::int32_t delta = 0;
};

struct OnlyA {
  std::uint64_t a = 0;
};

struct CallMessage {
  std::string kind;
  std::string call_id;
  std::string note;
};

struct UsageCounters {
  std::uint64_t a = 0, b = 0, c = 7, d = 8, e = 0, f = 0, g = 0;
};

struct SharedFile {
  std::string said;
  std::optional<std::string> name;
};
struct QueuedOp {
  std::string op_id;
  std::optional<std::string> queued_at;
};
struct ShareFileResult {
  std::variant<SharedFile, QueuedOp> value;
};

// A tagged record whose shape nests records, lists, words, maps and values.
struct Entry {
  std::string said;
  std::optional<std::uint64_t> size;
};
struct Delivered {
  Entry entry;
  std::vector<Entry> more;
  Units units = Units::Metric;
  std::map<std::string, std::string> labels;
  json::Value extra;
  std::optional<ShareFileResult> inner;
};
struct Delivery {
  std::variant<Delivered, QueuedOp> value;
};

struct Flags {
  bool pinned = false;
  std::optional<std::string> alias;
  std::vector<std::string> features;
  std::optional<bool> muted;
};

// Keys that stand escaped in JSON text, or outside ASCII.
struct OddKeys {
  std::string quoted;
  std::uint64_t size = 0;
};

// Members left out at their defaults: a zero count, the first word, the
// first shape of a tagged record when it has no members.
struct Hours {
  std::uint32_t hours = 0;
  friend bool operator==(const Hours&, const Hours&) = default;
};
struct Keeping {
  std::variant<std::monostate, Hours> value;
  friend bool operator==(const Keeping&, const Keeping&) = default;
};
struct Trimmed {
  std::string id;
  std::uint64_t size = 0;
  Units units = Units::Metric;
  Keeping keeping;
  friend bool operator==(const Trimmed&, const Trimmed&) = default;
};

}  // namespace

template <>
inline constexpr auto tavrin::json::words_of<Units> =
    json::in_content(json::words<Units>({{Units::Metric, "metric"},
                                         {Units::Imperial, "imperial"},
                                         {Units::UsCustomary, "us_customary"}}),
                     json::ContentWords::UnitMap);

template <>
inline constexpr auto tavrin::json::record_of<Inner> =
    json::record("Inner", json::member("name", &Inner::name), json::member("size", &Inner::size));

template <>
inline constexpr auto tavrin::json::record_of<Sample> = json::record(
    "Sample", json::member("id", &Sample::id), json::member("note", &Sample::note),
    json::member("count", &Sample::count, json::defaulted),
    json::member("tags", &Sample::tags, json::defaulted),
    json::member("units", &Sample::units, json::defaulted),
    json::member("ratio", &Sample::ratio, json::defaulted), json::member("inner", &Sample::inner),
    json::member("labels", &Sample::labels, json::defaulted),
    json::member("extra", &Sample::extra, json::defaulted),
    json::member("delta", &Sample::delta, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<OnlyA> = json::record("OnlyA",
                                                                    json::member("a", &OnlyA::a));

template <>
inline constexpr auto tavrin::json::record_of<CallMessage> = json::record(
    "CallMessage", json::member("kind", &CallMessage::kind),
    json::member("call_id", &CallMessage::call_id), json::member("note", &CallMessage::note));

template <>
inline constexpr auto tavrin::json::record_of<UsageCounters> = json::record(
    "UsageCounters", json::member("a", &UsageCounters::a), json::member("b", &UsageCounters::b),
    json::member("c", &UsageCounters::c, json::defaulted),
    json::member("d", &UsageCounters::d, json::defaulted), json::member("e", &UsageCounters::e),
    json::member("f", &UsageCounters::f), json::member("g", &UsageCounters::g));

template <>
inline constexpr auto tavrin::json::record_of<SharedFile> = json::record(
    json::struct_variant("ShareFileResult::Shared"), json::member("said", &SharedFile::said),
    json::member("name", &SharedFile::name, json::omit_if_absent));
template <>
inline constexpr auto tavrin::json::record_of<QueuedOp> =
    json::record("QueuedOp", json::member("op_id", &QueuedOp::op_id),
                 json::member("queued_at", &QueuedOp::queued_at));
template <>
inline constexpr auto tavrin::json::tagged_of<ShareFileResult> =
    json::tagged("ShareFileResult", "op_status", &ShareFileResult::value, {"shared", "queued"});

template <>
inline constexpr auto tavrin::json::record_of<Entry> =
    json::record("Entry", json::member("said", &Entry::said), json::member("size", &Entry::size));
template <>
inline constexpr auto tavrin::json::record_of<Delivered> =
    json::record("Delivered", json::member("entry", &Delivered::entry),
                 json::member("more", &Delivered::more, json::defaulted),
                 json::member("units", &Delivered::units, json::defaulted),
                 json::member("labels", &Delivered::labels, json::defaulted),
                 json::member("extra", &Delivered::extra, json::defaulted),
                 json::member("inner", &Delivered::inner, json::omit_if_absent));
template <>
inline constexpr auto tavrin::json::tagged_of<Delivery> = json::tagged("Delivery", "kind",
                                                                       &Delivery::value,
                                                                       {"delivered", "queued"});

template <>
inline constexpr auto tavrin::json::record_of<Flags> = json::record(
    "Flags", json::member("pinned", &Flags::pinned, json::defaulted, json::omit_if_false),
    json::member("alias", &Flags::alias, json::omit_if_absent),
    json::member("features", &Flags::features, json::defaulted, json::omit_if_empty),
    json::member("muted", &Flags::muted, json::omit_if_false));

template <>
inline constexpr auto tavrin::json::record_of<OddKeys> = json::record(
    "OddKeys", json::member("say \"hi\"", &OddKeys::quoted), json::member("größe", &OddKeys::size));

template <>
inline constexpr auto tavrin::json::record_of<Hours> =
    json::record(json::struct_variant("Keeping::Lease"), json::member("hours", &Hours::hours));
template <>
inline constexpr auto tavrin::json::tagged_of<Keeping> = json::tagged("Keeping", "kind",
                                                                      &Keeping::value,
                                                                      {"none", "lease"});
template <>
inline constexpr auto tavrin::json::record_of<Trimmed> = json::record(
    "Trimmed", json::member("id", &Trimmed::id),
    json::member("size", &Trimmed::size, json::defaulted, json::omit_if_default),
    json::member("units", &Trimmed::units, json::defaulted, json::omit_if_default),
    json::member("keeping", &Trimmed::keeping, json::defaulted, json::omit_if_default));

namespace {

using json_roads::at_end;
using json_roads::Case;
using json_roads::via_text;
using json_roads::via_value;

template <class T>
void run_cases(const std::vector<Case>& cases) {
  json_roads::expect_roads<T>(cases);
}

constexpr const char* kDefaults =
    R"(,"note":null,"count":0,"tags":[],"units":"metric","ratio":0.0,"inner":null,"labels":{},"extra":null,"delta":0})";

std::string ok_sample(const std::string& head, const std::string& tail = kDefaults) {
  return "ok {" + head + tail;
}

TEST(JsonRecord, ObjectFormMembers) {
  const std::string metric_tail = kDefaults;
  run_cases<Sample>({
      {"{}", "missing field `id` at line 1 column 2"},
      {"\n  {\n }", "missing field `id` at line 3 column 2"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14",
       ("ok {\"id\":\"b\"" + metric_tail).c_str()},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"x","tags":null})", "invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"id":"x","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"id":"x","count":2.0})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 21"},
      {R"({"id":"x","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"id":"x","count":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 21"},
      {R"({"id":"x","count":true})",
       "invalid type: boolean `true`, expected u32 at line 1 column 22"},
      {R"({"id":"x","delta":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 29"},
      {R"({"id":"x","inner":{"name":"n","size":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 57"},
      {R"({"id":"x","inner":{"name":"n","size":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {R"({"id":"x","inner":"n"})",
       "invalid type: string \"n\", expected struct Inner at line 1 column 21"},
      {R"({"id":"x","labels":{"k":null}})",
       "invalid type: null, expected a string at line 1 column 28"},
      {R"({"id":"x","labels":[]})", "invalid type: sequence, expected a map at line 1 column 20"},
  });
}

TEST(JsonRecord, ObjectFormValuesThatRead) {
  run_cases<Sample>({
      {R"({"id":"x","note":null})", ok_sample(R"("id":"x")").c_str()},
      {R"({"id":"x","ratio":5,"delta":-3,"count":4294967295})",
       ok_sample(
           R"("id":"x")",
           R"(,"note":null,"count":4294967295,"tags":[],"units":"metric","ratio":5.0,"inner":null,"labels":{},"extra":null,"delta":-3})")
           .c_str()},
      // Unknown and case-differing keys are skipped whatever they hold.
      {R"({"Id":5,"zz":[[{"q":[1,{"r":null}]}],"s\"x"],"id":"x"})",
       ok_sample(R"("id":"x")").c_str()},
      {R"({"id":"x","labels":{"b":"2","a":"1","a":"3"},"extra":{"z":1,"a":[true]}})",
       ok_sample(
           R"("id":"x")",
           R"(,"note":null,"count":0,"tags":[],"units":"metric","ratio":0.0,"inner":null,"labels":{"a":"3","b":"2"},"extra":{"a":[true],"z":1},"delta":0})")
           .c_str()},
  });
}

// A member the record does not know is skipped, but its text must still be
// JSON: the record reader fails exactly where and how the plain parser does.
TEST(JsonRecord, SkippedMembersFailLikeTheParser) {
  const std::vector<std::string> broken = {
      R"({"id":"x","zz":1e400})",
      R"({"id":"x","zz":-1.5e309})",
      R"({"id":"x","zz":)" + std::string(320, '9') + "}",
      R"({"id":"x","zz":[1,]})",
      R"({"id":"x","zz":[[],]})",
      R"({"id":"x","zz":{"a":1,}})",
      R"({"id":"x","zz":{"a":{},}})",
      R"({"id":"x","zz":{"a":1,)",
      R"({"id":"x","zz":[1,)",
      R"({"id":"x","zz":[1,})",
      R"({"id":"x","zz":{"a":1,]})",
      R"({"id":"x","zz":{,}})",
      R"({"id":"x","zz":[,]})",
  };
  for (const std::string& doc : broken) {
    SCOPED_TRACE(doc);
    auto parsed = json::parse(doc);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(via_text<Sample>(doc), parsed.error().text());
  }
  // Long and tiny numbers that a reader can hold are skipped quietly.
  EXPECT_EQ(via_text<OnlyA>(R"({"zz":1e-400,"y":)" + std::string(299, '9') + R"(.5,"a":1})"),
            R"(ok {"a":1})");
}

TEST(JsonRecord, DuplicateKeysAcrossReaders) {
  EXPECT_EQ(via_text<OnlyA>(R"({"a":1,"a":2})"), "duplicate field `a` at line 1 column 10");
  EXPECT_EQ(via_value<OnlyA>(R"({"a":1,"a":2})"), "ok {\"a\":2}");
  auto as_map = json::read_text<std::map<std::string, std::uint64_t>>(R"({"a":1,"a":2})");
  ASSERT_TRUE(as_map);
  EXPECT_EQ(as_map->at("a"), 2u);
  EXPECT_EQ(json::to_text(*json::parse(R"({"a":1,"a":2})")), R"({"a":2})");
}

// Keys are first matched on their raw text against the member after the last
// one matched; whatever the text holds, the outcome is the full lookup's.
TEST(JsonRecord, KeysInAnyOrderAndSpelling) {
  const char* counters = R"(ok {"a":1,"b":2,"c":7,"d":8,"e":3,"f":4,"g":5})";
  run_cases<UsageCounters>({
      {R"({"a":1,"b":2,"e":3,"f":4,"g":5})", counters},
      {R"({"g":5,"f":4,"e":3,"b":2,"a":1})", counters},
      // Escaped text of a key, and keys that a member's key begins.
      {R"({"\u0061":1,"b":2,"e":3,"f":4,"g\u0000":0,"g":5})", counters},
      {R"({"a":1,"bb":0,"b":2,"e":3,"f":4,"g":5,"":0})", counters},
      // A repeat that the raw match meets (b after a) and one it does not.
      {R"({"b":2,"a":1,"b":2})", "duplicate field `b` at line 1 column 16", "missing field `e`"},
      {R"({"a":1,"b":2,"a":1})", "duplicate field `a` at line 1 column 16", "missing field `e`"},
      {R"({"a":1,"b)", "EOF while parsing a string at line 1 column 9",
       "unparsable: EOF while parsing a string at line 1 column 9"},
      {R"({"a":1,"b")", "EOF while parsing an object at line 1 column 10",
       "unparsable: EOF while parsing an object at line 1 column 10"},
  });
  const char* odd = R"(ok {"say \"hi\"":"x","größe":2})";
  run_cases<OddKeys>({
      {R"({"say \"hi\"":"x","größe":2})", odd},
      {R"({"gr\u00f6\u00dfe":2,"say \u0022hi\u0022":"x"})", odd},
      {R"({"say \"hi\"":"x","say \"hi\"":"y"})",
       R"(duplicate field `say "hi"` at line 1 column 30)", "missing field `größe`"},
  });
}

TEST(JsonRecord, EnumerationWords) {
  auto with_units = [](const char* u) { return std::string(R"({"id":"x","units":)") + u + "}"; };
  struct W {
    std::string units;
    const char* text_road;
    const char* value_road;
  };
  const std::string imperial = ok_sample(
      R"("id":"x")",
      R"(,"note":null,"count":0,"tags":[],"units":"imperial","ratio":0.0,"inner":null,"labels":{},"extra":null,"delta":0})");
  std::vector<W> cases = {
      {R"("imperial")", imperial.c_str(), imperial.c_str()},
      {R"({"imperial":null})", imperial.c_str(), imperial.c_str()},
      {R"({"metric":1})", "invalid type: integer `1`, expected unit at line 1 column 29",
       "invalid type: integer `1`, expected unit"},
      {R"({})", "expected value at line 1 column 20",
       "invalid value: map, expected map with a single key"},
      {R"({"metric":null,"imperial":null})", "expected value at line 1 column 32",
       "invalid value: map, expected map with a single key"},
      {"5", "expected value at line 1 column 19",
       "invalid type: integer `5`, expected string or map"},
      {R"("feet")",
       "unknown variant `feet`, expected one of `metric`, `imperial`, `us_customary` at line 1 "
       "column 24",
       "unknown variant `feet`, expected one of `metric`, `imperial`, `us_customary`"},
  };
  for (const W& c : cases) {
    SCOPED_TRACE(c.units);
    EXPECT_EQ(via_text<Sample>(with_units(c.units.c_str())), c.text_road);
    EXPECT_EQ(via_value<Sample>(with_units(c.units.c_str())), c.value_road);
  }
  // A word object that the text ends inside.
  EXPECT_EQ(via_text<Units>("{"), "EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(via_text<Units>("{ \n"), "EOF while parsing an object at line 2 column 0");
  EXPECT_EQ(via_text<Units>(R"({"metric":null)"),
            "EOF while parsing an object at line 1 column 14");
  EXPECT_EQ(via_text<Units>(R"({"metric":)"), "EOF while parsing a value at line 1 column 10");
  const std::string_view two[] = {"shared", "queued"};
  const std::string_view one[] = {"only"};
  EXPECT_EQ(json::unknown_variant("x", two, 2),
            "unknown variant `x`, expected `shared` or `queued`");
  EXPECT_EQ(json::unknown_variant("x", one, 1), "unknown variant `x`, expected `only`");
}

TEST(JsonRecord, ArrayForm) {
  run_cases<CallMessage>({
      {R"(["a","b","c"])", R"(ok {"kind":"a","call_id":"b","note":"c"})"},
      {R"(["a","b"])",
       "invalid length 2, expected struct CallMessage with 3 elements at line 1 column 9"},
      {R"(["a","b","c","d"])", "trailing characters at line 1 column 14",
       "invalid length 4, expected fewer elements in array"},
      {R"(["a","b","c",])", "trailing comma at line 1 column 14",
       "unparsable: trailing comma at line 1 column 14"},
      {R"("x")", "invalid type: string \"x\", expected struct CallMessage at line 1 column 3"},
      {"7", "invalid type: integer `7`, expected struct CallMessage at line 1 column 1"},
  });
  // Defaulted members are filled in; the first member without one decides the count.
  run_cases<UsageCounters>({
      {"[1,2]",
       "invalid length 4, expected struct UsageCounters with 7 elements at line 1 column 5"},
      {"[1,2,3,4,5,6,7]", R"(ok {"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7})"},
  });
  // An empty answer body is read as null.
  EXPECT_EQ(json::read_value<CallMessage>(json::Value()).error().text(),
            "invalid type: null, expected struct CallMessage");
}

TEST(JsonRecord, TaggedRecords) {
  run_cases<ShareFileResult>({
      {R"({"said":"E1","op_status":"shared"})", R"(ok {"op_status":"shared","said":"E1"})"},
      {R"({"op_status":"queued","op_id":"q"})",
       R"(ok {"op_status":"queued","op_id":"q","queued_at":null})"},
      {R"({"said":"E1"})", "missing field `op_status` at line 1 column 13"},
      {R"({"op_status":"done"})",
       "unknown variant `done`, expected `shared` or `queued` at line 1 column 19"},
      {R"({"op_status":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 14"},
      {R"({"op_status":"shared","op_status":"shared"})",
       "duplicate field `op_status` at line 1 column 33", "missing field `said`"},
      {R"({"op_status":"shared"})", "missing field `said` at line 1 column 22"},
      {R"({"op_status":"queued","op_id":5})",
       "invalid type: integer `5`, expected a string at line 1 column 32"},
      {R"("x")",
       "invalid type: string \"x\", expected internally tagged enum ShareFileResult at line 1 "
       "column 3"},
      {R"(["queued","q","t"])", R"(ok {"op_status":"queued","op_id":"q","queued_at":"t"})"},
      // A record carried as the payload keeps its own name; a struct variant
      // is named after its tagged record.
      {R"(["queued"])",
       "invalid length 0, expected struct QueuedOp with 2 elements at line 1 column 10"},
      {R"(["shared","E1"])",
       "invalid length 1, expected struct variant ShareFileResult::Shared with 2 elements at line "
       "1 column 15"},
      {R"(["queued","q","t","x"])",
       "invalid length 3, expected 2 elements in sequence at line 1 column 22"},
  });
}

// Members after the tag are buffered with their text order and repeated keys,
// so what a tagged shape nests is read by the text rules when the answer came
// as text; arrays and words inside follow the buffered rules on both roads.
TEST(JsonRecord, TaggedShapesReadBufferedMembers) {
  const std::string head = R"({"kind":"delivered","entry":{"said":"a"}})";
  const std::string tail = R"(,"more":[],"units":"metric","labels":{},"extra":null})";
  auto ok = [&](const std::string& entry) {
    return R"(ok {"kind":"delivered","entry":)" + entry + tail;
  };
  auto doc = [&](const std::string& more) { return head.substr(0, head.size() - 1) + more + "}"; };
  const std::string dup_said = R"({"kind":"delivered","entry":{"said":"a","said":"b"}})";
  const std::string text_order = R"({"kind":"delivered","entry":{"size":"x","said":5}})";
  const std::string long_entry = R"({"kind":"delivered","entry":["a",1,2]})";
  const std::string short_entry = R"({"kind":"delivered","entry":["a"]})";
  const std::string dup_in_list = doc(R"(,"more":[{"said":"b","size":1,"said":"c"}])");
  const std::string repeats = doc(R"(,"labels":{"k":"1","k":"2"},"extra":{"z":[1],"z":2})");
  const std::string no_key = doc(R"(,"units":{})");
  const std::string empty_value = doc(R"(,"units":{"imperial":{}})");
  const std::string word_value = doc(R"(,"units":{"imperial":1})");
  const std::string dup_tag =
      doc(R"(,"inner":{"op_status":"queued","op_status":"queued","op_id":"q"})");
  const std::string no_tag = doc(R"(,"inner":{"said":"E"})");
  json_roads::expect_roads<Delivery>({
      {dup_said, "duplicate field `said`" + at_end(dup_said), ok(R"({"said":"b","size":null})")},
      {text_order, "invalid type: string \"x\", expected u64" + at_end(text_order),
       "invalid type: integer `5`, expected a string"},
      {long_entry, "invalid length 3, expected 2 elements in sequence" + at_end(long_entry)},
      {short_entry,
       "invalid length 1, expected struct Entry with 2 elements" + at_end(short_entry)},
      {dup_in_list, "duplicate field `said`" + at_end(dup_in_list),
       R"(ok {"kind":"delivered","entry":{"said":"a","size":null},"more":[{"said":"c","size":1}],"units":"metric","labels":{},"extra":null})"},
      {repeats,
       R"(ok {"kind":"delivered","entry":{"said":"a","size":null},"more":[],"units":"metric","labels":{"k":"2"},"extra":{"z":2}})"},
      {no_key, "invalid value: map, expected map with a single key" + at_end(no_key)},
      {empty_value,
       R"(ok {"kind":"delivered","entry":{"said":"a","size":null},"more":[],"units":"imperial","labels":{},"extra":null})"},
      {word_value, "invalid type: integer `1`, expected unit" + at_end(word_value)},
      {dup_tag, "duplicate field `op_status`" + at_end(dup_tag),
       R"(ok {"kind":"delivered","entry":{"said":"a","size":null},"more":[],"units":"metric","labels":{},"extra":null,"inner":{"op_status":"queued","op_id":"q","queued_at":null}})"},
      {no_tag, "missing field `op_status`" + at_end(no_tag)},
  });
  EXPECT_EQ(via_text<Delivery>(head), ok(R"({"said":"a","size":null})"));
  EXPECT_EQ(json_roads::via_buffered<Entry>(R"({"said":"a","said":"b"})"),
            "duplicate field `said`");
  EXPECT_EQ(json_roads::via_buffered<Entry>(R"(["a",null,3])"),
            "invalid length 3, expected 2 elements in sequence");
}

// The array form checks its tag as soon as it is read, like the object form.
TEST(JsonRecord, TaggedArrayFormChecksTheTagFirst) {
  run_cases<Delivery>({
      {R"(["done","q",})",
       "unknown variant `done`, expected `delivered` or `queued` at line 1 column 7",
       "unparsable: expected value at line 1 column 13"},
      {R"([7,"q"])", "invalid type: integer `7`, expected variant identifier at line 1 column 2"},
      {R"([{},"q"])", "invalid type: map, expected variant identifier at line 1 column 2"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {R"(["queued","q","t"])", R"(ok {"kind":"queued","op_id":"q","queued_at":"t"})"},
      {R"(["queued","q" "t"])", "expected `,` or `]` at line 1 column 15",
       "unparsable: expected `,` or `]` at line 1 column 15"},
  });
}

// The buffered members share the nesting budget with the tagged record.
TEST(JsonRecord, TaggedMembersCountTowardsTheNestingLimit) {
  auto nested = [](int depth) {
    return R"({"kind":"delivered","entry":{"said":"a"},"extra":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(json::read_text<Delivery>(nested(126)));
  EXPECT_EQ(json::read_text<Delivery>(nested(127)).error().message, "recursion limit exceeded");
}

TEST(JsonRecord, WritePoliciesAndBothForms) {
  Flags empty;
  EXPECT_EQ(json::write_text(empty), "{}");
  Flags full{true, "al", {"x"}, true};
  EXPECT_EQ(json::write_text(full),
            R"({"pinned":true,"alias":"al","features":["x"],"muted":true})");

  // Text keeps declaration order; the value form sorts keys. Same members, same nulls.
  CallMessage m{"ring", "c1", "n"};
  EXPECT_EQ(json::write_text(m), R"({"kind":"ring","call_id":"c1","note":"n"})");
  EXPECT_EQ(json::to_text(json::to_value(m)), R"({"call_id":"c1","kind":"ring","note":"n"})");
  QueuedOp q{"q1", std::nullopt};
  EXPECT_EQ(json::to_text(json::to_value(q)), R"({"op_id":"q1","queued_at":null})");

  ShareFileResult r{SharedFile{"E", "f"}};
  EXPECT_EQ(json::to_text(json::to_value(r)), R"({"name":"f","op_status":"shared","said":"E"})");
}

TEST(JsonRecord, OmitIfDefaultLeavesOutWhatReadsBackTheSame) {
  run_cases<Trimmed>({
      {R"({"id":"t"})", R"(ok {"id":"t"})"},
      {R"({"id":"t","size":0,"units":"metric","keeping":{"kind":"none"}})", R"(ok {"id":"t"})"},
      {R"({"id":"t","size":5,"units":"imperial","keeping":{"kind":"lease","hours":0}})",
       R"(ok {"id":"t","size":5,"units":"imperial","keeping":{"kind":"lease","hours":0}})"},
      {R"(["t",0,"us_customary"])", R"(ok {"id":"t","units":"us_customary"})"},
  });
  Trimmed bare;
  bare.id = "t";
  Trimmed full{"t", 1, Units::Imperial, {Hours{2}}};
  EXPECT_EQ(json::to_text(json::to_value(bare)), R"({"id":"t"})");
  EXPECT_EQ(json::to_text(json::to_value(full)),
            R"({"id":"t","keeping":{"hours":2,"kind":"lease"},"size":1,"units":"imperial"})");
  EXPECT_EQ(json::read_text<Trimmed>(json::write_text(full)), full);
  EXPECT_EQ(json::read_value<Trimmed>(json::to_value(bare)), bare);
}

TEST(JsonRecord, DeepUnknownMemberIsSkippedWithoutRecursion) {
  const int depth = 200000;
  std::string deep =
      R"({"id":"x","deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto r = json::read_text<Sample>(deep);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, "x");
  std::string broken = R"({"id":"x","deep":)" + std::string(depth, '[') + "}";
  EXPECT_EQ(json::read_text<Sample>(broken).error().message, "expected value");
}

}  // namespace
