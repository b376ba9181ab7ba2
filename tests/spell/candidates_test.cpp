// Words picked out for the dictionary, their character spans, and UTF-16
// positions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spell/candidates.hpp"
#include "spell/unicode.hpp"

namespace {

using namespace tavrin::spell;

// "word start end" per candidate, joined by "; ", with the UTF-16 span
// after a slash when it differs.
std::string candidates(std::string_view text) {
  std::string out;
  for (const SpellingCandidate& c : spelling_candidates(text)) {
    if (!out.empty()) out += "; ";
    out += std::string(c.word) + " " + std::to_string(c.start) + " " + std::to_string(c.end);
    if (c.utf16_start != c.start || c.utf16_end != c.end) {
      out += "/" + std::to_string(c.utf16_start) + " " + std::to_string(c.utf16_end);
    }
  }
  return out;
}

TEST(SpellingCandidates, WordsAndSpans) {
  const std::pair<const char*, const char*> cases[] = {
      {"Hello, world!", "Hello 0 5; world 7 12"},
      {"\u2018quoted\u2019", "quoted 1 7"},
      {"'tis", "tis 1 4"},
      {"don't don\u2019t", "don't 0 5; don\u2019t 6 11"},
      {"'' \u2019 x''", "x 5 6"},
      {"e-mail co-operate", "e 0 1; mail 2 6; co 7 9; operate 10 17"},
      {"WWW.Example.COM", "WWW 0 3; Example 4 11; COM 12 15"},
      {"\U0001F600 test", "test 2 6/3 7"},
      {"\U0001F600\U0001F600 \u2019x\U0001F600y\u2019\u2019 z",
       "x 4 5/6 7; y 6 7/9 10; z 10 11/13 14"},
      {"a\u00A0b\u2003c\nd\te", "a 0 1; b 2 3; c 4 5; d 6 7; e 8 9"},
      {"żółć Ωmega", "żółć 0 4; Ωmega 5 10"},
      // Decomposed accents stay inside their words, spans counting each mark.
      {"Cafe\u0301 re\u0301sume\u0301 nai\u0308ve",
       "Cafe\u0301 0 5; re\u0301sume\u0301 6 14; nai\u0308ve 15 21"},
      {"z\u0307o\u0301\u0142w ge\u0328s\u0301", "z\u0307o\u0301\u0142w 0 6; ge\u0328s\u0301 7 12"},
      // A mark above U+FFFF takes two units; one with no letter before it
      // separates, and one on a trimmed apostrophe goes with it.
      {"a\U0001D165b \u0301x e-\u0301mail '\u0301y\u2019\u0301",
       "a\U0001D165b 0 3/0 4; x 5 6/6 7; e 7 8/8 9; mail 10 14/11 15; y 17 18/18 19"},
      // Soft hyphens, joiners and U+FEFF inside a word are in it; at its
      // ends they are not.
      {"in\u00adcred\u00adible \u2060x\u200dy\u200c\u00ad z\ufeff'\u00ad\U0001F600 \u00ad\u2060",
       "in\u00adcred\u00adible 0 12; x\u200dy 14 17; z 20 21"},
      {"", ""},
      {" \n\t ", ""},
  };
  for (auto [text, want] : cases) EXPECT_EQ(candidates(text), want) << text;
}

TEST(SpellingCandidates, SkipsAddressesIdentifiersPathsAndNumbers) {
  const char* skipped[] = {
      "https://example.com/page",
      "someone@example.org",
      "www.example.com",
      "snake_case",
      "a/b",
      "C:\\dir",
      "std::vec",
      "abc123",
      "(see:https://x)",
      "v2",
  };
  for (const char* token : skipped) {
    std::string text = std::string("ok ") + token + " fine";
    std::vector<std::string_view> words;
    for (const auto& c : spelling_candidates(text)) words.push_back(c.word);
    EXPECT_EQ(words, (std::vector<std::string_view>{"ok", "fine"})) << token;
  }
}

TEST(PositionTable, CountsUtf16Units) {
  // a, U+1F600 (two units), é, U+10000 (two units), b
  PositionTable table("a\U0001F600\u00E9\U00010000b");
  const std::pair<std::size_t, std::uint32_t> cases[] = {
      {0, 0}, {1, 1}, {2, 3}, {3, 4}, {4, 6}, {5, 7}, {6, 0}, {100, 0},
  };
  for (auto [index, want] : cases) EXPECT_EQ(table.utf16(index), want) << index;
}

TEST(Utf8, DecodesAndValidates) {
  // A stray continuation byte and a truncated sequence each read as one U+FFFD.
  DecodedText d = decode_utf8("a\x80\xC3\xA9\xE2\x82");
  EXPECT_EQ(d.chars, U"a\uFFFD\u00E9\uFFFD\uFFFD");
  EXPECT_EQ(d.offsets, (std::vector<std::uint32_t>{0, 1, 2, 4, 5, 6}));
  EXPECT_TRUE(is_valid_utf8("żółć \U0001F600"));
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
