#include "spell/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>

namespace tavrin::spell {
namespace {

// Length of the sequence starting at `p` and its value, or 0 when the bytes
// are no valid UTF-8 (overlong forms, surrogates and values above U+10FFFF too).
std::size_t read_sequence(const unsigned char* p, std::size_t left, char32_t& out) {
  unsigned char b = p[0];
  if (b < 0x80) {
    out = b;
    return 1;
  }
  std::size_t n;
  char32_t c, min;
  if ((b & 0xE0) == 0xC0) {
    n = 2, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, c = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return n;
}

}  // namespace

char32_t decode_multibyte(const unsigned char* p, std::size_t len, std::size_t& used) {
  char32_t c;
  used = read_sequence(p, len, c);
  if (used) return c;
  used = 1;
  return U'\uFFFD';
}

void decode_utf8(std::string_view text, DecodedText& out) {
  out.chars.clear();
  out.offsets.clear();
  out.chars.reserve(text.size());
  out.offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    out.offsets.push_back(static_cast<std::uint32_t>(i));
    out.chars.push_back(next_char(text, i));
  }
  out.offsets.push_back(static_cast<std::uint32_t>(text.size()));
}

DecodedText decode_utf8(std::string_view text) {
  DecodedText out;
  decode_utf8(text, out);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t n = read_sequence(p + i, text.size() - i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space_above_ascii(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic_above_ascii(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_mark_from_u0300(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

bool is_default_ignorable_from_u034f(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

std::string_view without_invisibles(std::string_view word, std::string& buffer) {
  // ASCII is never one of them.
  if (std::all_of(word.begin(), word.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return word;
  }
  buffer.clear();
  bool dropped = false;
  for (std::size_t i = 0; i < word.size();) {
    std::size_t at = i;
    if (is_invisible_in_word(next_char(word, i))) {
      dropped = true;
    } else {
      buffer.append(word, at, i - at);
    }
  }
  return dropped ? std::string_view(buffer) : word;
}

std::string_view composed(std::string_view text, std::string& buffer) {
  // Characters below U+0300 (lead bytes below 0xCC) are composed and
  // compose with nothing: most Latin text, Polish and French included,
  // needs no look-up.
  bool below_marks = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0xCC; });
  if (below_marks || text.size() > INT32_MAX) return text;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
  if (U_FAILURE(status) || nfc->isNormalizedUTF8(piece, status) || U_FAILURE(status)) return text;
  buffer.clear();
  icu::StringByteSink<std::string> sink(&buffer, static_cast<std::int32_t>(text.size()));
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  // Without ICU's data the text stays as written.
  return U_FAILURE(status) ? text : std::string_view(buffer);
}

bool is_lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

char32_t to_lower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

char32_t to_title(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
  return static_cast<char32_t>(u_totitle(static_cast<UChar32>(c)));
}

void append_lower(std::string& out, std::u32string_view word) {
  for (char32_t c : word) {
    // The only unconditional full lowercase mapping longer than one
    // character; the context-dependent ones (final sigma) never matter for
    // the Latin word lists compared against.
    if (c == U'\u0130') {
      out += "i\u0307";
      continue;
    }
    append_utf8(out, to_lower(c));
  }
}

}  // namespace tavrin::spell
