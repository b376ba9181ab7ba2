#include "webview/glob.hpp"

namespace tavrin::webview {
namespace {

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

Result<PathGlob> PathGlob::compile(std::string_view pattern, GlobOptions options) {
  PathGlob glob;
  glob.text_ = std::string(pattern);
  glob.options_ = options;
  for (std::string_view part : path_components(pattern)) {
    Component comp;
    if (part == "**") {
      comp.recursive = true;
      glob.components_.push_back(std::move(comp));
      continue;
    }
    for (std::size_t i = 0; i < part.size(); ++i) {
      char c = part[i];
      Token t{};
      if (c == '*') {
        if (i + 1 < part.size() && part[i + 1] == '*') {
          return std::unexpected(
              Error("invalid pattern `" + glob.text_ + "`: \"**\" must be a whole component"));
        }
        t.kind = Token::Kind::AnyRun;
      } else if (c == '?') {
        t.kind = Token::Kind::Any;
      } else if (c == '[') {
        std::size_t j = i + 1;
        t.kind = Token::Kind::Set;
        if (j < part.size() && part[j] == '!') {
          t.negated = true;
          ++j;
        }
        // A "]" right after the opening bracket is a member, not the end.
        std::size_t first = j;
        while (j < part.size() && (part[j] != ']' || j == first)) {
          char lo = part[j];
          char hi = lo;
          if (j + 2 < part.size() && part[j + 1] == '-' && part[j + 2] != ']') {
            hi = part[j + 2];
            j += 2;
          }
          t.ranges.emplace_back(lo, hi);
          ++j;
        }
        if (j >= part.size()) {
          return std::unexpected(Error("invalid pattern `" + glob.text_ + "`: unclosed \"[\""));
        }
        i = j;
      } else {
        t.kind = Token::Kind::Char;
        t.c = c;
      }
      comp.tokens.push_back(std::move(t));
    }
    glob.components_.push_back(std::move(comp));
  }
  return glob;
}

bool PathGlob::char_eq(char a, char b) const {
  return options_.case_sensitive ? a == b : ascii_lower(a) == ascii_lower(b);
}

bool PathGlob::matches(std::string_view path) const {
  // Absolute patterns only match absolute paths and the other way round.
  bool pattern_absolute = !text_.empty() && text_[0] == '/';
  bool path_absolute = !path.empty() && path[0] == '/';
  if (pattern_absolute != path_absolute) return false;
  std::vector<std::string_view> parts = path_components(path);
  return match_from(0, parts, 0);
}

bool PathGlob::match_from(std::size_t pi, const std::vector<std::string_view>& parts,
                          std::size_t si) const {
  if (pi == components_.size()) return si == parts.size();
  const Component& comp = components_[pi];
  if (comp.recursive) {
    // A trailing "**" stands for at least one component: the files below.
    std::size_t min = (pi + 1 == components_.size()) ? 1 : 0;
    for (std::size_t n = 0; si + n <= parts.size(); ++n) {
      if (n >= min && match_from(pi + 1, parts, si + n)) return true;
      if (si + n == parts.size()) break;
      if (options_.literal_leading_dot && parts[si + n].starts_with('.')) break;
    }
    return false;
  }
  if (si == parts.size()) return false;
  return match_component(comp, parts[si]) && match_from(pi + 1, parts, si + 1);
}

bool PathGlob::match_component(const Component& comp, std::string_view part) const {
  if (options_.literal_leading_dot && part.starts_with('.')) {
    if (comp.tokens.empty() || comp.tokens[0].kind != Token::Kind::Char || comp.tokens[0].c != '.')
      return false;
  }
  return match_tokens(comp.tokens, 0, part);
}

bool PathGlob::match_tokens(const std::vector<Token>& tokens, std::size_t ti,
                            std::string_view s) const {
  for (; ti < tokens.size(); ++ti) {
    const Token& t = tokens[ti];
    switch (t.kind) {
      case Token::Kind::AnyRun:
        for (std::size_t n = 0; n <= s.size(); ++n) {
          if (match_tokens(tokens, ti + 1, s.substr(n))) return true;
        }
        return false;
      case Token::Kind::Any:
        if (s.empty()) return false;
        s.remove_prefix(1);
        break;
      case Token::Kind::Char:
        if (s.empty() || !char_eq(s[0], t.c)) return false;
        s.remove_prefix(1);
        break;
      case Token::Kind::Set: {
        if (s.empty()) return false;
        char c = s[0];
        bool in = false;
        for (auto [lo, hi] : t.ranges) {
          if ((c >= lo && c <= hi) ||
              (!options_.case_sensitive && ascii_lower(c) >= ascii_lower(lo) &&
               ascii_lower(c) <= ascii_lower(hi))) {
            in = true;
            break;
          }
        }
        if (in == t.negated) return false;
        s.remove_prefix(1);
        break;
      }
    }
  }
  return s.empty();
}

bool StarPattern::matches(std::string_view subject) const {
  std::string_view p = text_;
  // Greedy match with backtracking to the last star: linear in practice.
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < subject.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && p[pi] == subject[si]) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace tavrin::webview
