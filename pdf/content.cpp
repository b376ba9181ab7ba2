#include "pdf/content.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrin::pdf {

Operand Operand::name(std::string bytes) {
  Operand o;
  o.kind = Kind::Name;
  o.bytes = std::move(bytes);
  return o;
}

Operand Operand::string(std::string bytes, bool hex) {
  Operand o;
  o.kind = Kind::String;
  o.bytes = std::move(bytes);
  o.flag = hex;
  return o;
}

Operand Operand::integer_value(std::int64_t value) {
  Operand o;
  o.kind = Kind::Integer;
  o.integer = value;
  return o;
}

Operand Operand::real_value(float value) {
  Operand o;
  o.kind = Kind::Real;
  o.real = value;
  return o;
}

Operand Operand::array(std::vector<Operand> items) {
  Operand o;
  o.kind = Kind::Array;
  o.items = std::move(items);
  return o;
}

float Operand::number() const {
  if (kind == Kind::Integer) return static_cast<float>(integer);
  if (kind == Kind::Real) return real;
  return 0.0f;
}

const Operand* Operand::find(std::string_view key) const {
  if (kind != Kind::Dictionary) return nullptr;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2)
    if (items[i].bytes == key) return &items[i + 1];
  return nullptr;
}

namespace {

// Character classes of the content syntax, looked up once per byte.
enum : std::uint8_t { kSpace = 1, kDelimiter = 2, kLiteralSpecial = 4 };

constexpr std::array<std::uint8_t, 256> kCharClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned char c : {'\0', '\t', '\n', '\f', '\r', ' '}) t[c] |= kSpace;
  for (unsigned char c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'}) t[c] |= kDelimiter;
  // Bytes that end a plain run inside a literal string.
  for (unsigned char c : {'(', ')', '\\', '\r'}) t[c] |= kLiteralSpecial;
  return t;
}();

bool is_space(unsigned char c) {
  return kCharClass[c] & kSpace;
}

bool is_delimiter(unsigned char c) {
  return kCharClass[c] & kDelimiter;
}

bool is_regular(unsigned char c) {
  return !(kCharClass[c] & (kSpace | kDelimiter));
}

// The length of the plain run at the start of [p, end): bytes up to the
// first one that ends a run inside a literal string. Sixteen bytes are tested
// at once where the processor has the instructions for it, else eight (a
// zero-byte test on the bytes xor each special byte, exact about whether any
// byte matches).
std::size_t literal_run(const char* p, const char* end) {
  const char* q = p;
#if defined(__SSE2__)
  const __m128i open = _mm_set1_epi8('('), close = _mm_set1_epi8(')');
  const __m128i escape = _mm_set1_epi8('\\'), cr = _mm_set1_epi8('\r');
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, escape), _mm_cmpeq_epi8(v, cr)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask) return static_cast<std::size_t>(q - p) + std::countr_zero(mask);
    q += 16;
  }
#else
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, sizeof w);
    if (zero_byte(w ^ (ones * '(')) | zero_byte(w ^ (ones * ')')) | zero_byte(w ^ (ones * '\\')) |
        zero_byte(w ^ (ones * '\r')))
      break;
    q += 8;
  }
