// The spelling and grammar check behind the command check_text, and the
// JSON form of its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "spell/checkers.hpp"

namespace tavrin::spell {

enum class DiagnosticKind : std::uint8_t { Spelling, Grammar };

struct TextDiagnostic {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // UTF-16 code unit offsets, end exclusive
  DiagnosticKind kind = DiagnosticKind::Spelling;
  std::string message;
  std::vector<std::string> suggestions;

  friend bool operator==(const TextDiagnostic&, const TextDiagnostic&) = default;
};

// A guessed language whose dictionary knows too few of the text's words
// leaves the language empty and spelling and grammar off, as for a language
// without a dictionary.
struct CheckTextResult {
  std::string language;  // primary code used, possibly empty
  bool detected = false;
  bool spelling = false;                    // a dictionary was available
  bool grammar = false;                     // the language is "en", so grammar was asked for
  std::vector<TextDiagnostic> diagnostics;  // by start, then end

  friend bool operator==(const CheckTextResult&, const CheckTextResult&) = default;
};

// Words longer than this many bytes get no suggestions, as the spell
// checker gives none.
inline constexpr std::size_t kMaxSuggestedWordBytes = 360;
inline constexpr std::size_t kMaxSpellingSuggestions = 5;
// A word's suggestion search stops after this long, as Hunspell stops its
// own, and all of a check's searches after the second bound: a word judged
// after that is reported without suggestions. A search outlives its bound by
// at most one of the checker's indivisible steps (the n-gram pass: some
// 40 ms a word, 260 ms for one of 350 letters).
inline constexpr std::chrono::milliseconds kWordSuggestionTime{250};
inline constexpr std::chrono::milliseconds kCheckSuggestionTime{2000};
// Without a hint, the guessed dictionary must know at least this share of
// the text's first kLanguageSampleWords words (when there are at least
// kMinLanguageSampleWords) or the text is taken to be in a language none of
// the dictionaries holds, and nothing is checked.
inline constexpr std::size_t kLanguageSampleWords = 100;
inline constexpr std::size_t kMinLanguageSampleWords = 10;
inline constexpr double kMinKnownShare = 0.65;

// The two bounds above; tests shorten them.
struct SuggestionTime {
  std::chrono::milliseconds word = kWordSuggestionTime;
  std::chrono::milliseconds check = kCheckSuggestionTime;
};

// Never fails: a missing dictionary or grammar worker only removes findings.
// Blocks while a dictionary is parsed and while the grammar worker works
// (at most the grammar reply wait), so it belongs on the blocking pool.
CheckTextResult check_spelling_and_grammar(SpellCheckers& state, std::string_view text,
                                           std::optional<std::string_view> hint,
                                           SuggestionTime bounds = {});

}  // namespace tavrin::spell

template <>
inline constexpr auto tavrin::json::words_of<tavrin::spell::DiagnosticKind> =
    json::words<tavrin::spell::DiagnosticKind>(
        {{tavrin::spell::DiagnosticKind::Spelling, "spelling"},
         {tavrin::spell::DiagnosticKind::Grammar, "grammar"}});

template <>
inline constexpr auto tavrin::json::record_of<tavrin::spell::TextDiagnostic> =
    json::record("TextDiagnostic", json::member("start", &tavrin::spell::TextDiagnostic::start),
                 json::member("end", &tavrin::spell::TextDiagnostic::end),
                 json::member("kind", &tavrin::spell::TextDiagnostic::kind),
                 json::member("message", &tavrin::spell::TextDiagnostic::message),
                 json::member("suggestions", &tavrin::spell::TextDiagnostic::suggestions));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::spell::CheckTextResult> = json::record(
    "CheckTextResult", json::member("language", &tavrin::spell::CheckTextResult::language),
    json::member("detected", &tavrin::spell::CheckTextResult::detected),
    json::member("spelling", &tavrin::spell::CheckTextResult::spelling),
    json::member("grammar", &tavrin::spell::CheckTextResult::grammar),
    json::member("diagnostics", &tavrin::spell::CheckTextResult::diagnostics));
