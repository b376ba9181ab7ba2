#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

TEST(UnicodeWhiteSpace, TrimsEveryWhiteSpaceCharacterAndNothingElse) {
  struct Case {
    std::string text;
    std::string both, start, end;
  };
  // Every White_Space character, as UTF-8.
  const std::string all =
      "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
      "\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
  const Case cases[] = {
      {"", "", "", ""},
      {all, "", "", ""},
      {all + "a b" + all, "a b", "a b" + all, all + "a b"},
      {" \u00a0x\u3000", "x", "x\u3000", " \u00a0x"},
      // Look-alikes that are not White_Space: zero width space, BOM, U+180E,
      // U+200B, U+2060.
      {"\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff"},
      {"\u180e\u2060", "\u180e\u2060", "\u180e\u2060", "\u180e\u2060"},
      // Malformed bytes stop the trimming: an overlong space, a lone
      // continuation byte, a cut U+3000.
      {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
      {" \x80 ", "\x80", "\x80 ", " \x80"},
      {"x\xe3\x80", "x\xe3\x80", "x\xe3\x80", "x\xe3\x80"},
      {"\x80\x80 ", "\x80\x80", "\x80\x80 ", "\x80\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.text), c.both) << c.text;
    EXPECT_EQ(trim_unicode_white_space_start(c.text), c.start) << c.text;
    EXPECT_EQ(trim_unicode_white_space_end(c.text), c.end) << c.text;
  }
  EXPECT_EQ(unicode_white_space_at("\u2028x"), 3u);
  EXPECT_EQ(unicode_white_space_at("\u00a0"), 2u);
  EXPECT_EQ(unicode_white_space_at("x "), 0u);
}

}  // namespace
}  // namespace tavrin
