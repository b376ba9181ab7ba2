// check_text's work on a 20 KB English and a 20 KB Polish text against the
// floor: Nuspell's own lookups of the same words, with the dictionary parsed
// from the same texts. Three rows a language:
//  - lookups: a text every word of which the dictionary knows, so neither
//    side suggests; our side looks the words up and (English) runs grammar,
//    the floor looks the words up.
//  - suggestions: the same text with a few misspellings, as typed text has;
//    both sides also suggest for the words rejected. Nuspell's suggestion
//    search is most of either side's time here.
//  - repeated: the misspelt line before every paragraph, so each misspelling
//    recurs some forty times, as in a long page or a pasted document; both
//    sides suggest once a distinct rejected word.
//  - distinct (English, French and Polish): 50 KB with a misspelling every
//    eighth word, each one different, and three words of 330 letters: a
//    page built to be slow, the rows that once took half a minute. Their
//    target is a bound, not a floor: 3 s on one core, the check's
//    suggestion work (kCheckSuggestionWork, some 1.8 s) and the lookups.
//
//   check_text [benchmark flags]
//
// Repetitions run in shuffled order (flags on the command line win). Prints
// each row's median time relative to its floor's (target: at most 1.2
// each). The English time includes the grammar worker's round trip.
#include <benchmark/benchmark.h>

#include <nuspell/dictionary.hxx>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <spanstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/process_settings.hpp"
#include "spell/candidates.hpp"
#include "spell/check.hpp"
#include "spell/embedded.hpp"

namespace {

using namespace tavrin::spell;

constexpr std::size_t kTextBytes = 20 * 1024;

const char* const kEnglish =
    "The quick brown fox jumps over the lazy dog while the children watch from the garden. "
    "We will meet tomorrow morning to discuss the new project and review the budget for next "
    "year. Please send me the report before the meeting, and let me know if you have any "
    "questions about the schedule. Our team has worked hard on this release, and we are proud "
    "of the results. It's important that everyone reads the notes carefully and shares their "
    "feedback with the group.\n";

const char* const kPolish =
    "Dzie\u0144 dobry, jak si\u0119 masz? Jutro rano spotkamy si\u0119 w biurze, \u017ceby "
    "om\u00f3wi\u0107 nowy projekt i bud\u017cet na przysz\u0142y rok. Prosz\u0119 "
    "przes\u0142a\u0107 mi raport przed spotkaniem i da\u0107 zna\u0107, je\u015bli masz "
    "pytania dotycz\u0105ce harmonogramu. Nasz zesp\u00f3\u0142 ci\u0119\u017cko pracowa\u0142 "
    "nad tym wydaniem i jeste\u015bmy dumni z wynik\u00f3w. Wa\u017cne jest, \u017ceby wszyscy "
    "uwa\u017cnie przeczytali notatki i podzielili si\u0119 swoj\u0105 opini\u0105 z grup\u0105.\n";

const char* const kFrench =
    "Bonjour, comment allez-vous ? Nous nous retrouverons demain matin au bureau pour "
    "discuter du nouveau projet et du budget de l'ann\u00e9e prochaine. Merci de m'envoyer le "
    "rapport avant la r\u00e9union et de me dire si vous avez des questions sur le calendrier. "
    "Notre \u00e9quipe a beaucoup travaill\u00e9 sur cette version et nous sommes fiers des "
    "r\u00e9sultats. Il est important que chacun lise attentivement les notes et partage son "
    "avis avec le groupe.\n";

// Typed in a hurry: the words the dictionaries reject, once per text.
const char* const kEnglishTypos = "See you tommorow, the shedule is definately fine.\n";
const char* const kPolishTypos =
    "Do jutra, harmonogramo jest w porz\u0105dku, notadki wysy\u0142am.\n";

std::string text_of(const char* typos, const char* paragraph) {
  std::string text = typos;
  while (text.size() < kTextBytes) text += paragraph;
  return text;
}

std::string repeated_text_of(const char* typos, const char* paragraph) {
  std::string text;
  while (text.size() < kTextBytes) text += std::string(typos) + paragraph;
  return text;
}

constexpr std::size_t kDistinctTextBytes = 50 * 1024;

// `paragraph` repeated to 50 KB, every eighth word of at least four letters
// given a letter of its own (a different misspelling each time), with three
// words of 330 letters in it.
std::string distinct_text_of(const char* paragraph) {
  std::string text, word;
  std::size_t words = 0, misspelt = 0;
  const std::string_view letters = "bcdfghjkmpqvwxz";
  auto flush = [&] {
    if (word.size() >= 4 && ++words % 8 == 0) {
      // Position and letters from the count: distinct for every word.
      std::size_t n = misspelt++;
      std::string extra;
      for (std::size_t k = n + 1; k; k /= letters.size()) extra += letters[k % letters.size()];
      word.insert(1 + n % (word.size() - 1), extra);
    }
    text += word;
    word.clear();
  };
  std::string_view source = paragraph;
  bool long_words = false;
  while (text.size() < kDistinctTextBytes) {
    for (char c : source) {
      if (static_cast<unsigned char>(c) >= 0x80 || std::isalpha(static_cast<unsigned char>(c))) {
        word += c;
        continue;
      }
      flush();
      text += c;
    }
    flush();
    if (!long_words && text.size() > kDistinctTextBytes / 4) {
      long_words = true;
      for (int k = 0; k < 3; ++k) {
        std::string long_word;
        while (long_word.size() < 330)
          long_word += "anticonstitutionnellement"[k] + std::string("rstuvwxyz");
        text += long_word + " ";
      }
    }
  }
  return text;
}

// One row: a language's text with or without misspellings.
struct Case {
  std::string name;  // "<language>/<row>"
  const char* language;
  const char* dictionary;
  bool typos;
  std::string text;
  // Rows held to a bound rather than to Nuspell's floor.
  std::chrono::milliseconds bound{0};
};

constexpr std::chrono::milliseconds kDistinctBound{3000};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"en/lookups", "en", "en_US", false, text_of("", kEnglish)},
      {"en/suggestions", "en", "en_US", true, text_of(kEnglishTypos, kEnglish)},
      {"pl/lookups", "pl", "pl_PL", false, text_of("", kPolish)},
      {"pl/suggestions", "pl", "pl_PL", true, text_of(kPolishTypos, kPolish)},
      {"en/repeated", "en", "en_US", true, repeated_text_of(kEnglishTypos, kEnglish)},
      {"pl/repeated", "pl", "pl_PL", true, repeated_text_of(kPolishTypos, kPolish)},
      {"en/distinct", "en", "en_US", true, distinct_text_of(kEnglish), kDistinctBound},
      {"fr/distinct", "fr", "fr_FR", true, distinct_text_of(kFrench), kDistinctBound},
      {"pl/distinct", "pl", "pl_PL", true, distinct_text_of(kPolish), kDistinctBound}};
  return all;
}

