// Which language a text is checked in: the page's hint, or a guess from
// stop words and characteristic letters; and the dictionary for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::spell {

// Primary language code of a tag: trimmed, ASCII lower case, the part before
// the first "-" or "_". " en-US " gives "en", "zh-Hant-TW" gives "zh".
std::string normalize_language_tag(std::string_view tag);

struct LanguageChoice {
  std::string language;   // primary code, possibly empty
  bool detected = false;  // guessed rather than taken from the hint

  friend bool operator==(const LanguageChoice&, const LanguageChoice&) = default;
};

// A blank hint, or "auto" in any case, asks for a guess.
LanguageChoice choose_language(std::string_view text, std::optional<std::string_view> hint);

// Scores of the guess; a language without any stop word or signal letter
// has none.
struct LanguageScores {
  std::optional<std::uint32_t> en, pl, fr;

  friend bool operator==(const LanguageScores&, const LanguageScores&) = default;
};
LanguageScores language_scores(std::string_view text);
// The best score of at least 3, ties going to en, then pl; otherwise "en".
std::string guess_language(std::string_view text);

// "en" -> "en_US", "pl" -> "pl_PL", "fr" -> "fr_FR"; other codes unchanged.
std::string dictionary_code(std::string_view language);

}  // namespace tavrin::spell
