// The whole check of a text: language, dictionary on demand, spelling
// diagnostics with suggestions, and grammar findings merged by position.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "spell/check.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::spell;

std::shared_ptr<SpellCheckers> english_state(GrammarOptions grammar = {}) {
  auto state = build_en_us_dictionary(std::move(grammar));
  EXPECT_TRUE(state);
  return *state;
}

// "kind start end message [suggestions]" per diagnostic, joined by "; ".
std::string diagnostics(const CheckTextResult& result, bool with_suggestions = true) {
  std::string out;
  for (const TextDiagnostic& d : result.diagnostics) {
    if (!out.empty()) out += "; ";
    out += d.kind == DiagnosticKind::Spelling ? "spelling " : "grammar ";
    out += std::to_string(d.start) + " " + std::to_string(d.end) + " " + d.message;
    if (!with_suggestions) continue;
    out += " [";
    for (std::size_t k = 0; k < d.suggestions.size(); ++k) {
      out += (k ? "|" : "") + d.suggestions[k];
    }
    out += "]";
  }
  return out;
}

TEST(CheckText, EnglishSpellingAndGrammar) {
  auto state = english_state();
  struct Case {
    const char* text;
    std::optional<std::string_view> hint;
    const char* language;
    bool detected;
    const char* want;  // without suggestions
  };
  const Case cases[] = {
      {"Teh cat sat.", std::nullopt, "en", true, "spelling 0 3 \u201CTeh\u201D may be misspelled"},
      {"", std::nullopt, "en", true, ""},
      // UTF-16 offsets: the emoji takes two units.
      {"\U0001F600 Teh cat", "en-GB", "en", false,
       "spelling 3 6 \u201CTeh\u201D may be misspelled"},
      // Addresses and numbers are not looked up; apostrophes are trimmed.
      {"Mail me@example.org or see https://example.com/x and v2 of \u2018Teh\u2019.", "auto", "en",
       true, "spelling 60 63 \u201CTeh\u201D may be misspelled"},
      // Grammar joins in, and a finding over a misspelt word is dropped.
      {"i saw a apple.", std::nullopt, "en", true,
       "grammar 0 1 Write the pronoun \u201CI\u201D in upper case.; "
       "grammar 6 7 Use \u201Can\u201D instead of \u201Ca\u201D before a vowel sound."},
      {"We saw teh teh cat.", std::nullopt, "en", true,
       "spelling 7 10 \u201Cteh\u201D may be misspelled; spelling 11 14 \u201Cteh\u201D may be "
       "misspelled"},
      // Decomposed accents: each word is one, judged as its composed form as
      // nuspell judges "Caf\u00E9 r\u00E9sum\u00E9 na\u00EFve", its span counting each mark.
      {"Cafe\u0301 re\u0301sume\u0301 nai\u0308ve", "en", "en", false,
       "spelling 0 5 \u201CCafe\u0301\u201D may be misspelled; "
       "spelling 6 14 \u201Cre\u0301sume\u0301\u201D may be misspelled; "
       "spelling 15 21 \u201Cnai\u0308ve\u201D may be misspelled"},
  };
  for (const Case& c : cases) {
    CheckTextResult got = check_spelling_and_grammar(*state, c.text, c.hint);
    EXPECT_EQ(got.language, c.language) << c.text;
    EXPECT_EQ(got.detected, c.detected) << c.text;
    EXPECT_TRUE(got.spelling) << c.text;
    EXPECT_TRUE(got.grammar) << c.text;
    EXPECT_EQ(diagnostics(got, false), c.want) << c.text;
  }
}

TEST(CheckText, SpellingSuggestionsAreTheCheckersFirstFive) {
  auto state = english_state();
  SharedDictionary en = state->loaded("en_US");
  CheckTextResult got = check_spelling_and_grammar(*state, "Teh recieve", "en");
  ASSERT_EQ(got.diagnostics.size(), 2u);
  for (const TextDiagnostic& d : got.diagnostics) {
    EXPECT_FALSE(d.suggestions.empty());
    EXPECT_LE(d.suggestions.size(), kMaxSpellingSuggestions);
  }
  EXPECT_EQ(got.diagnostics[0].suggestions, en->suggest("Teh", 5));
  EXPECT_EQ(got.diagnostics[1].suggestions[0], "receive");

  // A very long word is reported without asking for suggestions.
  std::string long_word(400, 'q');
  got = check_spelling_and_grammar(*state, long_word, "en");
  ASSERT_EQ(got.diagnostics.size(), 1u);
  EXPECT_EQ(got.diagnostics[0].end, 400u);
  EXPECT_TRUE(got.diagnostics[0].suggestions.empty());
}

