// The spell-check state: the embedded dictionaries, the start-up build, and
// the dictionaries found on disk.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/log/log.hpp"
#include "spell/checkers.hpp"
#include "spell/embedded.hpp"
#include "spell/unicode.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::spell;
namespace fs = std::filesystem;

std::vector<std::string> keys(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "spell-dict-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, std::string_view bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
  }

 private:
  fs::path path_;
};

TEST(SpellCheckers, EmbeddedDictionariesAreUtf8HunspellPairs) {
  DictionarySources first = builtin_dictionary_sources();
  EXPECT_EQ(keys(first), (std::vector<std::string>{"en_US", "fr_FR", "pl_PL"}));
  for (const auto& [code, source] : first) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(is_valid_utf8(*source.aff));
    EXPECT_TRUE(is_valid_utf8(*source.dic));
    EXPECT_TRUE(source.aff->starts_with("SET UTF-8\n") ||
                source.aff->find("\nSET UTF-8\n") != std::string::npos);
    // The word list opens with its approximate entry count.
    std::string count = source.dic->substr(0, source.dic->find('\n'));
    EXPECT_FALSE(count.empty());
    EXPECT_TRUE(
        std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; }));
  }
  // The typographic apostrophe is read as the plain one and may be part of a word.
  EXPECT_NE(first.at("en_US").aff->find("ICONV \u2019 '"), std::string::npos);
  // Each call makes new buffers.
  DictionarySources second = builtin_dictionary_sources();
  EXPECT_NE(first.at("pl_PL").dic.get(), second.at("pl_PL").dic.get());
  EXPECT_EQ(*first.at("pl_PL").dic, *second.at("pl_PL").dic);
}

TEST(SpellCheckers, StartUpParsesOnlyEnglish) {
  auto state = build_en_us_dictionary();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(keys((*state)->sources()), (std::vector<std::string>{"en_US", "fr_FR", "pl_PL"}));
  EXPECT_EQ(keys((*state)->loaded_dictionaries()), (std::vector<std::string>{"en_US"}));
  SharedDictionary en = (*state)->loaded("en_US");
  ASSERT_NE(en, nullptr);
  EXPECT_TRUE(en->accepts("cat"));
  EXPECT_TRUE(en->accepts("don't"));
  EXPECT_TRUE(en->accepts("don\u2019t"));
  EXPECT_FALSE(en->accepts("Teh"));
  EXPECT_EQ((*state)->loaded("pl_PL"), nullptr);
}

TEST(SpellCheckers, ResourceDictionaries) {
  TempDir dir;
  dir.write("de.aff", "SET UTF-8\n");
  dir.write("de.dic", "1\nHaus\n");
  dir.write("it_IT.aff", "SET UTF-8\n");  // no .dic beside it
  dir.write("en_US.aff", "SET UTF-8\n");  // the embedded one wins
  dir.write("en_US.dic", "1\nzzz\n");
  dir.write("nl.AFF", "SET UTF-8\n");  // extension is case-sensitive
  dir.write("nl.dic", "1\nhuis\n");
  dir.write("xx.aff", "SET UTF-8\n");
  dir.write("xx.dic", "1\n\xE9t\xE9\n");  // Latin-1, not UTF-8
  dir.write("readme.txt", "not a dictionary");
  fs::create_directory(dir.path() / "yy.aff");  // a folder, unreadable as text
  dir.write("yy.dic", "1\nx\n");

  auto state = build_en_us_dictionary();
  ASSERT_TRUE(state);
  const std::string* embedded_en = (*state)->source("en_US")->dic.get();

  log::TestSink sink;
  register_resource_dictionaries(**state, dir.path());

  EXPECT_EQ(keys((*state)->sources()), (std::vector<std::string>{"de", "en_US", "fr_FR", "pl_PL"}));
  EXPECT_EQ(*(*state)->source("de")->dic, "1\nHaus\n");
  EXPECT_EQ((*state)->source("en_US")->dic.get(), embedded_en);
  // Registering parses nothing.
  EXPECT_EQ(keys((*state)->loaded_dictionaries()), (std::vector<std::string>{"en_US"}));

  std::multiset<std::string> logged;
  for (const auto& e : sink.events_for(kSpellLogTarget)) {
    logged.insert(std::string(log::level_name(e.level)) + " " + e.message + " " +
                  (e.field("lang") ? *e.field("lang") : "?"));
  }
  EXPECT_EQ(logged, (std::multiset<std::string>{
                        "INFO spellcheck: registered bundled dictionary de",
                        "WARN spellcheck: missing .dic for bundled .aff it_IT",
                        "WARN spellcheck: missing .dic for bundled .aff xx",
                        "WARN spellcheck: missing .dic for bundled .aff yy",
                    }));
}

TEST(SpellCheckers, MissingFolderRegistersNothingSilently) {
  auto state = build_en_us_dictionary();
  ASSERT_TRUE(state);
  log::TestSink sink;
  register_resource_dictionaries(**state, "/nonexistent/tavrin/dict");
  TempDir dir;
  dir.write("plain-file", "x");
  register_resource_dictionaries(**state, dir.path() / "plain-file");
  EXPECT_EQ(keys((*state)->sources()), (std::vector<std::string>{"en_US", "fr_FR", "pl_PL"}));
  EXPECT_TRUE(sink.events().empty());
}

