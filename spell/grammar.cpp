#include "spell/grammar.hpp"

#include <algorithm>
#include <memory>

#include "spell/unicode.hpp"

namespace tavrin::spell {
namespace {

enum class Tok : std::uint8_t { Word, Space, Mark };

struct Token {
  Tok kind;
  std::uint32_t start, end;
};

bool is_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool is_letter_or_digit(char32_t c) {
  return is_alphabetic(c) || is_digit(c);
}
bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == U'\u0085' || c == U'\u2028' ||
         c == U'\u2029';
}
bool is_sentence_end(char32_t c) {
  return c == '.' || c == '!' || c == '?';
}
bool is_spaced_mark(char32_t c) {
  return c == ',' || c == '.' || c == ';' || c == ':' || c == '!' || c == '?';
}
bool is_opening(char32_t c) {
  return c == '(' || c == '[' || c == '{' || c == '"' || c == U'\u201C' || c == U'\u2018' ||
         c == U'\u00AB';
}
bool is_bracket(char32_t c) {
  return c == ')' || c == ']' || c == '}';
}
bool is_closing(char32_t c) {
  return c == ')' || c == ']' || c == '}' || c == '"' || c == '\'' || c == U'\u201D' ||
         c == U'\u2019' || c == U'\u00BB';
}

const DecodedText& decode(std::string_view text, DecodedText& into) {
  decode_utf8(text, into);
  return into;
}

// Words are runs of letters and digits, with apostrophes kept between letters.
void tokenize(std::u32string_view s, std::vector<Token>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    if (is_white_space(s[i])) {
      while (i < s.size() && is_white_space(s[i])) ++i;
      out.push_back({Tok::Space, std::uint32_t(start), std::uint32_t(i)});
    } else if (is_letter_or_digit(s[i])) {
      ++i;
      while (i < s.size() &&
             (is_letter_or_digit(s[i]) ||
              (is_apostrophe(s[i]) && i + 1 < s.size() && is_alphabetic(s[i + 1])))) {
        ++i;
      }
      out.push_back({Tok::Word, std::uint32_t(start), std::uint32_t(i)});
    } else {
      out.push_back({Tok::Mark, std::uint32_t(start), std::uint32_t(++i)});
    }
  }
}

GrammarEdit replace(std::string text) {
  return {GrammarEdit::Kind::Replace, std::move(text)};
}

std::string in_quotes(std::string_view s) {
  return "\u201C" + std::string(s) + "\u201D";
}

}  // namespace

class EnglishGrammar::Scratch {
 public:
  DecodedText decoded;
  std::vector<Token> tokens;

  // Keeps the buffers of ordinary texts; lets go of those of huge ones.
  void trim() {
    constexpr std::size_t kKeptChars = std::size_t{1} << 18;
    if (decoded.chars.capacity() > kKeptChars) decoded = {};
    if (tokens.capacity() > kKeptChars) tokens = {};
  }
};

// One run of the rules over one text.
class RulePass {
 public:
  RulePass(const EnglishGrammar& rules, std::string_view text, EnglishGrammar::Scratch& scratch)
      : g_(rules),
        text_(text),
        d_(decode(text, scratch.decoded)),
        s_(d_.chars),
        toks_(scratch.tokens) {
    tokenize(s_, toks_);
  }

