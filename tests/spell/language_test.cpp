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

// A text in a language none of the dictionaries holds shows itself by that
// language's own words and letters, or by its script, and the guess names
// it; names, typos and a stray word of another language do not move a text
// away from English, French or Polish.
TEST(Language, LanguagesWithoutADictionaryAreNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"Das ist nicht gut, und wir haben keine Zeit.", "de"},
      {"\u00BFD\u00F3nde est\u00E1 la estaci\u00F3n de tren?", "es"},
      {"\u00A1Qu\u00E9 bueno!", "es"},
      {"Non \u00E8 vero, perch\u00E9 non sono stato io.", "it"},
      {"Dit is niet goed, maar het kan beter.", "nl"},
      {"N\u00E3o sei onde est\u00E1 o livro.", "pt"},
      {"\u041F\u0440\u0438\u0432\u0435\u0442, \u043A\u0430\u043A \u0434\u0435\u043B\u0430?", "ru"},
      // Letters only Ukrainian writes with the Cyrillic script.
      {"\u041F\u0440\u0438\u0432\u0456\u0442, \u044F\u043A \u0441\u043F\u0440\u0430\u0432\u0438? "
       "\u0414\u044F\u043A\u0443\u044E.",
       "uk"},
      {"\u0393\u03B5\u03B9\u03B1 \u03C3\u03BF\u03C5, \u03C4\u03B9 "
       "\u03BA\u03AC\u03BD\u03B5\u03B9\u03C2;",
       "el"},
      // Han characters among kana are Japanese, alone Chinese.
      {"\u4ECA\u65E5\u306F\u96E8\u3067\u3059\u306D\u3002", "ja"},
      {"\u4ECA\u5929\u4E0B\u96E8\uFF0C\u660E\u5929\u4F1A\u6674\u5929\u3002", "zh"},
      {"\uC548\uB155\uD558\uC138\uC694, \uC624\uB298 \uD68C\uC758\uB294 \uC138 \uC2DC\uC5D0.",
       "ko"},
      {"\u0645\u0631\u062D\u0628\u0627\u060C \u0643\u064A\u0641 \u062D\u0627\u0644\u0643\u061F",
       "ar"},
      {"\u05E9\u05DC\u05D5\u05DD, \u05DE\u05D4 \u05E9\u05DC\u05D5\u05DE\u05DA?", "he"},
      // A Latin brand name in Russian text, a Russian word in English.
      {"\u042F \u0438\u0441\u043F\u043E\u043B\u044C\u0437\u0443\u044E Kubernetes "
       "\u043A\u0430\u0436\u0434\u044B\u0439 \u0434\u0435\u043D\u044C",
       "ru"},
      {"We ordered the \u0431\u043E\u0440\u0449 again", "en"},
      // One German word among English ones, and letters carried by names.
      {"Ping Anna und Lars about the deploy", "en"},
      {"Danke, J\u00FCrgen", "en"},
      {"Hello J\u00FCrgen, the M\u00FCller report is ready", "en"},
      {"Teh meeting is tomorow at noon, pleese confrim by Friday thanks", "en"},
      {"Siobhan, Oluwaseun, Xiomara, Ngozi, Tadeusz: tenative", "en"},
      // Words English text holds as well count for nobody else: die, was,
      // also, hat, man, will.
      {"the dog will die, also the man was here with a hat", "en"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(guess_language(text), want) << text;
}

TEST(Language, ScoresCountEveryStopWordAndSignalLetter) {
  struct Case {
    const char* text;
    LanguageScores want;
  };
  const Case cases[] = {
      {"Hello, how are you?", {.en = 12}},
      // jak, się, masz (9) and the letters ń and ę (6).
      {"Dzień dobry, jak się masz?", {.pl = 15}},
      // très and bien (6), the letter è (1).
      {"Très bien", {.fr = 7}},
      // Ç lowercases to a signal letter.
      {"Ça va", {.fr = 1}},
      // Every occurrence counts; capital Ł is a Polish letter.
      {"the the THE Łódź", {.en = 9, .pl = 9}},
      // Digits and hyphens split words: "e-mail" is e and mail; "is2the" is is and the.
      {"e-mail is2the", {.en = 6}},
      // Decomposed accents count as the letters they make: ę, ę and ś twice
      // (12); très (3) and è (1). A mark that composes with nothing keeps
      // its word from matching "the".
      {"Ge\u0328s\u0301 pe\u0328dzi s\u0301rodkiem ulicy", {.pl = 12}},
      {"tre\u0300s", {.fr = 4}},
      {"the\u0332 the", {.en = 3}},
      // für (3) and its ü (1), also French (1); the letters of a word that
      // starts in upper case, a name or a German noun, count for nobody
      // but French.
      {"Müller für Grüße", {.fr = 3, .de = 4}},
      // ¿ (3), qué (3); é is French.
      {"¿Qué?", {.fr = 1, .es = 6}},
      // An invisible character keeps a word whole: "und", "the".
      {"u\u200Dnd t\u00ADhe", {.en = 3, .de = 3}},
      {"Привет", {.other_script = "ru"}},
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
