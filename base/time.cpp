#include "base/time.hpp"

namespace tavrin {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Exactly `width` ASCII digits.
  bool digits(std::size_t width, int& out) {
    if (s_.size() < width) return false;
    int v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      char c = s_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s_.remove_prefix(width);
    out = v;
    return true;
  }
  bool take(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  bool take_any(std::string_view set) {
    if (s_.empty() || set.find(s_.front()) == std::string_view::npos) return false;
    s_.remove_prefix(1);
    return true;
  }
  // One or more digits; the first three give milliseconds.
  bool fraction_millis(int& millis) {
    std::size_t n = 0;
    millis = 0;
    while (n < s_.size() && s_[n] >= '0' && s_[n] <= '9') {
      if (n < 3) millis = millis * 10 + (s_[n] - '0');
      ++n;
    }
    if (n == 0) return false;
    for (std::size_t k = n; k < 3; ++k) millis *= 10;
    s_.remove_prefix(n);
    return true;
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

bool is_leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> rfc3339_to_unix_millis(std::string_view text) {
  Scanner s(text);
  int year, month, day, hour, minute, second, millis = 0;
  if (!s.digits(4, year) || !s.take('-') || !s.digits(2, month) || !s.take('-') ||
      !s.digits(2, day))
    return std::nullopt;
  if (!s.take_any("Tt ")) return std::nullopt;
  if (!s.digits(2, hour) || !s.take(':') || !s.digits(2, minute) || !s.take(':') ||
      !s.digits(2, second))
    return std::nullopt;
  if (s.take('.') && !s.fraction_millis(millis)) return std::nullopt;

  int offset_minutes = 0;
  if (!s.take_any("Zz")) {
    int sign;
    if (s.take('+'))
      sign = 1;
    else if (s.take('-'))
      sign = -1;
    else
      return std::nullopt;
    int oh, om;
    if (!s.digits(2, oh) || !s.take(':') || !s.digits(2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  }
  if (!s.done()) return std::nullopt;

  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // A leap second is held as second 59 plus one whole second of fraction.
  int leap = 0;
  if (second == 60) {
    second = 59;
    leap = 1000;
  }

  std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second -
                      static_cast<std::int64_t>(offset_minutes) * 60;
  return secs * 1000 + leap + millis;
}

}  // namespace tavrin
