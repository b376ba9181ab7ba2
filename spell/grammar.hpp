// Our English grammar checker: a small fixed set of deterministic rules over
// plain prose. Findings are located by character (Unicode scalar) index.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tavrin::spell {

enum class GrammarRule : std::uint8_t {
  RepeatedWord,       // "the the"
  Article,            // "a apple", "an car"
  SentenceStart,      // a sentence that begins in lower case
  LowerCaseI,         // the pronoun "i"
  SpaceBeforeMark,    // "word ,"
  MissingSpaceAfter,  // "word,word"
  RepeatedSpaces,     // "word  word"
};

struct GrammarEdit {
  enum class Kind : std::uint8_t {
    Replace,      // the span becomes `text`
    InsertAfter,  // `text` goes right after the span
    Remove,       // the span goes away; `text` is empty
  };
  Kind kind = Kind::Replace;
  std::string text;

  friend bool operator==(const GrammarEdit&, const GrammarEdit&) = default;
};

struct GrammarFinding {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // character indices, end exclusive
  GrammarRule rule = GrammarRule::RepeatedWord;
  std::string message;
  std::vector<GrammarEdit> suggestions;  // best first

  friend bool operator==(const GrammarFinding&, const GrammarFinding&) = default;
};

// A checker as the grammar worker runs it: text in, findings out in order of
// their spans.
using GrammarChecker = std::function<std::vector<GrammarFinding>(std::string_view text)>;

// The rule set with its word lists; built once, then only read.
class EnglishGrammar {
 public:
  EnglishGrammar();
  std::vector<GrammarFinding> check(std::string_view text) const;

  // Buffers one thread reuses from text to text, so a long-lived checker
  // does not fetch fresh memory for every text.
  class Scratch;
  std::vector<GrammarFinding> check(std::string_view text, Scratch& scratch) const;

 private:
  friend class RulePass;
  std::unordered_set<std::string_view> repeat_ok_;
  std::unordered_set<std::string_view> either_article_;
  std::unordered_set<std::string_view> consonant_words_;
  std::vector<std::string_view> consonant_prefixes_;
  std::vector<std::string_view> vowel_overrides_;
  std::vector<std::string_view> vowel_prefixes_;
  std::unordered_set<std::string_view> abbreviations_;
};

// Builds the English rule set and returns a checker over it, for one thread
// at a time (the worker's).
GrammarChecker make_english_grammar();

}  // namespace tavrin::spell
