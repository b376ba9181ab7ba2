// JSON text through every road that reads it: the value parser, the record
// reader from text, from a parsed value and from buffered content, and the
// command argument reader. The roads must agree (errors from text carry a
// position the others lack), records must read back as written, and no
// road may accept nesting past 128.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/args.hpp"
#include "base/json/content.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "check.hpp"

namespace {

using namespace tavrin;
using fuzz::check;

enum class Units { Metric, Imperial, UsCustomary, Other };

struct Inner {
  std::string name;
  std::optional<std::uint64_t> size;
};

// Every write policy, defaults, an alias, words with a catch-all, nested
// records, maps and free values.
struct Everything {
  std::string id;
  std::optional<std::string> note;
  std::uint32_t count = 0;
  std::int64_t delta = 0;
  double ratio = 0;
  bool pinned = false;
  std::optional<bool> muted;
  std::vector<std::string> tags;
  Units units = Units::Metric;
  std::optional<Inner> inner;
  std::map<std::string, std::string> labels;
  json::Value extra;
  std::vector<std::uint8_t> bytes;
  std::vector<std::optional<std::string>> holes;
};

struct Counted {
  std::uint64_t total = 0;
  std::string word;
};
// A record spread into its holder.
struct Holder {
  Counted counted;
  std::optional<std::string> oobi;
};

struct Shared {
  std::string said;
  std::optional<std::string> name;
};
struct Queued {
  std::string op_id;
};
struct Outcome {
  std::variant<std::monostate, Shared, Queued> value;
  [[maybe_unused]] friend bool operator==(const Outcome& a, const Outcome& b) {
    return a.value.index() == b.value.index();
  }
};

}  // namespace

template <>
inline constexpr auto tavrin::json::words_of<Units> =
    json::words<Units>({{Units::Metric, "metric"},
                        {Units::Imperial, "imperial"},
                        {Units::UsCustomary, "us_customary"},
                        {Units::Other, "other"}},
                       json::catch_all(Units::Other));

template <>
inline constexpr auto tavrin::json::record_of<Inner> =
    json::record("Inner", json::member("name", &Inner::name), json::member("size", &Inner::size));

template <>
inline constexpr auto tavrin::json::record_of<Everything> =
    json::record("Everything", json::member("id", &Everything::id),
                 json::member("note", &Everything::note, json::omit_if_absent),
                 json::member("count", &Everything::count, json::defaulted, json::omit_if_default),
                 json::member("delta", &Everything::delta, json::defaulted),
                 json::member("ratio", &Everything::ratio, json::defaulted),
                 json::member("pinned", &Everything::pinned, json::defaulted, json::omit_if_false,
                              json::alias("is_pinned")),
                 json::member("muted", &Everything::muted, json::omit_if_false),
                 json::member("tags", &Everything::tags, json::defaulted, json::omit_if_empty),
                 json::member("units", &Everything::units, json::defaulted, json::omit_if_default),
                 json::member("inner", &Everything::inner),
                 json::member("labels", &Everything::labels, json::defaulted),
                 json::member("extra", &Everything::extra, json::defaulted),
                 json::member("bytes", &Everything::bytes, json::defaulted),
                 json::member("holes", &Everything::holes, json::defaulted));

template <>
inline constexpr auto tavrin::json::record_of<Counted> =
    json::record("Counted", json::member("total", &Counted::total),
                 json::member("word", &Counted::word, json::defaulted));
template <>
inline constexpr auto tavrin::json::record_of<Holder> =
    json::record("Holder", json::flattened(&Holder::counted),
                 json::member("oobi", &Holder::oobi, json::omit_if_absent));

template <>
inline constexpr auto tavrin::json::record_of<Shared> =
    json::record(json::struct_variant("Outcome::Shared"), json::member("said", &Shared::said),
                 json::member("name", &Shared::name, json::omit_if_absent));
template <>
inline constexpr auto tavrin::json::record_of<Queued> =
    json::record("Queued", json::member("op_id", &Queued::op_id));
template <>
inline constexpr auto tavrin::json::tagged_of<Outcome> = json::tagged("Outcome", "op_status",
                                                                      &Outcome::value,
                                                                      {"none", "shared", "queued"});

