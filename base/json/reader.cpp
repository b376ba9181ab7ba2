#include "base/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/content.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace tavrin::json {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t has_zero_byte(std::uint64_t v) {
  return (v - kOnes) & ~v & kHighs;
}

// True when any of the 8 bytes needs a closer look inside a string:
// a quote, a backslash, a control byte or a non-ASCII byte.
inline bool special_in_word(std::uint64_t w) {
  std::uint64_t quote = has_zero_byte(w ^ (kOnes * '"'));
  std::uint64_t slash = has_zero_byte(w ^ (kOnes * '\\'));
  std::uint64_t ctrl = (w - kOnes * 0x20) & ~w & kHighs;
  return (quote | slash | ctrl | (w & kHighs)) != 0;
}

// The first byte from p on that needs a closer look inside a string (see
// special_in_word), or end. Most strings end within the first 16 bytes.
inline const char* plain_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, the compare with a space also takes every byte from 0x80 on.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                               _mm_cmplt_epi8(v, space));
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)))
      return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (special_in_word(w)) break;
    p += 8;
  }
  while (p != end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return p;
}

template <class Word>
inline bool same_word(const char* a, const char* b) {
  Word x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x == y;
}

// memcmp(a, b, n) == 0 without a call, for keys of a few bytes: whole words,
// the last one overlapping the one before.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (!same_word<std::uint64_t>(a + i, b + i)) return false;
    return same_word<std::uint64_t>(a + n - 8, b + n - 8);
  }
  if (n >= 4)
    return same_word<std::uint32_t>(a, b) && same_word<std::uint32_t>(a + n - 4, b + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Length of a valid UTF-8 sequence at p (non-ASCII lead), or 0 when invalid.
inline int utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  auto cont = [&](int i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string integer_text(std::string_view digits) {
  std::string s = "integer `";
  s += digits;
  s += '`';
  return s;
}

template <class I>
std::string integer_found(I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return integer_text(std::string_view(buf, r.ptr - buf));
}

std::string number_found(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64:
      return integer_found(n.u);
    case Number::Kind::I64:
      return integer_found(n.i);
    case Number::Kind::F64:
      return found_float_text(n.f);
  }
  return {};
}

// "\u{7f}": the escape that found-string texts use for invisible characters.
void append_code_point_escape(std::string& out, unsigned cp) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out += '}';
}

}  // namespace

// ---------------------------------------------------------------------------
// Error texts

std::string DecodeError::text() const {
  if (!has_position) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string found_float_text(double d) {
  std::string s = "floating point `";
  append_f64(s, d);
  s += '`';
  return s;
}

std::string found_string_text(std::string_view str) {
  std::string s = "string \"";
  for (std::size_t i = 0; i < str.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(str[i]);
    switch (c) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      case '\0':
        s += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_code_point_escape(s, c);
        } else if (c == 0xC2 && i + 1 < str.size() &&
                   static_cast<unsigned char>(str[i + 1]) <= 0x9F &&
                   static_cast<unsigned char>(str[i + 1]) >= 0x80) {
          // C1 controls (U+0080..U+009F) are as invisible as C0 ones.
          append_code_point_escape(s, static_cast<unsigned char>(str[++i]));
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  s += '"';
  return s;
}

std::string found_text(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return *v.if_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::U64:
      return integer_found(*v.if_u64());
    case Kind::I64:
      return integer_found(*v.if_i64());
    case Kind::F64:
      return found_float_text(*v.if_f64());
    case Kind::String:
      return found_string_text(*v.if_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return {};
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string unknown_variant(std::string_view word, const std::string_view* words, std::size_t n) {
  std::string s = "unknown variant `" + std::string(word) + "`, expected ";
  if (n == 0) return s + "there are no variants";
  if (n == 1) return s + "`" + std::string(words[0]) + "`";
  if (n == 2) return s + "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  s += "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += '`';
    s += words[i];
    s += '`';
  }
  return s;
}

// ---------------------------------------------------------------------------
// Cursor

int TextReader::peek_past_blanks() {
  while (p_ != end_) {
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return c;
    ++p_;
  }
  return -1;
}

bool TextReader::fail_at(const char* pos, std::string message) {
  if (failed_) return false;
  failed_ = true;
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < pos; ++q) {
    q = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(pos - q)));
    if (!q) break;
    ++line;
    line_start = q + 1;
  }
  error_ = DecodeError{std::move(message), line, static_cast<std::size_t>(pos - line_start), true};
  return false;
}