#endif
  while (q < end && !(kCharClass[static_cast<unsigned char>(*q)] & kLiteralSpecial)) ++q;
  return static_cast<std::size_t>(q - p);
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a numeric token; false when the word is no number (it is then an
// operator, as lenient readers treat such words).
bool read_number_word(std::string_view word, Operand& out) {
  std::string_view digits = word;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  bool has_digit = false, has_dot = false;
  for (char c : digits) {
    if (c >= '0' && c <= '9') {
      has_digit = true;
    } else if (c == '.' && !has_dot) {
      has_dot = true;
    } else {
      return false;
    }
  }
  if (!has_digit) return false;
  if (!has_dot) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      out.kind = Operand::Kind::Integer;
      out.integer = negative ? -value : value;
      return true;
    }
    // Too large for an integer: keep it as a real.
  }
  float value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                   std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    value = has_dot && digits.find_first_not_of("0.") == std::string_view::npos
                ? 0.0f
                : std::numeric_limits<float>::infinity();
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    return false;
  }
  out.kind = Operand::Kind::Real;
  out.real = negative ? -value : value;
  out.bytes.assign(word);
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // 1 with the next operation in `out`, 0 at the end, -1 on an error.
  int next(OperationView& out) {
    // The operands of the operation before stay readable while this one is
    // handled.
    current_ ^= 1;
    count_ = 0;
    std::size_t op_start = std::string_view::npos;
    bool had_comment = false;
    while (true) {
      if (skip_blanks()) had_comment |= op_start != std::string_view::npos;
      // Operands without an operator show nothing; they are left out.
      if (p_ >= s_.size()) return 0;
      if (op_start == std::string_view::npos) op_start = p_;
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (!is_regular(c)) {
        if (!read_object(grab(), 0)) return -1;
        continue;
      }
      std::size_t word_start = p_;
      std::string_view word = read_word();
      Operand& o = grab();
      if (keyword_operand(word, o) || read_number_word(word, o)) continue;
      --count_;
      if (word == "BI") {
        count_ = 0;
        if (!read_inline_image(word_start)) return -1;
        out = {"BI", std::span<const Operand>(slots().data(), count_), image_source_};
        return 1;
      }
      out = {word, std::span<const Operand>(slots().data(), count_),
             had_comment ? std::string_view() : s_.substr(op_start, p_ - op_start)};
      return 1;
    }
  }

  std::unexpected<Error> fail() const {
    return std::unexpected(Error(error_ + " at offset " + std::to_string(error_at_)));
  }

  Result<std::vector<Operation>> run() {
    std::vector<Operation> ops;
    ops.reserve(s_.size() / 12 + 1);
    OperationView view;
    while (true) {
      int got = next(view);
      if (got < 0) return fail();
      if (got == 0) break;
      Operation op(std::string(view.op));
      op.operands.reserve(count_);
      for (std::size_t i = 0; i < count_; ++i) op.operands.push_back(std::move(slots()[i]));
      op.source = view.source;
      ops.push_back(std::move(op));
    }
    return ops;
  }

 private:
  static constexpr int kMaxDepth = 64;

  // A cleared operand slot for the current operation; slots keep the room
  // their strings and arrays had, so that reading allocates rarely.
  Operand& grab() {
    std::vector<Operand>& slots = slot_sets_[current_];
    if (count_ == slots.size()) {
      slots.emplace_back();
      return slots[count_++];
    }
    Operand& o = slots[count_++];
    o.kind = Operand::Kind::Null;
    o.flag = false;
    o.integer = 0;
    o.real = 0;
    o.bytes.clear();
    o.items.clear();
    return o;
  }

  bool error(std::string message) {
    error_ = std::move(message);
    error_at_ = p_;
    return false;
  }

  // Skips white space and comments; true when a comment was skipped.
  bool skip_blanks() {
    bool comment = false;
    while (p_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (is_space(c)) {
        ++p_;
      } else if (c == '%') {
        comment = true;
        while (p_ < s_.size() && s_[p_] != '\n' && s_[p_] != '\r') ++p_;
      } else {
        break;
      }
    }
    return comment;
  }

  std::string_view read_word() {
    std::size_t start = p_;
    while (p_ < s_.size() && is_regular(static_cast<unsigned char>(s_[p_]))) ++p_;
    return s_.substr(start, p_ - start);
  }

  static bool keyword_operand(std::string_view word, Operand& o) {
    if (word == "true" || word == "false") {
      o.kind = Operand::Kind::Boolean;
      o.flag = word == "true";
      return true;
    }
    if (word == "null") {
      o.kind = Operand::Kind::Null;
      return true;
    }
    return false;
  }

  bool read_object(Operand& o, int depth) {
    if (depth > kMaxDepth) return error("objects nested too deeply");
    skip_blanks();
    if (p_ >= s_.size()) return error("unexpected end of content");
    unsigned char c = static_cast<unsigned char>(s_[p_]);
    switch (c) {
      case '/':
        ++p_;
        return read_name(o);
      case '(':
        ++p_;
        return read_literal(o);
      case '<':
        if (p_ + 1 < s_.size() && s_[p_ + 1] == '<') {
          p_ += 2;
          return read_dictionary(o, depth);
        }
        ++p_;
        return read_hex(o);
      case '[':
        ++p_;
        return read_array(o, depth);
      default:
        break;
    }
    if (!is_regular(c)) return error(std::string("unexpected '") + static_cast<char>(c) + "'");
    std::string_view word = read_word();
    if (keyword_operand(word, o) || read_number_word(word, o)) return true;
    p_ -= word.size();
    return error("unexpected word '" + std::string(word) + "' inside an object");
  }

  bool read_name(Operand& o) {
    o.kind = Operand::Kind::Name;
    while (p_ < s_.size() && is_regular(static_cast<unsigned char>(s_[p_]))) {
      char c = s_[p_++];
      if (c == '#' && p_ + 1 < s_.size()) {
        int hi = hex_value(static_cast<unsigned char>(s_[p_]));
        int lo = hex_value(static_cast<unsigned char>(s_[p_ + 1]));
        if (hi >= 0 && lo >= 0) {
          o.bytes.push_back(static_cast<char>(hi * 16 + lo));
          p_ += 2;
          continue;
        }
      }
      o.bytes.push_back(c);
    }
    return true;
  }

  bool read_literal(Operand& o) {
    o.kind = Operand::Kind::String;
    int nesting = 1;
    std::string& out = o.bytes;
    while (p_ < s_.size()) {
      const std::size_t run = p_ + literal_run(s_.data() + p_, s_.data() + s_.size());
      out.append(s_.data() + p_, run - p_);
      p_ = run;
      if (p_ >= s_.size()) break;
      char c = s_[p_++];
      if (c == '(') {
        ++nesting;
      } else if (c == ')') {
        if (--nesting == 0) return true;
      } else if (c == '\r') {
        // An unescaped end of line reads as one line feed.
        if (p_ < s_.size() && s_[p_] == '\n') ++p_;
        c = '\n';
      } else if (c == '\\') {
        if (p_ >= s_.size()) break;
        char e = s_[p_++];
        switch (e) {
          case 'n':
            c = '\n';
            break;
          case 'r':
            c = '\r';
            break;
          case 't':
            c = '\t';
            break;
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case '\r':
            if (p_ < s_.size() && s_[p_] == '\n') ++p_;
            continue;
          case '\n':
            continue;
          default:
            if (e >= '0' && e <= '7') {
              int value = e - '0';
              for (int i = 0; i < 2 && p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '7'; ++i)
                value = value * 8 + (s_[p_++] - '0');
              c = static_cast<char>(value & 0xff);
            } else {
              c = e;  // \( \) \\ and unknown escapes: the character itself
            }
        }
      }
      out.push_back(c);
    }
    return error("unterminated string");
  }

  bool read_hex(Operand& o) {
    o.kind = Operand::Kind::String;
    o.flag = true;
    int high = -1;
    while (p_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[p_++]);
      if (c == '>') {
        if (high >= 0) o.bytes.push_back(static_cast<char>(high << 4));
        return true;
      }
      if (is_space(c)) continue;
      int v = hex_value(c);
      if (v < 0) {
        --p_;
        return error("bad character in hexadecimal string");
      }
      if (high < 0) {
        high = v;
      } else {
        o.bytes.push_back(static_cast<char>(high * 16 + v));
        high = -1;
      }
    }
    return error("unterminated hexadecimal string");
  }

  bool read_array(Operand& o, int depth) {
    o.kind = Operand::Kind::Array;
    while (true) {
      skip_blanks();
      if (p_ >= s_.size()) return error("unterminated array");
      if (s_[p_] == ']') {
        ++p_;
        return true;
      }
      Operand item;
      if (!read_object(item, depth + 1)) return false;
      o.items.push_back(std::move(item));
    }
  }

  bool read_dictionary(Operand& o, int depth) {
    o.kind = Operand::Kind::Dictionary;
    while (true) {
      skip_blanks();
      if (p_ >= s_.size()) return error("unterminated dictionary");
      if (s_[p_] == '>') {
        if (p_ + 1 < s_.size() && s_[p_ + 1] == '>') {
          p_ += 2;
          return true;
        }
        return error("unexpected '>'");
      }
      if (s_[p_] != '/') return error("dictionary key is not a name");
      ++p_;
      Operand key;
      if (!read_name(key)) return false;
      Operand value;
      if (!read_object(value, depth + 1)) return false;
      o.items.push_back(std::move(key));
      o.items.push_back(std::move(value));
    }
  }

  // The byte count of unfiltered image data, or 0 when it cannot be known.
  static std::size_t inline_image_size(std::span<const Operand> image) {
    auto get = [&image](std::string_view shortk, std::string_view longk) -> const Operand* {
      for (std::size_t i = 0; i + 1 < image.size(); i += 2)
        if (image[i].bytes == shortk || image[i].bytes == longk) return &image[i + 1];
      return nullptr;
    };
    if (get("F", "Filter")) return 0;
    const Operand* w = get("W", "Width");
    const Operand* h = get("H", "Height");
    if (!w || !h || w->kind != Operand::Kind::Integer || h->kind != Operand::Kind::Integer ||
        w->integer <= 0 || h->integer <= 0 || w->integer > (1 << 20) || h->integer > (1 << 20))
      return 0;
    const Operand* mask = get("IM", "ImageMask");
    std::int64_t bpc = 1, comps = 1;
    if (!mask || mask->kind != Operand::Kind::Boolean || !mask->flag) {
      const Operand* b = get("BPC", "BitsPerComponent");
      const Operand* cs = get("CS", "ColorSpace");
      if (!b || b->kind != Operand::Kind::Integer || !cs) return 0;
      bpc = b->integer;
      if (cs->kind == Operand::Kind::Array) {
        if (cs->items.empty() || (cs->items[0].bytes != "I" && cs->items[0].bytes != "Indexed"))
          return 0;
      } else if (cs->bytes == "G" || cs->bytes == "DeviceGray") {
        comps = 1;
      } else if (cs->bytes == "RGB" || cs->bytes == "DeviceRGB") {
        comps = 3;
      } else if (cs->bytes == "CMYK" || cs->bytes == "DeviceCMYK") {
        comps = 4;
      } else {
        return 0;
      }
      if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16) return 0;
    }
    std::int64_t stride = (w->integer * comps * bpc + 7) / 8;
    return static_cast<std::size_t>(stride * h->integer);
  }

  // True when "EI" stands at `at` as a word of its own.
  bool ei_at(std::size_t at) const {
    if (at + 2 > s_.size() || s_[at] != 'E' || s_[at + 1] != 'I') return false;
    return at + 2 == s_.size() || !is_regular(static_cast<unsigned char>(s_[at + 2]));
  }

  bool read_inline_image(std::size_t start) {
    while (true) {
      skip_blanks();
      if (p_ >= s_.size()) return error("inline image without ID");
      if (is_regular(static_cast<unsigned char>(s_[p_]))) {
        std::size_t at = p_;
        std::string_view word = read_word();
        if (word == "ID") break;
        p_ = at;
      }
      Operand& key = grab();
      if (!read_object(key, 1)) return false;
      if (key.kind != Operand::Kind::Name) return error("inline image key is not a name");
      if (!read_object(grab(), 1)) return false;
    }
    const std::span<const Operand> image(slots().data(), count_);
    if (p_ < s_.size() && is_space(static_cast<unsigned char>(s_[p_]))) ++p_;
    std::size_t data = p_;
    std::size_t end = std::string_view::npos;
    std::size_t known = inline_image_size(image);
    for (std::size_t i = 0; i + 1 < image.size() && !known; i += 2) {
      const Operand& key = image[i];
      const Operand& value = image[i + 1];
      if ((key.bytes == "L" || key.bytes == "Length") && value.kind == Operand::Kind::Integer &&
          value.integer > 0)
        known = static_cast<std::size_t>(value.integer);
    }
    std::size_t data_end = data;
    if (known && data + known <= s_.size()) {
      std::size_t q = data + known;
      while (q < s_.size() && is_space(static_cast<unsigned char>(s_[q]))) ++q;
      if (ei_at(q)) end = q + 2, data_end = data + known;
    }
    if (end == std::string_view::npos) {
      // Data of unknown length ends at the first "EI" that follows white space.
      for (std::size_t q = data; q + 2 <= s_.size(); ++q) {
        if ((q == data || is_space(static_cast<unsigned char>(s_[q - 1]))) && ei_at(q)) {
          end = q + 2;
          // The white space before it may be the data's last byte: a
          // decoder stops at the end of its own data.
          data_end = q;
          break;
        }
      }
    }
    if (end == std::string_view::npos) return error("inline image without EI");
    p_ = end;
    image_source_ = s_.substr(start, end - start);
    image_data_ = s_.substr(data, data_end - data);
    return true;
  }

  std::string_view s_;
  std::size_t p_ = 0;
  std::vector<Operand>& slots() { return slot_sets_[current_]; }

  // Two sets of operand slots, used by turns.
  std::vector<Operand> slot_sets_[2];
  int current_ = 0;
  std::size_t count_ = 0;
  std::string_view image_source_;

 public:
  // The data of the inline image read last, between "ID" and "EI".
  std::string_view image_data_;

 private:
  std::string error_;
  std::size_t error_at_ = 0;
};

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Result<std::vector<Operation>> parse_content(std::string_view bytes) {
  return Parser(bytes).run();
}

