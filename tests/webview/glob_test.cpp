#include "webview/glob.hpp"

#include <gtest/gtest.h>

namespace tavrin::webview {
namespace {

TEST(PathGlob, MatchesComponentWise) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"/h/.t/cache/**", "/h/.t/cache/a/b.png", true},
      {"/h/.t/cache/**", "/h/.t/cache/b.png", true},
      {"/h/.t/cache/**", "/h/.t/cache", false},  // the folder itself is not a file below it
      {"/h/.t/cache/**", "/h/.t/other/b.png", false},
      {"/h/.t/cache/**", "/h/.t/cache/.partial", false},  // dot files need a literal dot
      {"/h/.t/cache/**", "/h/.t/cache/.hidden/x", false},
      {"/h/.t/cache/**", "/h/.t/cache/../../etc/passwd", false},
      {"/h/.d/**/cache/**", "/h/.d/cache/f.webm", true},  // ** may stand for nothing
      {"/h/.d/**/cache/**", "/h/.d/x/y/cache/f.webm", true},
      {"/h/.d/**/cache/**", "/h/.d/x/.y/cache/f.webm", false},
      {"/h/.T/cache/**", "/h/.t/cache/a", false},  // letters match case-sensitively
      {"/a/*.png", "/a/b.png", true},
      {"/a/*.png", "/a/b/c.png", false},  // "*" never crosses "/"
      {"/a/?.png", "/a/bb.png", false},
      {"/a/[a-c]x", "/a/bx", true},
      {"/a/[!a-c]x", "/a/bx", false},
      {"/a/b", "a/b", false},  // absolute against relative
  };
  for (const Case& c : cases) {
    auto glob = PathGlob::compile(c.pattern);
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->matches(c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

TEST(PathGlob, OptionsAndBadPatterns) {
  auto folded = PathGlob::compile("/h/.T/cache/**", {.case_sensitive = false});
  EXPECT_TRUE(folded->matches("/h/.t/cache/a"));
  auto dots = PathGlob::compile("/h/**", {.literal_leading_dot = false});
  EXPECT_TRUE(dots->matches("/h/.x/y"));
  EXPECT_FALSE(PathGlob::compile("/a/x**/b"));
  EXPECT_FALSE(PathGlob::compile("/a/[bc"));
}

TEST(StarPattern, OnlyStarIsSpecial) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},       {"main", "main2", false},
      {"main", "Main", false},      {"call-*", "call-", true},
      {"call-*", "call-42", true},  {"call-*", "CALL-1", false},
      {"call-*", "call", false},    {"https://*", "https://a/b?c", true},
      {"tel:*", "mailto:x", false}, {"a?c", "abc", false},
      {"a?c", "a?c", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StarPattern(c.pattern).matches(c.subject), c.match)
        << c.pattern << " vs " << c.subject;
  }
}

}  // namespace
}  // namespace tavrin::webview