TEST(CheckText, OtherLanguagesAndMissingDictionaries) {
  auto state = english_state();
  log::TestSink sink;
  struct Case {
    const char* text;
    std::optional<std::string_view> hint;
    const char* language;
    bool detected, spelling, grammar;
    const char* want;
  };
  const Case cases[] = {
      {"Dzie\u0144 dobry, jak si\u0119 masz? Dziekuje.", std::nullopt, "pl", true, true, false,
       "spelling 27 35 \u201CDziekuje\u201D may be misspelled"},
      {"Dzie\u0144 dobry", "pl-PL", "pl", false, true, false, ""},
      {"Tr\u00e8s bien, merci. Bonjuor.", std::nullopt, "fr", true, true, false,
       "spelling 18 25 \u201CBonjuor\u201D may be misspelled"},
      // Decomposed accents, judged composed: "\u017C\u00F3\u0142w g\u0119\u015B" is right,
      // and only its decomposed letters tell the next text is Polish.
      {"z\u0307o\u0301\u0142w ge\u0328s\u0301", "pl", "pl", false, true, false, ""},
      {"\U0001F600 z\u0307o\u0301\u0142wx ge\u0328s\u0301i Z\u0307o\u0301\u0142w", "pl", "pl",
       false, true, false,
       "spelling 3 10 \u201Cz\u0307o\u0301\u0142wx\u201D may be misspelled; "
       "spelling 11 17 \u201Cge\u0328s\u0301i\u201D may be misspelled"},
      {"Ge\u0328s\u0301 pe\u0328dzi s\u0301rodkiem ulicy", std::nullopt, "pl", true, true, false,
       ""},
      {"Le cafe\u0301 e\u0301tait tre\u0300s bon, mais la cre\u0300me bru\u0302le\u0301e "
       "e\u0301tait trop sucre\u0301e.",
       std::nullopt, "fr", true, true, false, ""},
      {"Teh Haus", "de", "de", false, false, false, ""},
      {"i saw teh cat", "_x", "", false, false, false, ""},
  };
  for (const Case& c : cases) {
    CheckTextResult got = check_spelling_and_grammar(*state, c.text, c.hint);
    EXPECT_EQ(got.language, c.language) << c.text;
    EXPECT_EQ(got.detected, c.detected) << c.text;
    EXPECT_EQ(got.spelling, c.spelling) << c.text;
    EXPECT_EQ(got.grammar, c.grammar) << c.text;
    EXPECT_EQ(diagnostics(got, false), c.want) << c.text;
  }
  // Each dictionary is parsed once, on first use, and kept.
  std::vector<std::string> built;
  for (const auto& e : sink.events_for(kSpellLogTarget)) {
    EXPECT_EQ(e.message, "spellcheck: built dictionary on demand");
    ASSERT_NE(e.field("elapsed_ms"), nullptr);
    built.push_back(*e.field("lang"));
  }
  EXPECT_EQ(built, (std::vector<std::string>{"pl_PL", "fr_FR"}));
  EXPECT_NE(state->loaded("pl_PL"), nullptr);
  EXPECT_NE(state->loaded("fr_FR"), nullptr);
}

// Every occurrence of a rejected word gets its suggestions, but the costly
// search runs once a distinct word: "rece\u0301ive" and "rec\u00E9ive" are
// one word.
TEST(CheckText, SuggestsOnceForEachDistinctWord) {
  auto state = english_state();
  SharedDictionary en = state->loaded("en_US");
  const char* text = "Teh teh Teh recieve Teh rece\u0301ive rec\u00E9ive teh recieve";
  const char* judged[] = {"Teh",          "teh",          "Teh", "recieve", "Teh",
                          "rec\u00E9ive", "rec\u00E9ive", "teh", "recieve"};
  std::size_t before = en->suggestion_searches();
  CheckTextResult got = check_spelling_and_grammar(*state, text, "en");
  EXPECT_EQ(en->suggestion_searches() - before, 4u);
  ASSERT_EQ(got.diagnostics.size(), std::size(judged));
  for (std::size_t k = 0; k < std::size(judged); ++k) {
    EXPECT_FALSE(got.diagnostics[k].suggestions.empty()) << judged[k];
    EXPECT_EQ(got.diagnostics[k].suggestions, en->suggest(judged[k], kMaxSpellingSuggestions))
        << judged[k];
  }
}