SpellCheckers& state() {
  static std::shared_ptr<SpellCheckers> s = [] {
    auto built = build_en_us_dictionary();
    if (!built) std::abort();
    return *built;
  }();
  return *s;
}

std::unique_ptr<nuspell::Dictionary> nuspell_dictionary(std::string_view code) {
  for (const EmbeddedDictionary& d : embedded_dictionaries()) {
    if (d.code != code) continue;
    std::ispanstream aff(std::span<const char>(d.aff.data(), d.aff.size()));
    std::ispanstream dic(std::span<const char>(d.dic.data(), d.dic.size()));
    auto out = std::make_unique<nuspell::Dictionary>();
    out->load_aff_dic(aff, dic);
    return out;
  }
  std::abort();
}

void BM_CheckText(benchmark::State& bench, const Case* c) {
  SpellCheckers& s = state();
  // The first check of a language parses its dictionary and starts the
  // grammar worker; neither belongs to the steady state measured here.
  CheckTextResult first = check_spelling_and_grammar(s, c->text, std::nullopt);
  if (first.language != c->language || !first.spelling) std::abort();
  std::size_t spelling = 0;
  for (const auto& d : first.diagnostics) spelling += d.kind == DiagnosticKind::Spelling;
  if (c->typos && spelling == 0) {
    bench.SkipWithError("the text has no misspelling, so no suggestion would be timed");
    return;
  }
  if (!c->typos && spelling != 0) {
    bench.SkipWithError("the text has a misspelling, so suggestions would be timed");
    return;
  }
  for (auto _ : bench) {
    CheckTextResult result = check_spelling_and_grammar(s, c->text, std::nullopt);
    benchmark::DoNotOptimize(result.diagnostics.data());
  }
  bench.counters["rejected"] = static_cast<double>(spelling);
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * c->text.size()));
}

void BM_NuspellFloor(benchmark::State& bench, const Case* c) {
  auto dictionary = nuspell_dictionary(c->dictionary);
  std::vector<std::string> words;
  for (const auto& candidate : spelling_candidates(c->text)) words.emplace_back(candidate.word);
  std::vector<std::string> suggestions;
  for (auto _ : bench) {
    std::unordered_set<std::string_view> suggested;
    for (const std::string& word : words) {
      if (dictionary->spell(word) || !suggested.insert(word).second) continue;
      dictionary->suggest(word, suggestions);
    }
    benchmark::DoNotOptimize(suggested.size());
  }
  bench.counters["words"] = static_cast<double>(words.size());
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * c->text.size()));
}

// Keeps each run's time so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // The median of the repetitions; a single run stands for itself.
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        times_.try_emplace(run.run_name.function_name, run.GetAdjustedRealTime());
      } else if (run.aggregate_name == "median") {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio of check_text to the Nuspell floor (target <= 1.20 each):\n");
    for (const Case& c : cases()) {
      if (c.bound.count()) continue;
      auto check = times_.find("check_text/" + c.name);
      auto floor = times_.find("nuspell_floor/" + c.name);
      if (check == times_.end() || floor == times_.end() || floor->second <= 0) continue;
      std::printf("  %-15s %.2f\n", c.name.c_str(), check->second / floor->second);
    }
    std::printf("\ncheck_text against its bound (target: within it):\n");
    for (const Case& c : cases()) {
      auto check = times_.find("check_text/" + c.name);
      if (!c.bound.count() || check == times_.end()) continue;
      // The runs are in milliseconds.
      std::printf("  %-15s %.0f ms of %lld ms\n", c.name.c_str(), check->second,
                  static_cast<long long>(c.bound.count()));
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // What the app runs under: every road it measures runs there too.
  tavrin::apply_process_settings();
  for (const Case& c : cases()) {
    benchmark::RegisterBenchmark(("check_text/" + c.name).c_str(), BM_CheckText, &c)
        ->Unit(benchmark::kMillisecond)
        ->ReportAggregatesOnly(true);
    // Nuspell alone takes half a minute a run on the bounded rows.
    if (c.bound.count()) continue;
    benchmark::RegisterBenchmark(("nuspell_floor/" + c.name).c_str(), BM_NuspellFloor, &c)
        ->Unit(benchmark::kMillisecond)
        ->ReportAggregatesOnly(true);
  }
  // On a shared machine the load swings; repetitions taken in shuffled order
  // and compared by their medians see the same load.
  std::vector<char*> args{argv[0]};
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  for (char* flag : {repetitions, interleave}) args.push_back(flag);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
