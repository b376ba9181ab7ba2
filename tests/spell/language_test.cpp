// Language hint, language guess and the dictionary each language uses.
#include <gtest/gtest.h>

#include "spell/language.hpp"
#include "spell/unicode.hpp"

namespace {

using namespace tavrin::spell;

LanguageChoice choose(std::string_view text, std::optional<std::string_view> hint) {
  return choose_language(text, hint);
}

TEST(Language, NormalizesTags) {
  const std::pair<const char*, const char*> cases[] = {
      {"en-US", "en"},
      {"EN_gb", "en"},
      {"  en\t", "en"},
      {"zh-Hant-TW", "zh"},
      {"\u00A0pl\u2003", "pl"},
      {"_x", ""},
      {"", ""},
      {"Fr-ÇA", "fr"},
      {"DE", "de"},
  };
  for (auto [tag, want] : cases) EXPECT_EQ(normalize_language_tag(tag), want) << tag;
}

TEST(Language, HintOrGuess) {
  struct Case {
    const char* text;
    std::optional<std::string_view> hint;
    LanguageChoice want;
  };
  const Case cases[] = {
      {"Hello, how are you?", std::nullopt, {"en", true}},
      {"Dzień dobry, jak się masz?", std::nullopt, {"pl", true}},
      {"Très bien", std::nullopt, {"fr", true}},
      {"Ça va", std::nullopt, {"en", true}},  // one French letter is below the threshold
      {"", std::nullopt, {"en", true}},
      {"12345 ... !!!", std::nullopt, {"en", true}},
      // en and fr both score 6: the tie goes to English.
      {"the and les des", std::nullopt, {"en", true}},
      // Full lowercasing and the typographic apostrophe: "DON’T" is "don't".
      {"DON’T IT’S czy", std::nullopt, {"en", true}},
      {"Dzień dobry", "pl-PL", {"pl", false}},
      {"Hello there", " AUTO ", {"en", true}},
      {"Très bien", "", {"fr", true}},
      {"Très bien", " \t", {"fr", true}},
      {"Très bien", "auto", {"fr", true}},
      {"anything", "pt-BR", {"pt", false}},
      {"anything", "en_GB", {"en", false}},
      {"anything", "_x", {"", false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose(c.text, c.hint), c.want) << c.text << " / " << c.hint.value_or("(none)");
  }
}

TEST(Language, ScoresCountEveryStopWordAndSignalLetter) {
  struct Case {
    const char* text;
    LanguageScores want;
  };
  const Case cases[] = {
      {"Hello, how are you?", {12, std::nullopt, std::nullopt}},
      // jak, się, masz (9) and the letters ń and ę (6).
      {"Dzień dobry, jak się masz?", {std::nullopt, 15, std::nullopt}},
      // très and bien (6), the letter è (1).
      {"Très bien", {std::nullopt, std::nullopt, 7}},
      // Ç lowercases to a signal letter.
      {"Ça va", {std::nullopt, std::nullopt, 1}},
      // Every occurrence counts; capital Ł is a Polish letter.
      {"the the THE Łódź", {9, 9, std::nullopt}},
      // Digits and hyphens split words: "e-mail" is e and mail; "is2the" is is and the.
      {"e-mail is2the", {6, std::nullopt, std::nullopt}},
      // Decomposed accents count as the letters they make: ę, ę and ś twice
      // (12); très (3) and è (1). A mark that composes with nothing keeps
      // its word from matching "the".
      {"Ge\u0328s\u0301 pe\u0328dzi s\u0301rodkiem ulicy", {std::nullopt, 12, std::nullopt}},
      {"tre\u0300s", {std::nullopt, std::nullopt, 4}},
      {"the\u0332 the", {3, std::nullopt, std::nullopt}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(language_scores(c.text), c.want) << c.text;
}

TEST(Language, DictionaryCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"en", "en_US"}, {"en-GB", "en_US"}, {"pl", "pl_PL"}, {"fr", "fr_FR"},
      {"de", "de"},    {"pt", "pt"},       {"", ""},
  };
  for (auto [language, want] : cases) EXPECT_EQ(dictionary_code(language), want) << language;
}

}  // namespace
