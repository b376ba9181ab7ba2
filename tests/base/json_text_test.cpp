// The JSON reader's syntax errors and number kinds, and the writer's forms.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/record.hpp"

namespace {

using namespace tavrin;

std::string parse_outcome(std::string_view text) {
  auto v = json::parse(text);
  return v ? "ok " + json::to_text(*v) : v.error().text();
}

TEST(JsonText, SyntaxErrorsWithPositions) {
  struct C {
    std::string input;
    const char* outcome;
  };
  const std::vector<C> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u00g1")", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"[\n1,\n2 3]", "expected `,` or `]` at line 3 column 3"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_outcome(c.input), c.outcome);
  }
}

// Strings are scanned many bytes at a time: every outcome and position must
// be the same wherever the string's special bytes fall against that width,
// and where the text ends inside it.
TEST(JsonText, StringsOfEveryLengthAroundTheScanWidth) {
  const std::string control =
      "control character (\\u0000-\\u001F) found while parsing a string at line 1 column ";
  for (std::size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    const std::string a(n, 'a');
    const std::string q = "\"";
    const std::string col = std::to_string(n + 2);
    for (const std::string& pad : {std::string(), std::string(24, ' ')}) {
      EXPECT_EQ(parse_outcome(q + a + q + pad), "ok \"" + a + "\"");
      EXPECT_EQ(parse_outcome(q + a + "\xc3\xa9\xf0\x9f\x99\x82" + a + q + pad),
                "ok \"" + a + "é🙂" + a + "\"");
      EXPECT_EQ(parse_outcome(q + a + "\\n\\u00e9" + a + q + pad), "ok \"" + a + "\\né" + a + "\"");
      EXPECT_EQ(parse_outcome(q + a + "\x01" + a + q + pad), control + col);
      // An invalid byte is reported after the closing quote, unless a
      // control character comes first.
      EXPECT_EQ(parse_outcome(q + a + "\xff" + a + q + pad),
                "invalid unicode code point at line 1 column " + std::to_string(2 * n + 3));
      EXPECT_EQ(parse_outcome(q + a + "\xe6\x97" + a + q + pad),
                "invalid unicode code point at line 1 column " + std::to_string(2 * n + 4));
      EXPECT_EQ(parse_outcome(q + "\xff" + a + "\x1f" + q + pad), control + std::to_string(n + 3));
    }
    EXPECT_EQ(parse_outcome(q + a),
              "EOF while parsing a string at line 1 column " + std::to_string(n + 1));
    EXPECT_EQ(parse_outcome(q + a + "\xe6\x97"),
              "EOF while parsing a string at line 1 column " + std::to_string(n + 3));
    EXPECT_EQ(parse_outcome(q + a + "\\"),
              "EOF while parsing a string at line 1 column " + std::to_string(n + 2));
  }
}

TEST(JsonText, NestingLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_outcome(deep), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonText, ValuesAndNumberKinds) {
  struct C {
    const char* input;
    const char* written;
    json::Kind kind;
  };
  const std::vector<C> cases = {
      {"0", "0", json::Kind::U64},
      {"-0", "0", json::Kind::U64},
      {"18446744073709551615", "18446744073709551615", json::Kind::U64},
      {"18446744073709551616", "1.8446744073709552e19", json::Kind::F64},
      {"-9223372036854775808", "-9223372036854775808", json::Kind::I64},
      {"-9223372036854775809", "-9.223372036854776e18", json::Kind::F64},
      {"1.0", "1.0", json::Kind::F64},
      {"1e2", "100.0", json::Kind::F64},
      {"1e-400", "0.0", json::Kind::F64},
      {R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", "\"a\\\"\\\\/\\b\\f\\n\\r\\té😀\"",
       json::Kind::String},
      {R"( {"b":[1,{"d":null}],"a":true} )", R"({"a":true,"b":[1,{"d":null}]})",
       json::Kind::Object},
      // A repeated key keeps its last value.
      {R"({"b":1,"a":2,"b":3,"a":4,"c":5})", R"({"a":4,"b":3,"c":5})", json::Kind::Object},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = json::parse(c.input);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->kind(), c.kind);
    EXPECT_EQ(json::to_text(*v), c.written);
  }
}

TEST(JsonText, FloatWriting) {
  struct C {
    double value;
    const char* text;
  };
  const std::vector<C> cases = {
      {100, "100.0"},
      {0.25, "0.25"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const C& c : cases) {
    json::Writer w;
    w.f64(c.value);
    EXPECT_EQ(w.take(), c.text) << c.value;
  }
  json::Writer w;
  w.f32(0.1f);
  EXPECT_EQ(w.take(), "0.1");
  EXPECT_EQ(json::found_float_text(2.0), "floating point `2.0`");
}

TEST(JsonText, StringEscapes) {
  json::Writer w;
  w.string("q\"\x01/é\\\n\t\x1f\x7f");
  EXPECT_EQ(w.take(), "\"q\\\"\\u0001/é\\\\\\n\\t\\u001f\x7f\"");
  EXPECT_EQ(json::found_string_text("a\"b\n"), R"(string "a\"b\n")");
}

// Found-string texts show invisible characters as escapes: C0, DEL and the
// C1 controls; printable text, the no-break space included, stays as it is.
// The size of a value's text, told without writing it, is that of its text.
TEST(JsonText, TextSizeIsTheSizeOfTheText) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += char(c);
  const std::vector<json::Value> cases = {
      json::Value(),
      json::Value(true),
      json::Value(-12),
      json::Value(std::uint64_t(18446744073709551615u)),
      json::Value(0.1),
      json::Value(""),
      json::Value(controls + "\"\\ plain \u00e9\u2028"),
      json::Value(json::Array{}),
      json::Value(json::Array{json::Value(1), json::Value("a\nb"), json::Value(json::Array{})}),
      json::Value::object({}),
      json::Value::object({{"name", "a.ics"},
                           {"text", controls},
                           {"k\u0001y", json::Value::object({{"n", 1}, {"m", json::Value()}})}}),
  };
  for (const json::Value& v : cases)
    EXPECT_EQ(json::text_size(v), json::to_text(v).size()) << json::to_text(v);
}

