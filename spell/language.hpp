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

// Scores of the guess: 3 for each stop word of a language and 1 or 3 for
// each of its letters; a language without any has none.
struct LanguageScores {
  // Languages of the built-in dictionaries (Polish letters in any word, but
  // ó and ć, which names of other languages hold, only in words that start
  // in lower case).
  std::optional<std::uint32_t> en = {}, pl = {}, fr = {};
  // Languages without one, which show themselves by their own words and
  // letters (1 for each in a word starting in lower case, 3 for ¿ and ¡).
  std::optional<std::uint32_t> de = {}, es = {}, it = {}, nl = {}, pt = {};
  std::optional<std::uint32_t> sv = {}, da = {}, nb = {}, fi = {}, is = {}, et = {};
  std::optional<std::uint32_t> cs = {}, sk = {}, sl = {}, hr = {}, sr = {}, hu = {};
  std::optional<std::uint32_t> tr = {}, ro = {}, lt = {}, lv = {}, ca = {};
  std::optional<std::uint32_t> id = {}, ms = {}, vi = {}, af = {};
  // When the letters of another script than Latin outnumber the Latin ones:
  // the language of the script with most ("ru", "el", "zh", "ja", ...).
  std::string other_script = {};

  friend bool operator==(const LanguageScores&, const LanguageScores&) = default;
};
LanguageScores language_scores(std::string_view text);
// The other script's language; else the best of the languages without a
// dictionary when it scores at least 6 and beats each of en, pl and fr, the
// words and letters it writes alike with them left out of both sides (ó in
// Czech, ą in Lithuanian, nie in Slovak, je in Croatian); else the best of
// en, pl and fr of at least 3, ties going to en, then pl; otherwise "en".
std::string guess_language(std::string_view text);

// "en" -> "en_US", "pl" -> "pl_PL", "fr" -> "fr_FR"; other codes unchanged.
std::string dictionary_code(std::string_view language);

}  // namespace tavrin::spell
