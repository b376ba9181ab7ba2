// Wildcard patterns: path globs for the asset protocol's scope, and plain
// star patterns for window labels and URLs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tavrin::webview {

struct GlobOptions {
  bool case_sensitive = true;
  // A component that begins with "." is matched only by a pattern component
  // that begins with a literal ".".
  bool literal_leading_dot = true;
};

// A path pattern, matched component by component ("/" is only ever matched
// by "/"): "*" any run within a component, "?" one character, "[a-z]" and
// "[!a]" sets, and a whole component "**" any number of components.
class PathGlob {
 public:
  static Result<PathGlob> compile(std::string_view pattern, GlobOptions options = {});

  bool matches(std::string_view path) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum class Kind : unsigned char { Char, Any, AnyRun, Set } kind;
    char c = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;
  };
  struct Component {
    bool recursive = false;  // "**"
    std::vector<Token> tokens;
  };

  bool match_from(std::size_t pi, const std::vector<std::string_view>& parts, std::size_t si) const;
  bool match_component(const Component& c, std::string_view part) const;
  bool match_tokens(const std::vector<Token>& tokens, std::size_t ti, std::string_view s) const;
  bool char_eq(char a, char b) const;

  std::string text_;
  GlobOptions options_;
  std::vector<Component> components_;
};

// "*" stands for any run of characters (the empty run and "/" included);
// every other character stands for itself, case-sensitively.
class StarPattern {
 public:
  explicit StarPattern(std::string text) : text_(std::move(text)) {}
  bool matches(std::string_view subject) const;
  const std::string& text() const { return text_; }
  friend bool operator==(const StarPattern& a, const StarPattern& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

// Splits a path into its components, dropping empty ones (repeated "/").
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace tavrin::webview