std::string_view inline_image_data(std::string_view source) {
  Parser parser(source);
  OperationView op;
  if (parser.next(op) != 1 || op.op != "BI") return {};
  return parser.image_data_;
}

class ContentReader::Impl : public Parser {
 public:
  using Parser::Parser;
};

ContentReader::ContentReader(std::string_view bytes) : impl_(new Impl(bytes)) {}

ContentReader::~ContentReader() {
  delete impl_;
}

Result<bool> ContentReader::next(OperationView& out) {
  int got = impl_->next(out);
  if (got < 0) return impl_->fail();
  return got > 0;
}

void append_pdf_real(std::string& out, float value) {
  if (!std::isfinite(value) || value == 0.0f) {
    out += '0';
    return;
  }
  // A rewrite writes the same few advances over and over (one per removed
  // glyph); the shortest-form conversion is the costly part, so recent
  // values keep their text.
  struct Entry {
    std::uint32_t bits = 0;  // 0 (the value 0) never reaches the cache
    std::uint8_t size = 0;
    char text[27];
  };
  thread_local std::array<Entry, 64> cache;
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  Entry& entry = cache[(bits ^ (bits >> 7) ^ (bits >> 17)) & 63];
  if (entry.bits == bits) {
    out.append(entry.text, entry.size);
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) {
    out += '0';
    return;
  }
  const std::size_t size = static_cast<std::size_t>(end - buf);
  if (size <= sizeof entry.text) {
    entry.bits = bits;
    entry.size = static_cast<std::uint8_t>(size);
    std::memcpy(entry.text, buf, size);
  }
  out.append(buf, end);
}

