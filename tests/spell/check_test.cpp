// The whole check of a text: language, dictionary on demand, spelling
// diagnostics with suggestions, and grammar findings merged by position.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "spell/candidates.hpp"
#include "spell/check.hpp"
#include "spell/language.hpp"
#include "spell/unicode.hpp"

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

// Every invisible character (Default_Ignorable_Code_Point) inside a word
// keeps it one word, judged without them: soft hyphens, joiners, U+FEFF,
// direction marks and isolates, the Arabic letter mark, the zero-width
// space, variation selectors, tags. Its range is the text's own, in UTF-16
// units; one at a word's end stays outside it, but a variation selector,
// a mark, stays with its letter.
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
      {"ca\u200Ebin do\u200Fcument pa\u2066ge\u2069 win\u2067dow\u2068s\u2069 ma\u061Cgic", "",
       nullptr},
      {"Cafe\uFE0F naive\uFE0E fa\u034Fcade some\u200Bthing fl\U000E0061ag", "", nullptr},
      {"mis\u200Espeled fine", "spelling 0 10 \u201Cmis\u200Espeled\u201D may be misspelled",
       "misspeled"},
      {"Cafx\uFE0F fine", "spelling 0 5 \u201CCafx\uFE0F\u201D may be misspelled", "Cafx"},
      {"speel\U000E0100ed", "spelling 0 9 \u201Cspeel\U000E0100ed\u201D may be misspelled",
       "speeled"},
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
// a word judged after the check's work is spent is still reported, without
// suggestions.
TEST(CheckText, SuggestionSearchesStopAtTheirBounds) {
  constexpr std::uint64_t kPlenty = std::uint64_t{1} << 60;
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
      check_spelling_and_grammar(*state, "Teh recieve tommorow", "en", {kPlenty, kPlenty});
  ASSERT_EQ(roomy.diagnostics.size(), 3u);
  for (const TextDiagnostic& d : roomy.diagnostics) EXPECT_FALSE(d.suggestions.empty());
  for (SuggestionWork bounds : {SuggestionWork{0, kPlenty}, SuggestionWork{kPlenty, 0}}) {
    CheckTextResult got = check_spelling_and_grammar(*state, text, "en", bounds);
    EXPECT_EQ(diagnostics(got, false), want);
    for (const TextDiagnostic& d : got.diagnostics) {
      EXPECT_TRUE(d.suggestions.empty()) << d.start << " " << bounds.word;
    }
  }
}

