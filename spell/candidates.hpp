// The words of a text worth a dictionary lookup, each with its character
// span, and the table that turns character indices into UTF-16 offsets.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace tavrin::spell {

struct SpellingCandidate {
  std::string_view word;  // a slice of the text; no apostrophe at either end
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // character indices, end exclusive
  std::uint32_t utf16_start = 0;
  std::uint32_t utf16_end = 0;  // the same span in UTF-16 code units
  bool invisible = false;       // a soft hyphen or joiner is inside the word

  friend bool operator==(const SpellingCandidate&, const SpellingCandidate&) = default;
};

// Splits at white space, skips tokens that look like addresses, paths,
// identifiers or numbers, and cuts the rest into words, handing each to
// `visit` in text order. One pass, nothing stored.
void for_each_spelling_candidate(std::string_view text,
                                 const std::function<void(const SpellingCandidate&)>& visit);
std::vector<SpellingCandidate> spelling_candidates(std::string_view text);

// Character index -> UTF-16 offset; a character above U+FFFF counts 2.
class PositionTable {
 public:
  explicit PositionTable(std::string_view text);
  // The offset of character `index`; the text's UTF-16 length for the index
  // just past the end; 0 beyond that.
  std::uint32_t utf16(std::size_t index) const {
    return index < offsets_.size() ? offsets_[index] : 0;
  }

 private:
  std::vector<std::uint32_t> offsets_;
};

}  // namespace tavrin::spell