bool TextReader::fail_peek(std::string message) {
  return fail_at(p_ == end_ ? end_ : p_ + 1, std::move(message));
}

bool TextReader::fail_here(std::string message) {
  return fail_at(p_, std::move(message));
}

bool TextReader::fail_peek(const char* message) {
  return fail_peek(std::string(message));
}

bool TextReader::fail_here(const char* message) {
  return fail_here(std::string(message));
}

bool TextReader::enter() {
  if (--depth_ == 0) return fail_peek("recursion limit exceeded");
  ++p_;
  return true;
}

bool TextReader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (*p_++ != *rest) return fail_here("expected ident");
  }
  return true;
}

bool TextReader::decode_hex4(unsigned& out) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_here("EOF while parsing a string");
  }
  unsigned v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(p_[i]);
    if (h < 0) ok = false;
    v = v << 4 | static_cast<unsigned>(h & 15);
  }
  p_ += 4;
  if (!ok) return fail_here("invalid escape");
  out = v;
  return true;
}

bool TextReader::parse_escape(std::string& out, bool keep) {
  if (p_ == end_) return fail_here("EOF while parsing a string");
  char c = *p_++;
  char plain = 0;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      unsigned n;
      if (!decode_hex4(n)) return false;
      if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
      if (n >= 0xD800 && n <= 0xDBFF) {
        for (char want : {'\\', 'u'}) {
          if (p_ == end_) return fail_here("EOF while parsing a string");
          if (*p_++ != want) return fail_here("unexpected end of hex escape");
        }
        unsigned n2;
        if (!decode_hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
      }
      if (keep) append_utf8(out, n);
      return true;
    }
    default:
      return fail_here("invalid escape");
  }
  if (keep) out += plain;
  return true;
}

bool TextReader::scan_string(std::string_view& out) {
  const char* start = p_;
  bool escaped = false;
  bool bad_utf8 = false;
  while (true) {
    p_ = plain_run_end(p_, end_);
    if (p_ == end_) return fail_at(end_, "EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (escaped) {
        scratch_.append(start, p_);
        out = scratch_;
      } else {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      }
      ++p_;
      if (bad_utf8) return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(start, p_);
      ++p_;
      if (!parse_escape(scratch_, true)) return false;
      start = p_;
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // A run of non-ASCII text, one character at a time; an invalid byte is
    // reported once the string has ended.
    const auto* q = reinterpret_cast<const unsigned char*>(p_);
    const auto* stop = reinterpret_cast<const unsigned char*>(end_);
    while (q != stop && *q >= 0x80) {
      int n = utf8_sequence(q, stop);
      if (n == 0) {
        bad_utf8 = true;
        n = 1;
      }
      q += n;
    }
    p_ = reinterpret_cast<const char*>(q);
  }
}

