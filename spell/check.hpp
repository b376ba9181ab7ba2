// The spelling and grammar check behind the command check_text, and the
// JSON form of its result.
#pragma once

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

// A text guessed to be in a language without a dictionary (by its own words
// and letters, or its script) names it, spelling and grammar off, as a hint
// naming that language does.
struct CheckTextResult {
  std::string language;  // primary code used or guessed, possibly empty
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

// Never fails: a missing dictionary or grammar worker only removes findings.
// Blocks while a dictionary is parsed and while the grammar worker works
// (at most the grammar reply wait), so it belongs on the blocking pool.
CheckTextResult check_spelling_and_grammar(SpellCheckers& state, std::string_view text,
                                           std::optional<std::string_view> hint,
                                           SuggestionWork bounds = {});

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