// Soft hyphens, joiners and U+FEFF inside a word keep it one word, judged
// without them; its range is the text's own, in UTF-16 units, and one at a
// word's end stays outside it.
TEST(CheckText, InvisibleCharactersInsideAWordKeepItWhole) {
  auto state = english_state();
  SharedDictionary en = state->loaded("en_US");
  struct Case {
    const char* text;
    const char* want;  // without suggestions
    const char* judged;
  };
  const Case cases[] = {
      {"in\u00adcred\u00adible beau\u00adti\u00adful", "", nullptr},
      {"won\u2060der\u200dful some\u200cthing\ufeff hy\ufeffphen", "", nullptr},
      {"\U0001F600 mis\u00adspeled.", "spelling 3 13 \u201Cmis\u00adspeled\u201D may be misspelled",
       "misspeled"},
      {"\u2060speled\u00ad\u2060 fine", "spelling 1 7 \u201Cspeled\u201D may be misspelled",
       "speled"},
  };
  for (const Case& c : cases) {
    CheckTextResult got = check_spelling_and_grammar(*state, c.text, "en");
    EXPECT_EQ(diagnostics(got, false), c.want) << c.text;
    if (c.judged) {
      ASSERT_EQ(got.diagnostics.size(), 1u) << c.text;
      EXPECT_FALSE(got.diagnostics[0].suggestions.empty()) << c.text;
      EXPECT_EQ(got.diagnostics[0].suggestions, en->suggest(c.judged, kMaxSpellingSuggestions))
          << c.text;
    }
  }
}

// A word's search ends at its own bound and every search at the check's:
// a word judged after the check's time is spent is still reported, without
// suggestions.
TEST(CheckText, SuggestionSearchesStopAtTheirBounds) {
  using std::chrono::hours, std::chrono::milliseconds;
  auto state = english_state();
  std::string long_word;
  while (long_word.size() < 300) long_word += "recieve";
  const std::string text = "Teh recieve " + long_word + " tommorow";
  const std::string long_end = std::to_string(12 + long_word.size());
  const std::string want =
      "spelling 0 3 \u201CTeh\u201D may be misspelled; spelling 4 11 \u201Crecieve\u201D may be "
      "misspelled; spelling 12 " +
      long_end + " \u201C" + long_word + "\u201D may be misspelled; spelling " +
      std::to_string(13 + long_word.size()) + " " + std::to_string(21 + long_word.size()) +
      " \u201Ctommorow\u201D may be misspelled";
  CheckTextResult roomy =
      check_spelling_and_grammar(*state, "Teh recieve tommorow", "en", {hours(1), hours(1)});
  ASSERT_EQ(roomy.diagnostics.size(), 3u);
  for (const TextDiagnostic& d : roomy.diagnostics) EXPECT_FALSE(d.suggestions.empty());
  for (SuggestionTime bounds :
       {SuggestionTime{milliseconds(0), hours(1)}, SuggestionTime{hours(1), milliseconds(0)}}) {
    CheckTextResult got = check_spelling_and_grammar(*state, text, "en", bounds);
    EXPECT_EQ(diagnostics(got, false), want);
    for (const TextDiagnostic& d : got.diagnostics) {
      EXPECT_TRUE(d.suggestions.empty()) << d.start << " " << bounds.word.count();
    }
  }
}