bool TextReader::parse_number_raw(Number* out) {
  const char* start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ == end_) return fail_here("EOF while parsing a value");
  char c = *p_++;
  std::uint64_t sig = 0;
  bool overflow = false;
  if (c == '0') {
    if (p_ != end_ && is_digit(*p_)) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    // Up to 19 digits always fit; only longer numbers need the overflow check.
    const char* unchecked = p_ + std::min<std::ptrdiff_t>(18, end_ - p_);
    while (p_ != unchecked && is_digit(*p_)) {
      sig = sig * 10 + static_cast<std::uint64_t>(*p_ - '0');
      ++p_;
    }
    while (p_ != end_ && is_digit(*p_)) {
      std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
      if (!overflow && (sig > (UINT64_MAX - d) / 10)) overflow = true;
      if (!overflow) sig = sig * 10 + d;
      ++p_;
    }
  } else {
    return fail_here("invalid number");
  }
  bool is_float = overflow;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) {
      return p_ == end_ ? fail_peek("EOF while parsing a value") : fail_peek("invalid number");
    }
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  bool has_exponent = false;
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (!is_digit(*p_++)) return fail_here("invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
    is_float = true;
    has_exponent = true;
  }
  if (!out) {
    // A skipped number must still be one a reader could hold; only an
    // exponent or a very long text can take it past the float range.
    if (!is_float || (!has_exponent && p_ - start < 300)) return true;
    Number ignored;
    return parse_float_text(start, neg, ignored);
  }
  if (!is_float) {
    if (!neg || sig == 0) {
      out->kind = Number::Kind::U64;
      out->u = sig;
      return true;
    }
    if (sig <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out->kind = Number::Kind::I64;
      out->i = static_cast<std::int64_t>(0 - sig);
      return true;
    }
  }
  return parse_float_text(start, neg, *out);
}

bool TextReader::parse_float_text(const char* start, bool neg, Number& out) {
  double d = 0;
  auto r = std::from_chars(start, p_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the first digit.
    const char* q = start + neg;
    long mag = 0;
    bool seen_nonzero = false;
    long int_digits = 0;
    long lead_frac_zeros = 0;
    for (; q != p_ && is_digit(*q); ++q) {
      if (*q != '0') seen_nonzero = true;
      if (seen_nonzero) ++int_digits;
    }
    if (q != p_ && *q == '.') {
      for (++q; q != p_ && is_digit(*q); ++q) {
        if (!seen_nonzero && *q == '0')
          ++lead_frac_zeros;
        else
          seen_nonzero = true;
      }
    }
    long exp = 0;
    if (q != p_ && (*q == 'e' || *q == 'E')) {
      ++q;
      bool eneg = *q == '-';
      if (*q == '+' || *q == '-') ++q;
      for (; q != p_; ++q) exp = exp < 100000 ? exp * 10 + (*q - '0') : exp;
      if (eneg) exp = -exp;
    }
    mag = (int_digits > 0 ? int_digits - 1 : -(lead_frac_zeros + 1)) + exp;
    if (mag > 0) return fail_here("number out of range");
    d = neg ? -0.0 : 0.0;
  }
  out.kind = Number::Kind::F64;
  out.f = d;
  return true;
}

bool TextReader::fail_invalid_type(std::string_view expected) {
  int c = peek();
  switch (c) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      return fail_here(invalid_type("null", expected));
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      return fail_here(invalid_type("boolean `true`", expected));
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      return fail_here(invalid_type("boolean `false`", expected));
    case '"': {
      ++p_;
      std::string_view s;
      if (!scan_string(s)) return false;
      return fail_here(invalid_type(found_string_text(s), expected));
    }
    case '[':
      return fail_peek(invalid_type("sequence", expected));
    case '{':
      return fail_peek(invalid_type("map", expected));
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number_raw(&n)) return false;
        return fail_here(invalid_type(number_found(n), expected));
      }
      return fail_peek("expected value");
  }
}

bool TextReader::read_string(std::string& out, std::string_view expected) {
  if (peek() != '"') return fail_invalid_type(expected);
  ++p_;
  std::string_view s;
  if (!scan_string(s)) return false;
  // A string too long for out's buffer is built anew: assign would first
  // weigh whether s overlaps out.
  if (s.size() <= out.capacity())
    out.assign(s);
  else
    out = std::string(s);
  return true;
}

bool TextReader::read_bool(bool& out, std::string_view expected) {
  int c = peek();
  if (c == 't') {
    ++p_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++p_;
    out = false;
    return parse_ident("alse");
  }
  return fail_invalid_type(expected);
}

bool TextReader::read_number(Number& out, std::string_view expected) {
  int c = peek();
  if (c == '-' || is_digit(c)) return parse_number_raw(&out);
  return fail_invalid_type(expected);
}