  std::vector<GrammarFinding> run() {
    for (std::size_t i = 0; i < toks_.size(); ++i) {
      switch (toks_[i].kind) {
        case Tok::Word:
          repeated_word(i);
          article(i);
          sentence_start(i);
          lower_case_i(i);
          break;
        case Tok::Space:
          space_before_mark(i);
          repeated_spaces(i);
          break;
        case Tok::Mark:
          missing_space_after(i);
          break;
      }
    }
    std::stable_sort(out_.begin(), out_.end(), [](const auto& a, const auto& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    return std::move(out_);
  }

 private:
  // --- token helpers -------------------------------------------------------

  const Token* tok(std::size_t i) const { return i < toks_.size() ? &toks_[i] : nullptr; }
  bool is(std::size_t i, Tok kind) const { return i < toks_.size() && toks_[i].kind == kind; }
  bool is_mark(std::size_t i, char32_t c) const { return is(i, Tok::Mark) && first(i) == c; }
  char32_t first(std::size_t i) const { return s_[toks_[i].start]; }
  std::size_t length(std::size_t i) const { return toks_[i].end - toks_[i].start; }
  std::u32string_view chars(std::size_t i) const { return s_.substr(toks_[i].start, length(i)); }
  std::string_view bytes(std::size_t i) const {
    return d_.slice(text_, toks_[i].start, toks_[i].end);
  }
  std::string lower(std::size_t i) const {
    std::string out;
    append_lower(out, chars(i));
    return out;
  }
  bool has_upper(std::size_t i) const {
    auto w = chars(i);
    return std::any_of(w.begin(), w.end(), is_upper);
  }

  // The white-space delimited chunk around token i looks like an address,
  // a path or an identifier rather than prose.
  bool in_address(std::size_t i) const {
    std::size_t a = toks_[i].start, b = toks_[i].end;
    while (a > 0 && !is_white_space(s_[a - 1])) --a;
    while (b < s_.size() && !is_white_space(s_[b])) ++b;
    std::string_view chunk = d_.slice(text_, a, b);
    return chunk.starts_with("www.") || chunk.find("://") != std::string_view::npos ||
           chunk.find("::") != std::string_view::npos ||
           chunk.find_first_of("@/\\_=") != std::string_view::npos;
  }

  // Token i is followed without a space by a mark and another word, as in
  // "e.g" or "example.com".
  bool joined_to_next_word(std::size_t i) const {
    return is(i + 1, Tok::Mark) && is(i + 2, Tok::Word);
  }

  void add(std::uint32_t start, std::uint32_t end, GrammarRule rule, std::string message,
           GrammarEdit edit) {
    out_.push_back({start, end, rule, std::move(message), {std::move(edit)}});
  }

  // --- rules -----------------------------------------------------------------

  void repeated_word(std::size_t i) {
    if (!is(i + 1, Tok::Space) || !is(i + 2, Tok::Word) || !is_alphabetic(first(i))) return;
    auto gap = chars(i + 1);
    if (std::any_of(gap.begin(), gap.end(), is_line_break)) return;
    std::string word = lower(i);
    if (word != lower(i + 2) || g_.repeat_ok_.contains(word)) return;
    add(toks_[i].start, toks_[i + 2].end, GrammarRule::RepeatedWord,
        "The word " + in_quotes(bytes(i + 2)) + " is repeated.", replace(std::string(bytes(i))));
  }

  enum class Sound { Vowel, Consonant, Unknown };

  Sound sound(std::size_t i) const {
    auto w = chars(i);
    if (std::any_of(w.begin(), w.end(), is_digit)) return Sound::Unknown;
    if (w.size() == 1) {
      // Letter names: "an f", "a b".
      char32_t c = to_lower(w[0]);
      if (c >= 0x80) return Sound::Unknown;
      return std::u32string_view(U"aefhilmnorsx").find(c) != std::u32string_view::npos
                 ? Sound::Vowel
                 : Sound::Consonant;
    }
    // Acronyms may be read as letters or as a word.
    if (std::none_of(w.begin(), w.end(), is_lower)) return Sound::Unknown;
    std::string lw = lower(i);
    if (g_.either_article_.contains(lw)) return Sound::Unknown;
    char c = lw[0];
    auto starts = [&lw](const std::vector<std::string_view>& prefixes) {
      return std::any_of(prefixes.begin(), prefixes.end(),
                         [&lw](std::string_view p) { return lw.starts_with(p); });
    };
    if (c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u') {
      if (g_.consonant_words_.contains(lw)) return Sound::Consonant;
      if (starts(g_.consonant_prefixes_) && !starts(g_.vowel_overrides_)) {
        return Sound::Consonant;
      }
      return Sound::Vowel;
    }
    if (static_cast<unsigned char>(c) >= 0x80) return Sound::Unknown;
    return starts(g_.vowel_prefixes_) ? Sound::Vowel : Sound::Consonant;
  }

  void article(std::size_t i) {
    if (length(i) > 2 || !is(i + 1, Tok::Space) || !is(i + 2, Tok::Word) ||
        !is_alphabetic(first(i + 2))) {
      return;
    }
    std::string lw = lower(i);
    if (lw != "a" && lw != "an") return;
    // Only a word of its own: not the end of "Type-A", "U.S.A" or "Q&A".
    if (i > 0 && is(i - 1, Tok::Mark) && !is_opening(first(i - 1))) return;
    Sound s = sound(i + 2);
    if (s == Sound::Unknown) return;
    bool is_an = lw == "an";
    if ((s == Sound::Vowel) == is_an) return;
    std::string article(bytes(i));
    if (is_an) {
      add(toks_[i].start, toks_[i].end, GrammarRule::Article,
          "Use \u201Ca\u201D instead of \u201Can\u201D before a consonant sound.",
          replace(article.substr(0, 1)));
    } else {
      add(toks_[i].start, toks_[i].end, GrammarRule::Article,
          "Use \u201Can\u201D instead of \u201Ca\u201D before a vowel sound.",
          replace(article + "n"));
    }
  }

  static bool is_pronoun_i(std::u32string_view w) {
    if (w == U"i") return true;
    if (w.size() < 3 || w[0] != 'i' || !is_apostrophe(w[1])) return false;
    auto rest = w.substr(2);
    return rest == U"m" || rest == U"ve" || rest == U"ll" || rest == U"d";
  }

  bool starts_sentence(std::size_t i) const {
    if (i == 0) return true;
    if (!is(i - 1, Tok::Space)) return false;
    if (i == 1) return true;
    std::size_t k = i - 2;
    if (!is(k, Tok::Mark) || !is_sentence_end(first(k))) return false;
    if (first(k) != '.' || k == 0) return true;
    if (is_mark(k - 1, '.')) return false;  // an ellipsis
    // "e.g. this", "Dr. smith": an abbreviation, not a sentence end.
    return !(is(k - 1, Tok::Word) &&
             (length(k - 1) == 1 || g_.abbreviations_.contains(lower(k - 1))));
  }

  void sentence_start(std::size_t i) {
    if (!is_lower(first(i)) || has_upper(i) || is_pronoun_i(chars(i))) return;
    if (!starts_sentence(i) || joined_to_next_word(i) || in_address(i)) return;
    std::string fixed;
    append_utf8(fixed, to_title(first(i)));
    fixed += bytes(i).substr(d_.offsets[toks_[i].start + 1] - d_.offsets[toks_[i].start]);
    add(toks_[i].start, toks_[i].end, GrammarRule::SentenceStart,
        "Start the sentence with an upper-case letter.", replace(std::move(fixed)));
  }

  void lower_case_i(std::size_t i) {
    if (!is_pronoun_i(chars(i))) return;
    if (joined_to_next_word(i) || is_mark(i + 1, ')')) return;  // "i.e.", "i)"
    if (i > 0 && is(i - 1, Tok::Mark)) {
      char32_t before = first(i - 1);
      if (before == '-' || before == '.' || before == '(') return;
    }
    if (in_address(i)) return;
    add(toks_[i].start, toks_[i].start + 1, GrammarRule::LowerCaseI,
        "Write the pronoun \u201CI\u201D in upper case.", replace("I"));
  }

  // Space token i stands between a word and a mark that wants no space
  // before it, and that mark ends its chunk (so ":)" or ".5" do not count).
  bool space_before_mark_at(std::size_t i) const {
    if (i == 0 || !is(i + 1, Tok::Mark) || !is_spaced_mark(first(i + 1))) return false;
    if (!is(i - 1, Tok::Word) && !(is(i - 1, Tok::Mark) && is_closing(first(i - 1)))) {
      return false;
    }
    auto gap = chars(i);
    if (std::any_of(gap.begin(), gap.end(), [](char32_t c) { return c != ' ' && c != '\t'; })) {
      return false;
    }
    // A closing bracket right after is left alone: ":)" is a smiley.
    std::size_t after = toks_[i + 1].end;
    return after == s_.size() || is_white_space(s_[after]) ||
           (is_closing(s_[after]) && !is_bracket(s_[after]));
  }

  void space_before_mark(std::size_t i) {
    if (!space_before_mark_at(i)) return;
    std::string mark(bytes(i + 1));
    add(toks_[i].start, toks_[i + 1].end, GrammarRule::SpaceBeforeMark,
        "Remove the space before " + in_quotes(mark) + ".", replace(mark));
  }

  void repeated_spaces(std::size_t i) {
    if (i == 0 || i + 1 >= toks_.size() || length(i) < 2) return;
    auto gap = chars(i);
    if (std::any_of(gap.begin(), gap.end(), [](char32_t c) { return c != ' '; })) return;
    if (space_before_mark_at(i)) return;  // that rule already covers these spaces
    add(toks_[i].start, toks_[i].end, GrammarRule::RepeatedSpaces,
        "Use one space instead of several.", replace(" "));
  }

  void missing_space_after(std::size_t i) {
    char32_t mark = first(i);
    if (mark != ',' && mark != ';' && mark != '!' && mark != '?' && mark != '.') return;
    if (i == 0 || !is(i - 1, Tok::Word) || !is(i + 1, Tok::Word)) return;
    if (!is_alphabetic(s_[toks_[i - 1].end - 1]) || !is_alphabetic(first(i + 1))) return;
    if (mark == '.') {
      // "end.Next" but not "U.S.A", "example.com" or "file.TXT".
      auto next = chars(i + 1);
      if (length(i - 1) < 2 || next.size() < 2 || !is_upper(next[0]) || !is_lower(next[1])) {
        return;
      }
    }
    if (in_address(i)) return;
    add(toks_[i].start, toks_[i].end, GrammarRule::MissingSpaceAfter,
        "Add a space after " + in_quotes(bytes(i)) + ".", {GrammarEdit::Kind::InsertAfter, " "});
  }

  const EnglishGrammar& g_;
  std::string_view text_;
  const DecodedText& d_;
  std::u32string_view s_;
  std::vector<Token>& toks_;
  std::vector<GrammarFinding> out_;
};

EnglishGrammar::EnglishGrammar()
    : repeat_ok_{"had", "that"},
      either_article_{"herb",       "herbs", "herbal", "historic",
                      "historical", "hotel", "hotels", "heroic"},
      consonant_words_{"one", "once", "oneself", "one's"},
      // "a university", "a user", "a euro", "a ewe".
      consonant_prefixes_{"uni", "use", "usa", "usu", "uti", "ute", "uto", "ura",
                          "ure", "uri", "uro", "ubi", "uku", "uga", "eu",  "ewe"},
      // "an unimportant", "an uninformed", "an unidentified".
      vowel_overrides_{"unim", "unin", "unid"},
      // "an hour", "an honest".
      vowel_prefixes_{"hour", "honest", "honor", "honour", "heir"},
      abbreviations_{"mr",   "mrs", "ms", "dr", "st", "vs",   "etc", "cf",  "approx", "fig",
                     "incl", "no",  "al", "jr", "sr", "prof", "inc", "ltd", "co"} {}

std::vector<GrammarFinding> EnglishGrammar::check(std::string_view text) const {
  Scratch scratch;
  return check(text, scratch);
}

std::vector<GrammarFinding> EnglishGrammar::check(std::string_view text, Scratch& scratch) const {
  std::vector<GrammarFinding> out = RulePass(*this, text, scratch).run();
  scratch.trim();
  return out;
}

GrammarChecker make_english_grammar() {
  auto rules = std::make_shared<const EnglishGrammar>();
  auto scratch = std::make_shared<EnglishGrammar::Scratch>();
  return [rules, scratch](std::string_view text) { return rules->check(text, *scratch); };
}

}  // namespace tavrin::spell
