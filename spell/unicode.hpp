// Characters of a text: UTF-8 decoding to Unicode scalar values and the few
// character properties the checks need (ICU behind the non-ASCII cases).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::spell {

// A text as scalar values, with the byte offset of each one and, last, the
// text's byte length. A byte that starts no valid sequence reads as U+FFFD.
struct DecodedText {
  std::u32string chars;
  std::vector<std::uint32_t> offsets;

  // The bytes of characters [start, end) of `text`, the text decoded here.
  std::string_view slice(std::string_view text, std::size_t start, std::size_t end) const {
    return text.substr(offsets[start], offsets[end] - offsets[start]);
  }
};

DecodedText decode_utf8(std::string_view text);
// The same into `out`, reusing its buffers.
void decode_utf8(std::string_view text, DecodedText& out);

// The sequence of `len` bytes at `p` that is not ASCII: its value and length,
// or U+FFFD and 1 when it is no valid UTF-8.
char32_t decode_multibyte(const unsigned char* p, std::size_t len, std::size_t& used);

// The character at `pos`, moving `pos` past it; an invalid byte reads as
// U+FFFD and is skipped alone, as in decode_utf8.
inline char32_t next_char(std::string_view text, std::size_t& pos) {
  auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  std::size_t used;
  char32_t c = decode_multibyte(reinterpret_cast<const unsigned char*>(text.data()) + pos,
                                text.size() - pos, used);
  pos += used;
  return c;
}
bool is_valid_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);

// Property lookups beyond ASCII.
bool is_white_space_above_ascii(char32_t c);
bool is_alphabetic_above_ascii(char32_t c);
bool is_mark_from_u0300(char32_t c);

// The Unicode White_Space property.
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return is_white_space_above_ascii(c);
}
// The Alphabetic property.
inline bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return is_alphabetic_above_ascii(c);
}
// A letter of a word to check or to count: an ASCII letter, U+0027, U+2019,
// or an Alphabetic character from U+00AA up.
inline bool is_word_char(char32_t c) {
  if (c < 0x80) return c == '\'' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return c == U'\u2019' || (c >= 0xAA && is_alphabetic_above_ascii(c));
}
inline bool is_apostrophe(char32_t c) {
  return c == U'\'' || c == U'\u2019';
}
// A combining mark (general category M): part of the letter before it, as
// the accents of decomposed text are. None lies below U+0300.
inline bool is_combining_mark(char32_t c) {
  return c >= 0x300 && is_mark_from_u0300(c);
}

// A character that shows nothing (Default_Ignorable_Code_Point): soft
// hyphen, joiners, direction marks and isolates, variation selectors,
// U+FEFF and the rest. A word that holds one is still one word.
bool is_default_ignorable_from_u034f(char32_t c);
inline bool is_invisible_in_word(char32_t c) {
  if (c < 0x34F) return c == U'\u00AD';
  return is_default_ignorable_from_u034f(c);
}
// `word` without those characters: `word` itself when it has none, else a
// copy without them, kept in `buffer`.
std::string_view without_invisibles(std::string_view word, std::string& buffer);

// `text` in normalisation form C: `text` itself when it is in that form
// already (most text), else its composed form, kept in `buffer`.
std::string_view composed(std::string_view text, std::string& buffer);

bool is_lower(char32_t c);
bool is_upper(char32_t c);
// Simple case mappings.
char32_t to_lower(char32_t c);
char32_t to_title(char32_t c);

// Full lowercasing of a word, for comparison with word lists.
void append_lower(std::string& out, std::u32string_view word);

}  // namespace tavrin::spell