bool TextReader::read_null_if_present(bool& was_null) {
  was_null = false;
  if (peek() != 'n') return true;
  ++p_;
  was_null = true;
  return parse_ident("ull");
}

bool TextReader::begin_object() {
  return enter();
}
bool TextReader::begin_array() {
  return enter();
}

bool TextReader::next_key(bool& first, std::string_view& key, bool& done) {
  bool guessed;
  return next_key(first, key, done, {}, guessed);
}

bool TextReader::next_key(bool& first, std::string_view& key, bool& done, std::string_view guess,
                          bool& guessed) {
  guessed = false;
  int c = peek();
  done = false;
  if (c == '}') {
    done = true;
    return true;
  }
  if (c == ',' && !first) {
    ++p_;
    c = peek();
  } else if (c < 0) {
    return fail_peek("EOF while parsing an object");
  } else if (first) {
    first = false;
  } else {
    return fail_peek("expected `,` or `}`");
  }
  if (c == '"') {
    ++p_;
    std::size_t n = guess.size();
    if (n != 0 && static_cast<std::size_t>(end_ - p_) > n && p_[n] == '"' &&
        same_bytes(p_, guess.data(), n)) {
      key = guess;
      p_ += n + 1;
      guessed = true;
      return true;
    }
    return scan_string(key);
  }
  if (c == '}') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  return fail_peek("key must be a string");
}

bool TextReader::colon_past_blanks() {
  int c = peek();
  if (c == ':') {
    ++p_;
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

bool TextReader::end_object() {
  int c = peek();
  if (c == '}') {
    ++p_;
    leave();
    return true;
  }
  if (c == ',') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("trailing characters");
}

bool TextReader::next_element(bool& first, bool& done) {
  int c = peek();
  done = false;
  if (c < 0) return fail_peek("EOF while parsing a list");
  if (c == ']') {
    done = true;
    return true;
  }
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return fail_peek("expected `,` or `]`");
  ++p_;
  c = peek();
  if (c == ']') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  return true;
}

bool TextReader::end_array() {
  int c = peek();
  if (c == ']') {
    ++p_;
    leave();
    return true;
  }
  if (c == ',') {
    ++p_;
    return peek() == ']' ? fail_peek("trailing comma") : fail_peek("trailing characters");
  }
  if (c < 0) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

void TextReader::settle_after_error(char close) {
  if (peek() == close) ++p_;
}

bool TextReader::finish() {
  if (failed_) return false;
  if (peek() < 0) return true;
  return fail_peek("trailing characters");
}

bool TextReader::read_value(Value& out) {
  return read_tree(out);
}

bool TextReader::read_content(Content& out) {
  return read_tree(out);
}

// One reader for parsed values and buffered content: they differ only in how
// an object keeps its members.
template <class Node>
bool TextReader::read_tree(Node& out) {
  int c = peek();
  if (c == '[') {
    if (!enter()) return false;
    std::vector<Node> items;
    bool first = true, done = false;
    while (true) {
      if (!next_element(first, done)) return false;
      if (done) break;
      items.emplace_back();
      if (!read_tree(items.back())) return false;
    }
    if (!end_array()) return false;
    out = Node(std::move(items));
    return true;
  }
  if (c == '{') {
    if (!enter()) return false;
    std::vector<std::pair<std::string, Node>> members;
    bool first = true, done = false;
    std::string_view key;
    while (true) {
      if (!next_key(first, key, done)) return false;
      if (done) break;
      members.emplace_back(std::string(key), Node());
      if (!colon() || !read_tree(members.back().second)) return false;
    }
    if (!end_object()) return false;
    if constexpr (std::is_same_v<Node, Value>)
      out = Value(Object::from_unsorted(std::move(members)));
    else
      out = Content(std::move(members));
    return true;
  }
  if constexpr (std::is_same_v<Node, Value>) {
    return read_scalar(out);
  } else {
    Value leaf;
    if (!read_scalar(leaf)) return false;
    out = Content(std::move(leaf));
    return true;
  }
}

bool TextReader::read_scalar(Value& out) {
  int c = peek();
  switch (c) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      ++p_;
      out = Value();
      return parse_ident("ull");
    case 't':
      ++p_;
      out = Value(true);
      return parse_ident("rue");
    case 'f':
      ++p_;
      out = Value(false);
      return parse_ident("alse");
    case '"': {
      ++p_;
      std::string_view s;
      if (!scan_string(s)) return false;
      out = Value(std::string(s));
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number_raw(&n)) return false;
        switch (n.kind) {
          case Number::Kind::U64:
            out = Value(static_cast<unsigned long long>(n.u));
            break;
          case Number::Kind::I64:
            out = Value(static_cast<long long>(n.i));
            break;
          case Number::Kind::F64:
            out = Value(n.f);
            break;
        }
        return true;
      }
      return fail_peek("expected value");
  }
}

// Skips one value of any depth without recursion: the open containers are
// kept as a string of brackets.
bool TextReader::skip_value() {
  std::string open;
  while (true) {
    int c = peek();
    bool container = false;
    switch (c) {
      case -1:
        return fail_peek("EOF while parsing a value");
      case 'n':
        ++p_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++p_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++p_;
        if (!parse_ident("alse")) return false;
        break;
      case '"': {
        ++p_;
        std::string_view s;
        if (!scan_string(s)) return false;
        break;
      }
      case '[':
      case '{':
        ++p_;
        open += static_cast<char>(c);
        container = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!parse_number_raw(nullptr)) return false;
          break;
        }
        return fail_peek("expected value");
    }
    // After a scalar or a container opening: close what is finished.
    bool accept_comma = !container;
    bool after_comma = false;
    while (true) {
      if (open.empty()) return true;
      char frame = open.back();
      int n = peek();
      if (n == ',' && accept_comma) {
        ++p_;
        after_comma = true;
        break;
      }
      if ((n == ']' && frame == '[') || (n == '}' && frame == '{')) {
        ++p_;
        open.pop_back();
        accept_comma = true;
        continue;
      }
      if (n < 0)
        return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma)
        return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // The next element, or the next key and its colon; the same errors as
    // read_value gives at these places.
    int k = peek();
    if (open.back() == '[') {
      if (after_comma && k == ']') return fail_peek("trailing comma");
      continue;
    }
    if (after_comma && k == '}') return fail_peek("trailing comma");
    if (k < 0) return fail_peek("EOF while parsing a value");
    if (k != '"') return fail_peek("key must be a string");
    ++p_;
    std::string_view s;
    if (!scan_string(s) || !colon()) return false;
  }
}