TEST(SpellCheckers, BuildThreadRegistersTheStateOnce) {
  TempDir dir;
  dir.write("de.aff", "SET UTF-8\n");
  dir.write("de.dic", "1\nHaus\n");
  log::TestSink sink;
  std::vector<std::shared_ptr<SpellCheckers>> managed;
  auto manage = [&managed](std::shared_ptr<SpellCheckers> s) { managed.push_back(std::move(s)); };

  build_spell_checkers(dir.path(), manage);
  build_spell_checkers(std::nullopt, manage);
  ASSERT_EQ(managed.size(), 2u);
  EXPECT_TRUE(managed[0]->source("de"));
  EXPECT_FALSE(managed[1]->source("de"));  // no folder: only the embedded three

  std::vector<std::string> ready;
  for (const auto& e : sink.events_for("tavrin_lib")) ready.push_back(e.message);
  EXPECT_EQ(ready,
            (std::vector<std::string>{"spellcheck: checkers ready", "spellcheck: checkers ready"}));
}

SharedDictionary parsed_embedded(std::string_view code) {
  for (const EmbeddedDictionary& d : embedded_dictionaries()) {
    if (d.code == code) return *Dictionary::parse(d.aff, d.dic);
  }
  return nullptr;
}

// The search that counts its work runs the spell checker's own steps in its
// order: ending within its work, it gives the checker's list, in every
// casing the search treats apart and for words with dashes.
TEST(DictionarySuggestions, WithWorkToSpareTheyAreTheCheckersOwn) {
  const std::pair<const char*, std::vector<const char*>> cases[] = {
      {"en_US",
       {"recieve", "Recieve", "RECIEVE", "reCieve", "ReCieve", "well-knwon", "Teh", "teh.",
        "definately", "Pars-Londn",
        // Names and made-up words: the n-gram pass, over words in every case.
        "Siobhan", "Oluwaseun", "KUBERNETES", "zyxwq", "xqzhtkw", "Ng\u00F6zi", "caf\u00E9z"}},
      {"fr_FR",
       {"bonjuor", "BONJUOR", "BoNjour", "peut-\u00E8tre",
        // MAP changes letters and their case in every way it allows.
        "vendrdei", "r\u00E9ponce", "budjet", "l'an\u00E9e", "Tadeusz", "xqzhtkw"}},
      {"pl_PL", {"Dziekuje", "DZIEKUJE", "DoBry", "MacHniom-nowo", "notadki", "treba", "xqzhtkw"}},
  };
  for (const auto& [code, words] : cases) {
    SharedDictionary d = parsed_embedded(code);
    ASSERT_NE(d, nullptr) << code;
    for (const char* word : words) {
      SuggestionWork plenty{kWordSuggestionWork, std::uint64_t{1} << 60};
      EXPECT_EQ(d->suggest(word, 100, plenty), d->suggest(word, 100)) << code << " " << word;
    }
  }
}

// A dictionary that marks words forbidden gets the checker's own search,
// which treats a forbidden word as found and so skips the n-gram pass (that
// here would add "helios"); it still draws on the check's work.
TEST(DictionarySuggestions, ForbiddenWordsGetTheCheckersOwnSearch) {
  auto d = Dictionary::parse("SET UTF-8\nFORBIDDENWORD !\nMAP 1\nMAP xy\nTRY lehoisa\n",
                             "3\nhello\nhelo/!\nhelios\n");
  ASSERT_TRUE(d) << d.error();
  SuggestionWork work;
  EXPECT_EQ((*d)->suggest("helo", 5, work), (std::vector<std::string>{"hello"}));
  EXPECT_EQ((*d)->suggest("helo", 5), (std::vector<std::string>{"hello"}));
  EXPECT_LT(work.left, kCheckSuggestionWork);
  SuggestionWork none{kWordSuggestionWork, 0};
  EXPECT_TRUE((*d)->suggest("helo", 5, none).empty());
}

// Candidates with a pair of letters no word of the dictionary holds are
// passed over, but not those an affix makes at its edge: "abq" and "zab"
// hold "bq" and "za" only there, as "abqz" holds "qz" only between two
// suffixes.
TEST(DictionarySuggestions, PairsAnAffixMakesAreLookedUp) {
  auto d = Dictionary::parse(
      "SET UTF-8\nTRY qz\nMAP 1\nMAP xy\n"
      "SFX A Y 1\nSFX A 0 q/C .\nSFX C Y 1\nSFX C 0 z .\nPFX B Y 1\nPFX B 0 z .\n",
      "1\nab/AB\n");
  ASSERT_TRUE(d) << d.error();
  const std::pair<const char*, const char*> cases[] = {
      {"abx", "abq"}, {"xab", "zab"}, {"abqx", "abqz"}};
  for (auto [word, want] : cases) {
    SuggestionWork work;
    std::vector<std::string> got = (*d)->suggest(word, 5, work);
    EXPECT_EQ(got, (*d)->suggest(word, 5)) << word;
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << word;
  }
}

TEST(DictionarySuggestions, NoWorkLeftStopsTheSearch) {
  SharedDictionary en = parsed_embedded("en_US");
  ASSERT_NE(en, nullptr);
  ASSERT_FALSE(en->suggest("Teh", 5).empty());
  // A long word, whose quadratic steps took seconds, stops like a short one.
  std::string long_word;
  while (long_word.size() < 300) long_word += "recieve";
  for (const std::string& word : {std::string("Teh"), long_word}) {
    SuggestionWork none{kWordSuggestionWork, 0};
    EXPECT_TRUE(en->suggest(word, 5, none).empty()) << word.substr(0, 20);
  }
}

}  // namespace