// A calendar file's text, lines of escapes and all: its JSON is written
// into one buffer of about its size, not into a doubled one after a
// half-sized one.
TEST(JsonText, ALargeStringIsWrittenIntoRoomMadeOnce) {
  std::string text;
  while (text.size() < (std::size_t{3} << 20)) text += "DESCRIPTION:a \"quoted\" line\\,\r\n";
  const json::Value payload = json::Value::object({{"name", "big.ics"}, {"text", text}});
  const std::string written = json::to_text(payload);
  EXPECT_EQ(written.size(), json::text_size(payload));
  EXPECT_LE(written.capacity(), written.size() + (std::size_t{64} << 10));
  EXPECT_EQ(json::parse(written)->find("text")->if_string()->size(), text.size());
}

TEST(JsonText, FoundStringTextEscapesControls) {
  struct C {
    std::string text;
    const char* found;
  };
  const std::vector<C> cases = {
      {"a\x01\x7f", R"(string "a\u{1}\u{7f}")"},
      {std::string("\0\t\r", 3), R"(string "\0\t\r")"},
      {"\xc2\x80|\xc2\x85|\xc2\x9f", R"(string "\u{80}|\u{85}|\u{9f}")"},
      {"\xc2\xa0\xc3\xa9\xe2\x82\xac", "string \"\xc2\xa0\xc3\xa9\xe2\x82\xac\""},
  };
  for (const C& c : cases) EXPECT_EQ(json::found_string_text(c.text), c.found) << c.found;
  auto v = json::read_text<std::uint32_t>(R"("x\u0085")");
  EXPECT_EQ(v.error().text(), R"(invalid type: string "x\u{85}", expected u32 at line 1 column 9)");
}

TEST(JsonText, PrettyForm) {
  auto v = json::parse(R"({"b":[1,2],"a":"x","c":[],"d":{},"e":{"f":null}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_pretty_text(*v),
            "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": [],\n  \"d\": {},\n"
            "  \"e\": {\n    \"f\": null\n  }\n}");
}

// Small and large objects take different sorting roads; both keep key
// order and the last of repeated keys.
TEST(JsonText, ObjectsOfAnySizeSortTheirKeysAndKeepTheLastRepeat) {
  for (int members : {3, 16, 17, 40}) {
    std::string text = "{", expected = "{";
    for (int i = members - 1; i >= 0; --i) text += fmt::format("\"k{:02}\":{},", i, i);
    text += fmt::format("\"k{:02}\":\"last\",\"k00\":\"again\"}}", members / 2);
    for (int i = 0; i < members; ++i) {
      const std::string v = i == 0             ? "\"again\""
                            : i == members / 2 ? "\"last\""
                                               : std::to_string(i);
      expected += fmt::format("{}\"k{:02}\":{}", i == 0 ? "" : ",", i, v);
    }
    expected += "}";
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(json::to_text(*v), expected) << members;
  }
}

TEST(JsonValue, BuildersAndLookups) {
  json::Value v = json::Value::object(
      {{"z", 1}, {"a", json::Value::array({true, nullptr, "s"})}, {"m~/n", -5}, {"z", 2}});
  EXPECT_EQ(json::to_text(v), R"({"a":[true,null,"s"],"m~/n":-5,"z":2})");
  ASSERT_NE(v.pointer("/a/2"), nullptr);
  EXPECT_EQ(*v.pointer("/a/2"), json::Value("s"));
  EXPECT_EQ(*v.pointer("/m~0~1n"), json::Value(-5));
  EXPECT_EQ(v.pointer(""), &v);
  EXPECT_EQ(v.pointer("/a/01"), nullptr);
  EXPECT_EQ(v.pointer("/a/3"), nullptr);
  EXPECT_EQ(v.pointer("a"), nullptr);

  json::Object o;
  o.insert("b", 1);
  o.insert("a", 2);
  o.insert("b", 3);  // replaces
  EXPECT_EQ(json::to_text(json::Value(o)), R"({"a":2,"b":3})");
  // Keys order by unsigned bytes: "é" (0xC3..) after "z".
  o.insert("\xc3\xa9", 0);
  o.insert("z", 0);
  EXPECT_EQ(json::to_text(json::Value(o)), "{\"a\":2,\"b\":3,\"z\":0,\"\xc3\xa9\":0}");
}

}  // namespace