namespace {

std::string without_position(const std::string& s) {
  auto at = s.rfind(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

// Where text meets a kind a word cannot be, the text road says only
// "expected value"; the value road names the kind it found. An object of
// several members where a word stands: the value road counts the members
// first, the text road reads the first one and fails on its value (or on the
// second member). Elements after an array-form record's last member: text
// finds characters where its end should be, a value counts the elements.
bool same_failure(const std::string& text_road, const std::string& value_road) {
  if (text_road == value_road) return true;
  if (text_road == "expected value" && value_road.starts_with("invalid type: ")) return true;
  if ((text_road == "trailing characters" || text_road == "trailing comma") &&
      value_road.starts_with("invalid length ") &&
      value_road.ends_with(", expected fewer elements in array"))
    return true;
  return value_road == "invalid value: map, expected map with a single key" &&
         (text_road == "expected value" ||
          (text_road.starts_with("invalid type: ") && text_road.ends_with(", expected unit")));
}

// Deepest bracket nesting outside strings; the text need not be valid.
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool has_repeated_key(const json::Content& c) {
  if (const auto* seq = c.if_seq()) {
    for (const auto& e : *seq)
      if (has_repeated_key(e)) return true;
  } else if (const auto* map = c.if_map()) {
    std::set<std::string_view> keys;
    for (const auto& [k, v] : *map)
      if (!keys.insert(k).second || has_repeated_key(v)) return true;
  }
  return false;
}

template <class T>
void check_roads(std::string_view text, const json::Decoded<json::Value>& value, bool repeated) {
  auto from_text = json::read_text<T>(text);
  if (from_text) {
    // Written and read again, a record is the same record.
    std::string written = json::write_text(*from_text);
    auto again = json::read_text<T>(written);
    check(again.has_value(), "a written record does not read back", written);
    check(json::write_text(*again) == written, "a record read back differs", written);
    auto as_value = json::parse(written);
    check(as_value.has_value(), "a written record is no JSON", written);
  }
  // Text that is no JSON value at all has nothing to compare with.
  if (!value) {
    check(!from_text, "the record reader took text the parser refused", text);
    return;
  }
  auto from_value = json::read_value<T>(*value);
  // A repeated key is refused in text (or its first value read) and keeps
  // its last value in a value.
  check(repeated || from_text.has_value() == from_value.has_value(),
        "text and value roads disagree",
        from_text ? json::write_text(*from_text) : from_text.error().text());
  if (from_text)
    check(json::write_text(*from_text) == json::write_text(*from_value),
          "text and value roads read different records", text);
  // A value's members come in key order, so its first error can differ from
  // the text's; read from the value's own text, the roads agree exactly.
  auto from_canonical = json::read_text<T>(json::write_text(*value));
  check(from_canonical.has_value() == from_value.has_value(), "canonical text and value disagree",
        text);
  if (from_value)
    check(json::write_text(*from_canonical) == json::write_text(*from_value),
          "canonical text and value read different records", text);
  else
    check(same_failure(without_position(from_canonical.error().text()), from_value.error().text()),
          "canonical text and value fail differently",
          from_canonical.error().text() + "\n" + from_value.error().text());
  // The command argument reader is the value road under a key.
  json::Value payload = json::Value::object({{"arg", *value}});
  tavrin::InvokePayload invoke = payload;
  tavrin::CommandArgs args("fuzz", invoke);
  auto arg = args.required<T>("arg");
  check(arg.has_value() == from_value.has_value(), "argument and value roads disagree", text);
  if (arg) check(json::write_text(*arg) == json::write_text(*from_value), "argument differs", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::parse(text);
  bool repeated = false;
  if (nesting(text) > 128) check(!value, "nesting past 128 was accepted", text);
  if (value) {
    std::string written = json::write_text(*value);
    auto again = json::parse(written);
    check(again.has_value(), "a written value does not parse", written);
    check(*again == *value, "a value read back differs", written);

    json::TextReader reader(text);
    json::Content content;
    check(reader.read_content(content) && reader.finish(), "the buffered road refused a value",
          text);
    repeated = has_repeated_key(content);
  }

  check_roads<Everything>(text, value, repeated);
  check_roads<Holder>(text, value, repeated);
  check_roads<Outcome>(text, value, repeated);
  check_roads<std::vector<Inner>>(text, value, repeated);
  check_roads<std::map<std::string, std::int32_t>>(text, value, repeated);
  return 0;
}
