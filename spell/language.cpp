#include "spell/language.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "base/text.hpp"
#include "spell/unicode.hpp"

namespace tavrin::spell {
namespace {

enum LanguageBit : std::uint8_t { kEn = 1, kPl = 2, kFr = 4 };

// One table for all three lists: word -> the languages that list it.
const std::unordered_map<std::string_view, std::uint8_t>& stop_words() {
  static const auto table = [] {
    std::unordered_map<std::string_view, std::uint8_t> t;
    auto add = [&t](std::uint8_t bit, std::initializer_list<std::string_view> words) {
      for (auto w : words) t[w] |= bit;
    };
    add(kEn, {"the",    "and",    "is",    "are",   "was",   "were",  "this",  "that",
              "these",  "with",   "for",   "you",   "your",  "have",  "has",   "not",
              "but",    "what",   "when",  "where", "which", "would", "could", "should",
              "please", "thanks", "thank", "hello", "about", "from",  "they",  "will",
              "can",    "just",   "know",  "think", "there", "here",  "been",  "does",
              "did",    "some",   "any",   "how",   "why",   "want",  "need",  "make",
              "made",   "let",    "let's", "we",    "i'm",   "it's",  "don't"});
    add(kPl, {"nie",    "jest",    "sie",    "się",      "tak",    "ale",    "czy",    "tego",
              "tym",    "jeszcze", "bardzo", "dobrze",   "dzieki", "dzięki", "czesc",  "cześć",
              "moze",   "może",    "mam",    "masz",     "bedzie", "będzie", "tylko",  "zeby",
              "żeby",   "ktory",   "który",  "wszystko", "teraz",  "tutaj",  "jestem", "prosze",
              "proszę", "trzeba",  "musze",  "muszę",    "jak",    "juz",    "już",    "wiem",
              "przez",  "przy",    "oraz",   "dla",      "sa",     "są"});
    add(kFr, {"les",   "des",   "une",  "est",   "pas",  "que",  "qui",   "pour",  "dans",
              "avec",  "vous",  "nous", "mais",  "plus", "tout", "bien",  "merci", "bonjour",
              "cette", "comme", "sur",  "ils",   "elle", "tres", "très",  "faire", "peut",
              "aussi", "etre",  "être", "avoir", "sont", "cest", "c'est", "je",    "il",
              "nest",  "n'est", "au",   "aux",   "du",   "ce",   "ne",    "se",    "en"});
    return t;
  }();
  return table;
}

// No stop word is longer than this many characters.
constexpr std::size_t kLongestStopWord = 8;

bool is_ascii_blank_or_auto(std::string_view trimmed) {
  if (trimmed.empty()) return true;
  if (trimmed.size() != 4) return false;
  std::string lower(trimmed);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == "auto";
}

bool is_pl_signal(char32_t c) {
  return c == U'ą' || c == U'ć' || c == U'ę' || c == U'ł' || c == U'ń' || c == U'ó' || c == U'ś' ||
         c == U'ź' || c == U'ż';
}

bool is_fr_signal(char32_t c) {
  switch (c) {
    case U'à':
    case U'â':
    case U'ç':
    case U'è':
    case U'é':
    case U'ê':
    case U'ë':
    case U'î':
    case U'ï':
    case U'ô':
    case U'ù':
    case U'û':
    case U'ü':
    case U'ÿ':
    case U'œ':
    case U'æ':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string normalize_language_tag(std::string_view tag) {
  std::string out(trim_unicode_white_space(tag));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c == '-') c = '_';
  }
  out.resize(std::min(out.size(), out.find('_')));
  return out;
}

LanguageScores language_scores(std::string_view text) {
  // Decomposed accents count as the letters they make.
  std::string composed_text;
  text = composed(text, composed_text);
  const auto& table = stop_words();
  std::uint32_t en = 0, pl = 0, fr = 0;
  // One walk: words for the stop words, every character for the letters.
  // The first character of a full lowercase mapping is the simple mapping
  // for every code point, so per-character to_lower is exact for letters.
  std::uint32_t pl_letters = 0, fr_letters = 0;
  std::string lower;
  std::size_t word_chars = 0;
  auto end_word = [&] {
    if (word_chars && word_chars <= kLongestStopWord) {
      if (auto hit = table.find(lower); hit != table.end()) {
        en += (hit->second & kEn) != 0;
        pl += (hit->second & kPl) != 0;
        fr += (hit->second & kFr) != 0;
      }
    }
    lower.clear();
    word_chars = 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (c >= 0x80) {  // every signal letter is outside ASCII
      char32_t l = to_lower(c);
      pl_letters += is_pl_signal(l);
      fr_letters += is_fr_signal(l);
    }
    // A mark left after composing stays in its word.
    if (!is_word_char(c) && !(word_chars && is_combining_mark(c))) {
      end_word();
      continue;
    }
    // Lowercasing never shortens a word, so long words cannot match.
    if (++word_chars > kLongestStopWord) continue;
    if (c < 0x80) {
      lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (c == U'\u2019') {
      lower.push_back('\'');
    } else {
      append_lower(lower, std::u32string_view(&c, 1));
    }
  }
  end_word();

  LanguageScores scores;
  if (en) scores.en = 3 * en;
  if (pl) scores.pl = 3 * pl;
  if (fr) scores.fr = 3 * fr;

  if (pl_letters) scores.pl = scores.pl.value_or(0) + 3 * pl_letters;
  if (fr_letters) scores.fr = scores.fr.value_or(0) + fr_letters;
  return scores;
}

std::string guess_language(std::string_view text) {
  LanguageScores scores = language_scores(text);
  const char* best = nullptr;
  std::uint32_t best_score = 0;
  for (auto [code, score] :
       {std::pair{"en", scores.en}, std::pair{"pl", scores.pl}, std::pair{"fr", scores.fr}}) {
    if (score && (!best || *score > best_score)) best = code, best_score = *score;
  }
  return best && best_score >= 3 ? best : "en";
}

LanguageChoice choose_language(std::string_view text, std::optional<std::string_view> hint) {
  if (hint) {
    std::string_view trimmed = trim_unicode_white_space(*hint);
    if (!is_ascii_blank_or_auto(trimmed)) return {normalize_language_tag(trimmed), false};
  }
  return {guess_language(text), true};
}

std::string dictionary_code(std::string_view language) {
  std::string code = normalize_language_tag(language);
  if (code == "en") return "en_US";
  if (code == "pl") return "pl_PL";
  if (code == "fr") return "fr_FR";
  return code;
}

}  // namespace tavrin::spell