void append_string_body(std::string& out, std::string_view bytes, bool hex) {
  if (hex) {
    for (unsigned char c : bytes) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return;
  }
  for (char c : bytes) {
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\r";  // a bare carriage return would read back as a line feed
    } else {
      out += c;
    }
  }
}

void write_operand(std::string& out, const Operand& o) {
  switch (o.kind) {
    case Operand::Kind::Null:
      out += "null";
      return;
    case Operand::Kind::Boolean:
      out += o.flag ? "true" : "false";
      return;
    case Operand::Kind::Integer: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, o.integer);
      out.append(buf, end);
      return;
    }
    case Operand::Kind::Real:
      if (!o.bytes.empty())
        out += o.bytes;
      else
        append_pdf_real(out, o.real);
      return;
    case Operand::Kind::Name:
      out += '/';
      for (unsigned char c : o.bytes) {
        if (c > 0x20 && c < 0x7f && c != '#' && !is_delimiter(c)) {
          out += static_cast<char>(c);
        } else {
          out += '#';
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
      }
      return;
    case Operand::Kind::String:
      out += o.flag ? '<' : '(';
      append_string_body(out, o.bytes, o.flag);
      out += o.flag ? '>' : ')';
      return;
    case Operand::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < o.items.size(); ++i) {
        if (i) out += ' ';
        write_operand(out, o.items[i]);
      }
      out += ']';
      return;
    case Operand::Kind::Dictionary:
      out += "<<";
      for (std::size_t i = 0; i < o.items.size(); ++i) {
        if (i) out += ' ';
        write_operand(out, o.items[i]);
      }
      out += ">>";
      return;
  }
}

std::string write_content(const std::vector<Operation>& operations) {
  std::string out;
  append_content(out, operations);
  return out;
}

void append_content(std::string& out, const std::vector<Operation>& operations) {
  std::size_t estimate = out.size();
  for (const Operation& op : operations) estimate += op.source.empty() ? 32 : op.source.size() + 1;
  out.reserve(estimate);
  bool first = true;
  for (const Operation& op : operations) {
    if (!first) out += '\n';
    first = false;
    if (!op.source.empty()) {
      out += op.source;
      continue;
    }
    for (const Operand& operand : op.operands) {
      write_operand(out, operand);
      out += ' ';
    }
    out += op.op;
  }
}

}  // namespace tavrin::pdf
