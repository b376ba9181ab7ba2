#include "spell/candidates.hpp"

#include <array>

#include "spell/unicode.hpp"

namespace tavrin::spell {
namespace {

// Addresses, identifiers, paths and numbers are not prose.
bool skipped_token(std::string_view token) {
  if (token.empty()) return true;
  if (token.starts_with("www.")) return true;
  if (token.find("://") != std::string_view::npos || token.find("::") != std::string_view::npos) {
    return true;
  }
  // One table lookup per byte instead of a search of the set per byte.
  static constexpr auto kSkip = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("@_/\\0123456789")) t[c] = true;
    return t;
  }();
  for (char c : token) {
    if (kSkip[static_cast<unsigned char>(c)]) return true;
  }
  return false;
}

// A place in the text counted three ways.
struct Cursor {
  std::size_t byte = 0;
  std::uint32_t index = 0;  // characters
  std::uint32_t utf16 = 0;

  char32_t advance(std::string_view text) {
    char32_t c = next_char(text, byte);
    ++index;
    utf16 += c > 0xFFFF ? 2 : 1;
    return c;
  }
};

class Collector {
 public:
  Collector(std::string_view text, const std::function<void(const SpellingCandidate&)>& visit)
      : text_(text), visit_(visit) {}

  // [start, end) is one white-space token.
  void token(Cursor start, Cursor end) {
    if (skipped_token(text_.substr(start.byte, end.byte - start.byte))) return;
    Cursor at = start, word_start;
    bool in_word = false, invisible = false;
    while (at.byte < end.byte) {
      Cursor before = at;
      char32_t c = at.advance(text_);
      // An invisible character is inside a word (or outside all words),
      // even one that is a letter (a Hangul filler, the only ones, from
      // U+115F) or a mark (a variation selector).
      if (is_word_char(c) && !(c >= 0x115F && is_invisible_in_word(c))) {
        if (!in_word) word_start = before, in_word = true;
      } else if (is_invisible_in_word(c)) {
        invisible |= in_word;
      } else if (in_word && !is_combining_mark(c)) {
        // A mark stays with its letter: decomposed accents are inside words.
        word(word_start, before, invisible);
        in_word = invisible = false;
      }
    }
    if (in_word) word(word_start, end, invisible);
  }

 private:
  // Drops the apostrophes around a word, with any marks on them, and the
  // invisible characters at its end but those that are marks, which stay
  // with their letter; a run of apostrophes alone is no word.
  void word(Cursor start, Cursor end, bool invisible) {
    while (start.byte < end.byte) {
      Cursor next = start;
      if (!is_apostrophe(next.advance(text_))) break;
      while (next.byte < end.byte) {
        Cursor after = next;
        char32_t c = after.advance(text_);
        if (!is_combining_mark(c) && !(invisible && is_invisible_in_word(c))) break;
        next = after;
      }
      start = next;
    }
    // A word that ends in an ASCII letter has nothing to trim at its end.
    auto last = static_cast<unsigned char>(text_[end.byte - 1]);
    if (start.byte < end.byte && (last >= 0x80 || last == '\'')) {
      // Up to the last letter that is no apostrophe, with its marks. The
      // word's first letter is kept even when it is a mark.
      Cursor at = start, kept_end = start;
      bool kept = true;
      while (at.byte < end.byte) {
        char32_t c = at.advance(text_);
        if (is_combining_mark(c)) {
          // with the letter before it
        } else if (invisible && is_invisible_in_word(c)) {
          kept = false;
        } else {
          kept = !is_apostrophe(c);
        }
        if (kept) kept_end = at;
      }
      end = kept_end;
    }
    if (start.byte == end.byte) return;
    visit_({text_.substr(start.byte, end.byte - start.byte), start.index, end.index, start.utf16,
            end.utf16, invisible});
  }

  std::string_view text_;
  const std::function<void(const SpellingCandidate&)>& visit_;
};

}  // namespace

void for_each_spelling_candidate(std::string_view text,
                                 const std::function<void(const SpellingCandidate&)>& visit) {
  Collector collect(text, visit);
  Cursor at, token_start;
  while (at.byte < text.size()) {
    Cursor before = at;
    if (is_white_space(at.advance(text))) {
      collect.token(token_start, before);
      token_start = at;
    }
  }
  collect.token(token_start, at);
}

std::vector<SpellingCandidate> spelling_candidates(std::string_view text) {
  std::vector<SpellingCandidate> out;
  for_each_spelling_candidate(text, [&out](const SpellingCandidate& c) { out.push_back(c); });
  return out;
}

PositionTable::PositionTable(std::string_view text) {
  offsets_.reserve(text.size() + 1);
  Cursor at;
  offsets_.push_back(0);
  while (at.byte < text.size()) {
    at.advance(text);
    offsets_.push_back(at.utf16);
  }
}

}  // namespace tavrin::spell
