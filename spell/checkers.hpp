// SpellCheckers: what the spelling and grammar check keeps between calls —
// dictionary texts by language code, the dictionaries already parsed, and
// the link to the grammar worker, started by the first English check.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "spell/grammar_worker.hpp"

namespace tavrin::spell {

inline constexpr std::string_view kSpellLogTarget = "tavrin_lib::spellcheck";

// The .aff and .dic texts of one dictionary, shared and never copied again.
struct DictionarySource {
  std::shared_ptr<const std::string> aff;
  std::shared_ptr<const std::string> dic;
};

// The work of suggestion searches, counted in the candidates they try: each
// word looked up, weighted by its length and by the affixes the dictionary
// tries on it, and the dictionary words the n-gram pass scores. A unit is
// about a tenth of a microsecond of one core, so a search stops after some
// 600 ms and a check's searches after some 1.8 s; a count, unlike a clock,
// gives the same result on any machine and at any load.
inline constexpr std::uint64_t kWordSuggestionWork = 6'000'000;
inline constexpr std::uint64_t kCheckSuggestionWork = 18'000'000;
struct SuggestionWork {
  std::uint64_t word = kWordSuggestionWork;   // the most one search may do
  std::uint64_t left = kCheckSuggestionWork;  // what the searches still to come may do together
};

// A parsed Hunspell-format dictionary; immutable and safe to share.
class Dictionary {
 public:
  // The spell checker's error text when it refuses the texts.
  static std::expected<std::shared_ptr<const Dictionary>, std::string> parse(std::string_view aff,
                                                                             std::string_view dic);
  ~Dictionary();

  bool accepts(std::string_view word) const;
  // Up to `limit` replacements, best first.
  std::vector<std::string> suggest(std::string_view word, std::size_t limit) const;
  // The same search, bounded by `work`: its steps run in the spell checker's
  // order, counting the work of each and stopping between candidates once
  // min(work.word, work.left) is done, which comes off work.left. A search
  // that ends within it gives the list above, one stopped what it had found
  // by then, the same on any machine and at any load; with no work left it
  // gives none. A dictionary that marks words forbidden or warned, or has
  // FORCEUCASE, gets the checker's own search whole, its work estimated.
  std::vector<std::string> suggest(std::string_view word, std::size_t limit,
                                   SuggestionWork& work) const;
  // Suggestion searches run so far, the costly part of a check.
  std::size_t suggestion_searches() const { return searches_.load(std::memory_order_relaxed); }

  struct Impl;

 private:
  explicit Dictionary(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  mutable std::atomic<std::size_t> searches_{0};
};

using SharedDictionary = std::shared_ptr<const Dictionary>;
using DictionarySources = std::map<std::string, DictionarySource, std::less<>>;
using LoadedDictionaries = std::map<std::string, SharedDictionary, std::less<>>;

// Fresh shared copies of the three embedded dictionaries.
DictionarySources builtin_dictionary_sources();

class SpellCheckers {
 public:
  SpellCheckers(DictionarySources sources, LoadedDictionaries loaded, GrammarOptions grammar = {});
  SpellCheckers(const SpellCheckers&) = delete;
  SpellCheckers& operator=(const SpellCheckers&) = delete;

  std::optional<DictionarySource> source(std::string_view code) const;
  SharedDictionary loaded(std::string_view code) const;
  // Keeps a dictionary another check inserted first.
  void insert_loaded(std::string_view code, SharedDictionary dictionary);
  // Adds a source unless the code is taken; false when it was.
  bool add_source(std::string_view code, DictionarySource source);

  // Snapshots, for listing and for states that share parsed dictionaries.
  DictionarySources sources() const;
  LoadedDictionaries loaded_dictionaries() const;

  // Starts the worker on first use; concurrent first uses start it once.
  const GrammarLink& grammar();

 private:
  mutable std::shared_mutex sources_mutex_;
  DictionarySources sources_;
  mutable std::shared_mutex loaded_mutex_;
  LoadedDictionaries loaded_;
  GrammarOptions grammar_options_;
  std::once_flag grammar_once_;
  std::unique_ptr<GrammarLink> grammar_;
};

// Sources of the three embedded dictionaries with en_US parsed, or
// "failed to build en_US dictionary: " and the spell checker's error.
std::expected<std::shared_ptr<SpellCheckers>, std::string> build_en_us_dictionary(
    GrammarOptions grammar = {});

// Adds each NAME.aff with a NAME.dic beside it in `dir` under the code NAME;
// codes already known win. Parsing waits for the first check that needs it.
void register_resource_dictionaries(SpellCheckers& state, const std::filesystem::path& dir);

// The start-up thread's body: builds the state, adds the dictionaries of
// `dict_dir` when there is one, and hands it to `manage`, which registers it
// as application state (keeping one registered earlier). On failure it logs
// and registers nothing, so check_text stays refused.
void build_spell_checkers(const std::optional<std::filesystem::path>& dict_dir,
                          const std::function<void(std::shared_ptr<SpellCheckers>)>& manage,
                          GrammarOptions grammar = {});

}  // namespace tavrin::spell