Decoded<Value> parse(std::string_view text) {
  TextReader r(text);
  Value v;
  if (!r.read_value(v) || !r.finish()) return std::unexpected(r.take_error());
  return v;
}

// ---------------------------------------------------------------------------
// Codec helpers

namespace detail {

std::string struct_text(RecordForm form, std::string_view name) {
  return (form == RecordForm::StructVariant ? "struct variant " : "struct ") + std::string(name);
}

std::string struct_length_text(RecordForm form, std::string_view name, std::size_t n) {
  return struct_text(form, name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

std::string in_sequence_text(std::size_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

static bool match_word(std::string_view w, const std::string_view* words, std::size_t n,
                       std::size_t& index) {
  for (std::size_t i = 0; i < n; ++i) {
    if (words[i] == w) {
      index = i;
      return true;
    }
  }
  return false;
}

// A word of the list; an unknown one reads as the catch-all when there is one.
static bool match_word(std::string_view w, const WordList& list, std::size_t& index) {
  if (match_word(w, list.names, list.n, index)) return true;
  index = list.catch_all;
  return list.catch_all < list.n;
}

bool read_words_text(TextReader& r, const WordList& list, std::size_t& index, bool& value_follows) {
  value_follows = false;
  int c = r.peek();
  if (c == '"') {
    r.eat();
    std::string_view w;
    if (!r.scan_string(w)) return false;
    if (!match_word(w, list, index)) return r.fail_here(unknown_variant(w, list.names, list.n));
    if (index == list.carrier) return r.fail_here(invalid_type("unit variant", "newtype variant"));
    return true;
  }
  if (c != '{') {
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    return r.fail_peek("expected value");
  }
  if (!r.enter()) return false;
  c = r.peek();
  if (c < 0) return r.fail_peek("EOF while parsing an object");
  if (c != '"') return r.fail_invalid_type("variant identifier");
  r.eat();
  std::string_view w;
  if (!r.scan_string(w)) return false;
  if (!match_word(w, list, index)) return r.fail_here(unknown_variant(w, list.names, list.n));
  if (!r.colon()) return false;
  if (index == list.carrier) {
    value_follows = true;
    return true;
  }
  bool was_null = false;
  if (!r.read_null_if_present(was_null)) return false;
  if (!was_null) return r.fail_invalid_type("unit");
  return close_word_text(r);
}

bool close_word_text(TextReader& r) {
  int c = r.peek();
  if (c == '}') {
    r.eat();
    r.leave();
    return true;
  }
  if (c < 0) return r.fail_here("EOF while parsing an object");
  return r.fail_here("expected value");
}

namespace {

// The string of a word, or nullptr.
const std::string* word_string(const Value& v) {
  return v.if_string();
}
const std::string* word_string(const Content& c) {
  const Value* leaf = c.if_leaf();
  return leaf ? leaf->if_string() : nullptr;
}
const Object* members_of(const Value& v) {
  return v.if_object();
}
Content::Map* members_of(Content& c) {
  return c.if_map();
}
// Buffered content may also name a word by its index, where the words allow
// it; a parsed value never.
const std::uint64_t* word_index(const Value&, const WordList&) {
  return nullptr;
}
const std::uint64_t* word_index(const Content& c, const WordList& list) {
  if (list.content != ContentWords::IndexOrUnitMap) return nullptr;
  const Value* leaf = c.if_leaf();
  return leaf ? leaf->if_u64() : nullptr;
}
bool is_unit(const Value& v, const WordList&) {
  return v.is_null();
}
// Buffered content may also take an empty map for "no value", where the
// words allow it.
bool is_unit(const Content& c, const WordList& list) {
  return list.content == ContentWords::Strict ? c.is_null() : c.is_unit();
}

// A word from a parsed value or buffered content: a string, or a map whose
// single key is the word and whose value is null (the carrier's value); in
// buffered content, for words that allow it, also the word's index (past the
// last one: the catch-all, if any).
template <class Src>
bool read_words_tree(Src& v, const WordList& list, std::size_t& index, Src*& carried,
                     std::string& err) {
  carried = nullptr;
  std::string_view w;
  Src* payload = nullptr;
  if (const std::string* s = word_string(v)) {
    w = *s;
  } else if (const std::uint64_t* i = word_index(v, list)) {
    if (*i >= list.n && list.catch_all >= list.n) {
      err = invalid_value("integer `" + std::to_string(*i) + "`",
                          "variant index 0 <= i < " + std::to_string(list.n));
      return false;
    }
    w = list.names[*i < list.n ? *i : list.catch_all];
  } else if (auto* o = members_of(v)) {
    if (o->size() != 1) {
      err = "invalid value: map, expected map with a single key";
      return false;
    }
    w = o->begin()->first;
    payload = &o->begin()->second;
  } else {
    err = invalid_type(found_text(v), "string or map");
    return false;
  }
  if (!match_word(w, list, index)) {
    err = unknown_variant(w, list.names, list.n);
    return false;
  }
  if (index == list.carrier) {
    if (!payload) {
      err = invalid_type("unit variant", "newtype variant");
      return false;
    }
    carried = payload;
    return true;
  }
  if (payload && !is_unit(*payload, list)) {
    err = invalid_type(found_text(*payload), "unit");
    return false;
  }
  return true;
}

}  // namespace

bool read_words_value(const Value& v, const WordList& list, std::size_t& index,
                      const Value*& carried, std::string& err) {
  return read_words_tree(v, list, index, carried, err);
}

bool read_words_buffered(Content& c, const WordList& list, std::size_t& index, Content*& carried,
                         std::string& err) {
  return read_words_tree(c, list, index, carried, err);
}

bool read_tag_text(TextReader& r, const std::string_view* words, std::size_t n,
                   std::size_t& index) {
  int c = r.peek();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  if (c != '"') return r.fail_invalid_type("variant identifier");
  r.eat();
  std::string_view w;
  if (!r.scan_string(w)) return false;
  if (match_word(w, words, n, index)) return true;
  return r.fail_here(unknown_variant(w, words, n));
}

bool read_tag_value(const Value& v, const std::string_view* words, std::size_t n,
                    std::size_t& index, std::string& err) {
  const std::string* w = v.if_string();
  if (!w) {
    err = invalid_type(found_text(v), "variant identifier");
    return false;
  }
  if (match_word(*w, words, n, index)) return true;
  err = unknown_variant(*w, words, n);
  return false;
}

bool read_tag_buffered(const Content& c, const std::string_view* words, std::size_t n,
                       std::size_t& index, std::string& err) {
  if (const Value* leaf = c.if_leaf()) return read_tag_value(*leaf, words, n, index, err);
  err = invalid_type(found_text(c), "variant identifier");
  return false;
}

bool read_u64_text(TextReader& r, std::uint64_t max, std::string_view expected,
                   std::uint64_t& out) {
  Number n;
  if (!r.read_number(n, expected)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u > max) return r.fail_here(invalid_value(integer_found(n.u), expected));
      out = n.u;
      return true;
    case Number::Kind::I64:
      return r.fail_here(invalid_value(integer_found(n.i), expected));
    case Number::Kind::F64:
      return r.fail_here(invalid_type(found_float_text(n.f), expected));
  }
  return false;
}

bool read_i64_text(TextReader& r, std::int64_t min, std::int64_t max, std::string_view expected,
                   std::int64_t& out) {
  Number n;
  if (!r.read_number(n, expected)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u > static_cast<std::uint64_t>(max))
        return r.fail_here(invalid_value(integer_found(n.u), expected));
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Kind::I64:
      if (n.i < min) return r.fail_here(invalid_value(integer_found(n.i), expected));
      out = n.i;
      return true;
    case Number::Kind::F64:
      return r.fail_here(invalid_type(found_float_text(n.f), expected));
  }
  return false;
}

bool read_u64_value(const Value& v, std::uint64_t max, std::string_view expected,
                    std::uint64_t& out, std::string& err) {
  if (const auto* u = v.if_u64()) {
    if (*u <= max) {
      out = *u;
      return true;
    }
    err = invalid_value(found_text(v), expected);
    return false;
  }
  if (v.if_i64()) {
    err = invalid_value(found_text(v), expected);
    return false;
  }
  err = invalid_type(found_text(v), expected);
  return false;
}

bool read_i64_value(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected,
                    std::int64_t& out, std::string& err) {
  if (const auto* u = v.if_u64()) {
    if (*u <= static_cast<std::uint64_t>(max)) {
      out = static_cast<std::int64_t>(*u);
      return true;
    }
    err = invalid_value(found_text(v), expected);
    return false;
  }
  if (const auto* i = v.if_i64()) {
    if (*i >= min) {
      out = *i;
      return true;
    }
    err = invalid_value(found_text(v), expected);
    return false;
  }
  err = invalid_type(found_text(v), expected);
  return false;
}

bool read_f64_text(TextReader& r, std::string_view expected, double& out) {
  Number n;
  if (!r.read_number(n, expected)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      out = static_cast<double>(n.u);
      break;
    case Number::Kind::I64:
      out = static_cast<double>(n.i);
      break;
    case Number::Kind::F64:
      out = n.f;
      break;
  }
  return true;
}

bool read_f64_value(const Value& v, std::string_view expected, double& out, std::string& err) {
  if (auto d = v.as_f64()) {
    out = *d;
    return true;
  }
  err = invalid_type(found_text(v), expected);
  return false;
}

}  // namespace detail

}  // namespace tavrin::json