std::string spell_test_data(const char* name) {
  Result<std::string> text = read_file(std::string(TAVRIN_SPELL_TEST_DATA) + "/" + name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

// Without a hint, a text the guessed dictionary mostly does not know is in
// a language none of the dictionaries holds: nothing is checked, and the
// result says so as for a language without a dictionary. Real texts with
// one word in six misspelt are still checked.
TEST(CheckText, ALanguageNoDictionaryHoldsIsNotChecked) {
  auto state = english_state();
  for (const char* name : {"de.txt", "es.txt", "nl.txt", "it.txt"}) {
    std::string text = spell_test_data(name);
    CheckTextResult got = check_spelling_and_grammar(*state, text, std::nullopt);
    EXPECT_EQ(got, (CheckTextResult{"", true, false, false, {}})) << name;
  }
  CheckTextResult german = check_spelling_and_grammar(*state, spell_test_data("de.txt"), "de");
  EXPECT_EQ(german, (CheckTextResult{"de", false, false, false, {}}));

  const std::tuple<const char*, const char*, std::size_t> held[] = {
      {"en-typos.txt", "en", 25}, {"fr-typos.txt", "fr", 11}, {"pl-typos.txt", "pl", 7}};
  // Only the findings count here, not their suggestions.
  const SuggestionTime none{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  for (auto [name, language, typos] : held) {
    CheckTextResult got =
        check_spelling_and_grammar(*state, spell_test_data(name), std::nullopt, none);
    EXPECT_EQ(got.language, language) << name;
    EXPECT_TRUE(got.detected && got.spelling) << name;
    std::size_t spelling = 0;
    for (const TextDiagnostic& d : got.diagnostics) spelling += d.kind == DiagnosticKind::Spelling;
    EXPECT_EQ(spelling, typos) << name;
  }
}

TEST(CheckText, DictionariesFromDiskParseOnFirstUseOrAreRetried) {
  auto state = english_state();
  state->add_source("de", {std::make_shared<const std::string>("SET UTF-8\n"),
                           std::make_shared<const std::string>("2\nHaus\nKatze\n")});
  state->add_source("zz", {std::make_shared<const std::string>("SET UTF-8\nPFX A Y x\n"),
                           std::make_shared<const std::string>("1\nword/A\n")});
  log::TestSink sink;

  CheckTextResult got = check_spelling_and_grammar(*state, "Haus Hund Katze", "de");
  EXPECT_TRUE(got.spelling);
  EXPECT_FALSE(got.grammar);
  EXPECT_EQ(diagnostics(got), "spelling 5 9 \u201CHund\u201D may be misspelled []");

  // A source the spell checker refuses leaves spelling off, and nothing is
  // cached: the next check tries again.
  for (int k = 0; k < 2; ++k) {
    got = check_spelling_and_grammar(*state, "word", "zz");
    EXPECT_FALSE(got.spelling);
    EXPECT_TRUE(got.diagnostics.empty());
  }
  std::vector<std::string> failed;
  for (const auto& e : sink.events_for(kSpellLogTarget)) {
    if (e.message != "spellcheck: failed to parse dictionary") continue;
    EXPECT_EQ(e.level, log::Level::Warn);
    ASSERT_NE(e.field("e"), nullptr);
    failed.push_back(*e.field("lang"));
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"zz", "zz"}));
  EXPECT_EQ(state->loaded("zz"), nullptr);
  EXPECT_NE(state->loaded("de"), nullptr);
}

TEST(CheckText, GrammarFindingsMergeWithSpelling) {
  // Findings in character indices over "😀 Teh cat is", given out of order.
  GrammarOptions options;
  options.make_checker = [] {
    return [](std::string_view) {
      using K = GrammarEdit::Kind;
      return std::vector<GrammarFinding>{
          {6,
           9,
           GrammarRule::Article,
           "first",
           {{K::Replace, "x"}, {K::Remove, ""}, {K::InsertAfter, ""}}},
          {3, 4, GrammarRule::Article, "inside the misspelt word", {{K::Replace, "y"}}},
          {6, 9, GrammarRule::Article, "second", {{K::Remove, ""}}},
          {2, 2, GrammarRule::Article, "empty at the word's start", {{K::InsertAfter, "\""}}},
          {5, 6, GrammarRule::Article, "touching the word's end", {}},
          {0, 1, GrammarRule::Article, "emoji", {{K::Replace, "\U0001F642"}}},
      };
    };
  };
  auto state = english_state(options);
  CheckTextResult got = check_spelling_and_grammar(*state, "\U0001F600 Teh cat is", std::nullopt);
  std::string want =
      "grammar 0 2 emoji [\U0001F642]; "
      "grammar 3 3 empty at the word's start [\"]; "
      "spelling 3 6 \u201CTeh\u201D may be misspelled [";
  std::string text = diagnostics(got);
  ASSERT_TRUE(text.starts_with(want)) << text;
  EXPECT_TRUE(
      text.ends_with("]; "
                     "grammar 6 7 touching the word's end []; "
                     "grammar 7 10 first [x|]; "
                     "grammar 7 10 second []"))
      << text;
}

TEST(CheckText, NoGrammarWorkerLeavesSpellingAlone) {
  GrammarOptions options;
  options.start_thread = [](std::move_only_function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto state = english_state(options);
  for (int k = 0; k < 2; ++k) {
    CheckTextResult got = check_spelling_and_grammar(*state, "i saw teh cat", std::nullopt);
    EXPECT_TRUE(got.grammar);  // asked for, even if nobody answered
    EXPECT_EQ(diagnostics(got, false), "spelling 6 9 \u201Cteh\u201D may be misspelled");
  }
}

TEST(CheckText, ConcurrentChecksShareOneParsedDictionary) {
  auto state = english_state();
  std::vector<std::future<CheckTextResult>> runs;
  for (int k = 0; k < 4; ++k) {
    runs.push_back(std::async(std::launch::async, [&state] {
      return check_spelling_and_grammar(*state, "Tr\u00e8s bien, merci. Bonjuor.", "fr");
    }));
  }
  for (auto& run : runs) {
    EXPECT_EQ(diagnostics(run.get(), false),
              "spelling 18 25 \u201CBonjuor\u201D may be misspelled");
  }
  EXPECT_EQ(state->loaded_dictionaries().size(), 2u);
}

}  // namespace