std::string spell_test_data(const char* name) {
  Result<std::string> text = read_file(std::string(TAVRIN_SPELL_TEST_DATA) + "/" + name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

// Without a hint, a text that shows itself to be in a language none of the
// dictionaries holds, by that language's words and letters or by its
// script, is not checked, and the result names the language, as for a hint
// naming a language without a dictionary. Real texts with one word in six
// misspelt are still checked.
TEST(CheckText, ALanguageNoDictionaryHoldsIsNotChecked) {
  auto state = english_state();
  const std::pair<const char*, const char*> others[] = {
      {"de.txt", "de"}, {"es.txt", "es"}, {"nl.txt", "nl"}, {"it.txt", "it"}, {"pt.txt", "pt"}};
  for (auto [name, language] : others) {
    std::string text = spell_test_data(name);
    CheckTextResult got = check_spelling_and_grammar(*state, text, std::nullopt);
    EXPECT_EQ(got, (CheckTextResult{language, true, false, false, {}})) << name;
  }
  // Latin-script languages no dictionary holds, by their own words and
  // letters: a few sentences of each, and a short chat message.
  const std::pair<const char*, const char*> latin[] = {
      {"sv", "Kan du skicka filen till mig innan mötet i morgon? Tack!"},
      {"da", "Kan du sende mig filen inden mødet i morgen? Tak"},
      {"nb", "Kan du sende meg filen før møtet i morgen? Takk"},
      {"fi", "Voitko lähettää sen tiedoston minulle ennen huomista palaveria? Kiitos"},
      {"is", "Geturðu sent mér skjalið áður en fundurinn byrjar á morgun? Takk"},
      {"et", "Kas sa saad mulle selle faili enne homset koosolekut saata? Aitäh"},
      {"cs", "Můžeš mi prosím poslat ten soubor ještě před zítřejší schůzkou?"},
      {"sk", "Môžeš mi prosím poslať ten súbor ešte pred zajtrajším stretnutím?"},
      {"sl", "Mi lahko prosim pošlješ to datoteko še pred jutrišnjim sestankom? Hvala"},
      {"hr", "Možeš li mi poslati tu datoteku prije sutrašnjeg sastanka? Hvala"},
      {"sr", "Šta misliš, da li možeš da mi pošalješ fajl posle sastanka? Hvala"},
      {"hu", "El tudod küldeni nekem a fájlt a holnapi megbeszélés előtt? Köszi"},
      {"tr", "Yarınki toplantıdan önce dosyayı bana gönderebilir misin? Teşekkürler"},
      {"ro", "Poți să-mi trimiți fișierul înainte de ședința de mâine? Mulțumesc"},
      {"lt", "Ar galėtum atsiųsti man tą failą prieš rytojaus susitikimą? Ačiū"},
      {"lv", "Vai tu vari man atsūtīt to failu pirms rītdienas sanāksmes? Paldies"},
      {"ca", "Em pots enviar el fitxer abans de la reunió de demà? Gràcies"},
      {"id", "Bisa tolong kirim file itu ke saya sebelum rapat besok? Makasih"},
      {"ms", "Boleh tolong hantar fail itu kepada saya sebelum mesyuarat esok? Terima kasih"},
      {"vi", "Bạn gửi giúp mình tệp đó trước cuộc họp nhé? Cảm ơn"},
      {"af", "Kan jy asseblief vir my die lêer voor môre se vergadering stuur? Dankie"},
  };
  for (auto [language, chat] : latin) {
    for (const std::string& text :
         {spell_test_data(("other/" + std::string(language) + ".txt").c_str()),
          std::string(chat)}) {
      CheckTextResult got = check_spelling_and_grammar(*state, text, std::nullopt);
      EXPECT_EQ(got, (CheckTextResult{language, true, false, false, {}})) << text;
    }
  }
  const std::pair<const char*, const char*> scripts[] = {
      {"\u041F\u0440\u0438\u0432\u0435\u0442, \u043A\u0430\u043A \u0434\u0435\u043B\u0430?", "ru"},
      {"\u0393\u03B5\u03B9\u03B1 \u03C3\u03BF\u03C5", "el"},
      {"\u4ECA\u65E5\u306F\u96E8\u3067\u3059\u306D\u3002", "ja"},
  };
  for (auto [text, language] : scripts) {
    CheckTextResult got = check_spelling_and_grammar(*state, text, std::nullopt);
    EXPECT_EQ(got, (CheckTextResult{language, true, false, false, {}})) << text;
  }
  CheckTextResult german = check_spelling_and_grammar(*state, spell_test_data("de.txt"), "de");
  EXPECT_EQ(german, (CheckTextResult{"de", false, false, false, {}}));

  const std::tuple<const char*, const char*, std::size_t> held[] = {
      {"en-typos.txt", "en", 25}, {"fr-typos.txt", "fr", 11}, {"pl-typos.txt", "pl", 7}};
  // Only the findings count here, not their suggestions.
  const SuggestionWork none{0, 0};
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

// The words a result flags, as the text writes them.
std::vector<std::string> flagged_words(std::string_view text, const CheckTextResult& result) {
  // UTF-16 offset -> byte offset.
  std::vector<std::size_t> bytes;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t c = next_char(text, i);
    bytes.push_back(at);
    if (c > 0xFFFF) bytes.push_back(at);
  }
  bytes.push_back(text.size());
  std::vector<std::string> out;
  for (const TextDiagnostic& d : result.diagnostics) {
    if (d.kind != DiagnosticKind::Spelling) continue;
    out.emplace_back(text.substr(bytes[d.start], bytes[d.end] - bytes[d.start]));
  }
  return out;
}

// The words Hunspell flags in a text with the same dictionary, one a line
// (hunspell -d en_US -l), kept beside the text. The French dictionary has
// Hunspell take a sentence's final period into its word ("Tadeusz."); the
// check's words end at their letters.
std::vector<std::string> hunspell_findings(const std::string& name) {
  std::vector<std::string> out;
  std::string all = spell_test_data(name.c_str());
  for (std::size_t i = 0; i < all.size();) {
    std::size_t end = all.find('\n', i);
    if (end == std::string::npos) end = all.size();
    std::size_t last = end > i && all[end - 1] == '.' ? end - 1 : end;
    if (last > i) out.push_back(all.substr(i, last - i));
    i = end + 1;
  }
  return out;
}

// Texts many of whose words are names, tool names or typos, or quote
// another language, are checked in their language without a hint as with
// one, and flag what Hunspell flags with the same dictionary.
TEST(CheckText, TextsFullOfNamesAndTyposAreChecked) {
  auto state = english_state();
  const SuggestionWork none{0, 0};
  const std::pair<const char*, const char*> texts[] = {
      {"names/minutes-attendees", "en"},  // 520 words, a list of 28 attendees first
      {"names/email-names", "en"},        // 37 words, 17 of them names
      {"names/attendees", "en"},          // names only, and one typo
      {"names/chat-names", "en"},         // names and tool names
      {"names/fr-quoting-en", "fr"},      // 72 words of French quoting 24 of English
      // Names with the letters of languages no dictionary holds.
      {"names/email-diacritic-names", "en"},  // Swedish, Czech, Turkish, Hungarian
      {"names/pl-czech-names", "pl"},         // Polish among Czech names
  };
  for (auto [name, language] : texts) {
    std::string text = spell_test_data((std::string(name) + ".txt").c_str());
    std::vector<std::string> want = hunspell_findings(std::string(name) + ".findings");
    ASSERT_FALSE(want.empty()) << name;
    for (std::optional<std::string_view> hint : {std::optional<std::string_view>(), {language}}) {
      CheckTextResult got = check_spelling_and_grammar(*state, text, hint, none);
      EXPECT_EQ(got.language, language) << name;
      EXPECT_EQ(got.detected, !hint) << name;
      EXPECT_TRUE(got.spelling) << name;
      EXPECT_EQ(flagged_words(text, got), want) << name << " " << hint.value_or("(guessed)");
    }
  }
  // 11 words, 4 typos (hunspell: Teh, tomorow, pleese, confrim).
  const std::string text = "Teh meeting is tomorow at noon, pleese confrim by Friday thanks";
  CheckTextResult got = check_spelling_and_grammar(*state, text, std::nullopt, none);
  EXPECT_EQ(got.language, "en");
  EXPECT_EQ(flagged_words(text, got),
            (std::vector<std::string>{"Teh", "tomorow", "pleese", "confrim"}));
}

// `text` repeated to about `words` words, with words of five letters or
// more given two inner letters swapped, each swap a new misspelling, until
// the page holds `typos` distinct ones with those it had.
std::string page_with_typos(const std::string& text, const Dictionary& d, std::size_t words,
                            std::size_t typos) {
  std::string page;
  std::set<std::string> distinct;
  std::size_t count = 0, k = 0;
  while (count < words) {
    for (const SpellingCandidate& c : spelling_candidates(text)) {
      std::string word(c.word);
      ++count;
      if (!d.accepts(word)) distinct.insert(word);
      // Every seventh word of plain letters, while typos are wanted.
      bool plain =
          std::all_of(word.begin(), word.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
      if (distinct.size() < typos && plain && word.size() >= 5 && ++k % 7 == 0) {
        std::size_t at = 1 + k / 7 % (word.size() - 3);
        std::swap(word[at], word[at + 1]);
        if (!d.accepts(word)) distinct.insert(word);
      }
      page += word + (count % 12 ? " " : ".\n");
    }
  }
  return page;
}

std::string judged_word(std::string_view text, const TextDiagnostic& d) {
  std::vector<std::string> one = flagged_words(text, CheckTextResult{"", false, true, false, {d}});
  return one.front();
}

// A page of some 2,500 words with a few dozen distinct misspellings gives
// each the checker's own first five, whatever the machine and its load.
TEST(CheckText, APageWithAFewDozenTyposKeepsEverySuggestion) {
  auto state = english_state();
  const std::tuple<const char*, const char*, std::size_t> pages[] = {
      {"en-typos.txt", "en", 36}, {"fr-typos.txt", "fr", 24}, {"pl-typos.txt", "pl", 24}};
  for (auto [name, language, typos] : pages) {
    check_spelling_and_grammar(*state, "", language);
    SharedDictionary d = state->loaded(dictionary_code(language));
    ASSERT_NE(d, nullptr) << language;
    std::string page = page_with_typos(spell_test_data(name), *d, 2500, typos);
    CheckTextResult got = check_spelling_and_grammar(*state, page, language);
    std::map<std::string, std::vector<std::string>> own;
    for (const TextDiagnostic& f : got.diagnostics) {
      if (f.kind != DiagnosticKind::Spelling) continue;
      std::string word = judged_word(page, f);
      auto it = own.find(word);
      if (it == own.end()) {
        SuggestionWork plenty{std::uint64_t{1} << 60, std::uint64_t{1} << 60};
        it = own.emplace(word, d->suggest(word, kMaxSpellingSuggestions, plenty)).first;
        EXPECT_FALSE(it->second.empty()) << language << " " << word;
      }
      EXPECT_EQ(f.suggestions, it->second) << language << " " << word;
    }
    EXPECT_EQ(own.size(), typos) << language;
  }
}

// The check's work is counted, not timed: it runs out at the same word
// each time, the words before it keeping their lists and those after
// getting none, and a search given just the work it needs ends as it does
// with more.
TEST(CheckText, SuggestionsStopAtTheSameWordEachTime) {
  constexpr std::uint64_t kPlenty = std::uint64_t{1} << 60;
  auto state = english_state();
  SharedDictionary en = state->loaded("en_US");
  // What each of three searches costs alone.
  const char* words[] = {"recieve", "tommorow", "definately"};
  std::uint64_t cost[3];
  std::vector<std::string> lists[3];
  for (int k = 0; k < 3; ++k) {
    SuggestionWork work{kPlenty, kPlenty};
    lists[k] = en->suggest(words[k], kMaxSpellingSuggestions, work);
    cost[k] = kPlenty - work.left;
    ASSERT_FALSE(lists[k].empty()) << words[k];
  }
  const std::string text = "I recieve it tommorow, definately.";
  for (int spent = 0; spent <= 3; ++spent) {
    std::uint64_t check = 0;
    for (int k = 0; k < spent; ++k) check += cost[k];
    CheckTextResult got = check_spelling_and_grammar(*state, text, "en", {kPlenty, check});
    ASSERT_EQ(got.diagnostics.size(), 3u);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(got.diagnostics[k].suggestions, k < spent ? lists[k] : std::vector<std::string>())
          << spent << " " << words[k];
    }
  }

  // A page built to be slow: distinct misspellings until the work runs out.
  std::string page;
  for (int k = 0; k < 400; ++k) {
    std::string word = "pleasant";
    word.insert(1 + k % 6, 1, "bcdfghjkmpqvwxz"[k % 15]);
    word.insert(1 + k / 15 % 6, 1, "bcdfghjkmpqvwxz"[k / 15 % 15]);
    page += word + " and ";
  }
  const SuggestionWork bounds{kWordSuggestionWork, kCheckSuggestionWork / 8};
  CheckTextResult first = check_spelling_and_grammar(*state, page, "en", bounds);
  std::size_t with = 0;
  bool ended = false;
  for (const TextDiagnostic& d : first.diagnostics) {
    if (d.suggestions.empty()) ended = true;
    // Past the first word without any, none has any.
    if (ended) EXPECT_TRUE(d.suggestions.empty()) << d.start;
    with += !d.suggestions.empty();
  }
  EXPECT_TRUE(ended);
  EXPECT_GT(with, 20u);
  for (int run = 0; run < 3; ++run) {
    EXPECT_EQ(check_spelling_and_grammar(*state, page, "en", bounds), first) << run;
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
