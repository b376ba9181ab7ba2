#include "spell/check.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "base/log/log.hpp"
#include "spell/candidates.hpp"
#include "spell/language.hpp"
#include "spell/unicode.hpp"

namespace tavrin::spell {
namespace {

// The cached dictionary for `code`, or one parsed now from its source.
SharedDictionary dictionary_for(SpellCheckers& state, const std::string& code) {
  if (SharedDictionary cached = state.loaded(code)) return cached;
  std::optional<DictionarySource> source = state.source(code);
  if (!source) return nullptr;
  auto began = std::chrono::steady_clock::now();
  auto parsed = Dictionary::parse(*source->aff, *source->dic);
  if (!parsed) {
    // Nothing is remembered: the next check of this language tries again.
    log::event(log::Level::Warn, kSpellLogTarget, "spellcheck: failed to parse dictionary",
               {{"lang", code}, {"e", parsed.error()}});
    return nullptr;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  log::event(log::Level::Info, kSpellLogTarget, "spellcheck: built dictionary on demand",
             {{"lang", code}, {"elapsed_ms", std::to_string(elapsed.count())}});
  // Two checks may both parse; the first insert stays, each uses its own.
  state.insert_loaded(code, *parsed);
  return std::move(*parsed);
}

// Looks words up by view: a repeated word costs no copy.
struct SuggestedWordHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view word) const {
    return std::hash<std::string_view>{}(word);
  }
};

std::vector<std::string> grammar_suggestions(const std::vector<GrammarEdit>& edits) {
  std::vector<std::string> out;
  for (const GrammarEdit& edit : edits) {
    if (edit.kind != GrammarEdit::Kind::Remove) out.push_back(edit.text);
  }
  return out;
}

}  // namespace

CheckTextResult check_spelling_and_grammar(SpellCheckers& state, std::string_view text,
                                           std::optional<std::string_view> hint,
                                           SuggestionWork bounds) {
  LanguageChoice choice = choose_language(text, hint);
  CheckTextResult result;
  result.detected = choice.detected;

  // Grammar runs on its worker while this thread checks the words.
  std::optional<GrammarLink::Pending> grammar;
  if (normalize_language_tag(choice.language) == "en") {
    result.grammar = true;
    grammar = state.grammar().request(std::string(text));
  }

  if (SharedDictionary dictionary = dictionary_for(state, dictionary_code(choice.language))) {
    result.spelling = true;
    // Each rejected word's judged form, beside its diagnostic.
    std::vector<std::string> judged;
    std::string stripped_word, composed_word;
    for_each_spelling_candidate(text, [&](const SpellingCandidate& c) {
      // Dictionaries hold composed words without invisible characters; the
      // range stays the text's own.
      std::string_view word =
          composed(c.invisible ? without_invisibles(c.word, stripped_word) : c.word, composed_word);
      if (dictionary->accepts(word)) return;
      TextDiagnostic d;
      d.start = c.utf16_start;
      d.end = c.utf16_end;
      d.kind = DiagnosticKind::Spelling;
      d.message = "\u201C" + std::string(c.word) + "\u201D may be misspelled";
      result.diagnostics.push_back(std::move(d));
      judged.emplace_back(word);
    });
    // Suggesting is the costly part: once a distinct word, however often
    // it recurs, and within the check's work, in text order, so that the
    // words past it are the same ones each time.
    std::unordered_map<std::string, std::vector<std::string>, SuggestedWordHash, std::equal_to<>>
        suggested;
    SuggestionWork work = bounds;
    for (std::size_t k = 0; k < judged.size(); ++k) {
      const std::string& word = judged[k];
      if (word.size() > kMaxSuggestedWordBytes) continue;
      auto it = suggested.find(word);
      if (it == suggested.end()) {
        it =
            suggested.emplace(word, dictionary->suggest(word, kMaxSpellingSuggestions, work)).first;
      }
      result.diagnostics[k].suggestions = it->second;
    }
  }

  if (grammar) {
    std::vector<GrammarFinding> findings = grammar->findings();
    // Character indices become UTF-16 offsets; the table is only worth
    // building when there is something to convert.
    std::optional<PositionTable> positions;
    if (!findings.empty()) positions.emplace(text);
    const std::size_t spelling_count = result.diagnostics.size();
    for (GrammarFinding& f : findings) {
      std::uint32_t start = positions->utf16(f.start), end = positions->utf16(f.end);
      // Spelling spans are disjoint and in order: only the first one ending
      // after the finding's start can overlap it.
      auto spelled_end = result.diagnostics.begin() + static_cast<std::ptrdiff_t>(spelling_count);
      auto next = std::partition_point(result.diagnostics.begin(), spelled_end,
                                       [start](const TextDiagnostic& s) { return s.end <= start; });
      if (next != spelled_end && next->start < end) continue;
      result.diagnostics.push_back({start, end, DiagnosticKind::Grammar, std::move(f.message),
                                    grammar_suggestions(f.suggestions)});
    }
  }

  std::stable_sort(result.diagnostics.begin(), result.diagnostics.end(),
                   [](const TextDiagnostic& a, const TextDiagnostic& b) {
                     return a.start != b.start ? a.start < b.start : a.end < b.end;
                   });
  result.language = std::move(choice.language);
  return result;
}

}  // namespace tavrin::spell
