#include "spell/checkers.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <nuspell/dictionary.hxx>
#include <nuspell/suggester.hxx>

#include <algorithm>
#include <array>
#include <spanstream>
#include <unordered_map>

#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "spell/embedded.hpp"
#include "spell/ngram.hpp"
#include "spell/unicode.hpp"

namespace tavrin::spell {

struct Dictionary::Impl {
  nuspell::Dictionary dictionary;
  // What the bounded search needs, made by the first search.
  struct Tables;
  mutable std::once_flag tables_once;
  mutable std::unique_ptr<Tables> tables_;

  // Where Tables is complete.
  Impl();
  ~Impl();
  const Tables& tables() const;
};

Dictionary::Dictionary(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Dictionary::~Dictionary() = default;

std::expected<SharedDictionary, std::string> Dictionary::parse(std::string_view aff,
                                                               std::string_view dic) {
  // Streams over the texts themselves: the Polish word list alone is 5 MB.
  std::ispanstream aff_in(std::span<const char>(aff.data(), aff.size()));
  std::ispanstream dic_in(std::span<const char>(dic.data(), dic.size()));
  auto impl = std::make_unique<Impl>();
  try {
    impl->dictionary.load_aff_dic(aff_in, dic_in);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return SharedDictionary(new Dictionary(std::move(impl)));
}

bool Dictionary::accepts(std::string_view word) const {
  return impl_->dictionary.spell(word);
}

std::vector<std::string> Dictionary::suggest(std::string_view word, std::size_t limit) const {
  searches_.fetch_add(1, std::memory_order_relaxed);
  std::vector<std::string> out;
  impl_->dictionary.suggest(word, out);
  if (out.size() > limit) out.resize(limit);
  return out;
}

namespace {

using Suggestions = std::vector<std::string>;

// The index after the character at `i` of valid UTF-8, and before it.
std::size_t spell_next_index(std::string_view s, std::size_t i) {
  do ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
  return i;
}
std::size_t spell_prev_index(std::string_view s, std::size_t i) {
  do --i;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
  return i;
}
char32_t spell_char_at(std::string_view s, std::size_t i) {
  std::size_t at = i;
  return next_char(s, at);
}

// Swaps the adjacent characters [i1, i2) and [i2, i3); the new middle.
std::size_t spell_swap_adjacent(std::string& s, std::size_t i1, std::size_t i2, std::size_t i3) {
  std::rotate(s.begin() + static_cast<std::ptrdiff_t>(i1),
              s.begin() + static_cast<std::ptrdiff_t>(i2),
              s.begin() + static_cast<std::ptrdiff_t>(i3));
  return i1 + (i3 - i2);
}

enum class SpellCasing : std::uint8_t { Small, InitCapital, AllCapital, Camel, Pascal };

SpellCasing spell_casing(std::string_view s) {
  std::size_t upper = 0, lower = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<UChar32>(next_char(s, i));
    if (u_isupper(c)) {
      ++upper;
    } else if (u_islower(c)) {
      ++lower;
    }
  }
  if (upper == 0) return SpellCasing::Small;
  bool first_capital = u_isupper(static_cast<UChar32>(spell_char_at(s, 0)));
  if (first_capital && upper == 1) return SpellCasing::InitCapital;
  if (lower == 0) return SpellCasing::AllCapital;
  return first_capital ? SpellCasing::Pascal : SpellCasing::Camel;
}

enum class SpellCase : std::uint8_t { Lower, Upper, Title };

void spell_recase(std::string_view in, const icu::Locale& locale, SpellCase to, std::string& out) {
  auto us = icu::UnicodeString::fromUTF8(
      icu::StringPiece(in.data(), static_cast<std::int32_t>(in.size())));
  if (to == SpellCase::Lower) {
    us.toLower(locale);
  } else if (to == SpellCase::Upper) {
    us.toUpper(locale);
  } else {
    us.toTitle(nullptr, locale, U_TITLECASE_WHOLE_STRING);
  }
  out.clear();
  us.toUTF8String(out);
}

void spell_recase_char_at(std::string& s, std::size_t i, const icu::Locale& locale, SpellCase to) {
  std::size_t end = spell_next_index(s, i);
  std::string cased;
  spell_recase(std::string_view(s).substr(i, end - i), locale, to, cased);
  s.replace(i, end - i, cased);
}

// Characters of valid UTF-8.
std::size_t spell_length(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The candidates the checker's doubled-pair step tries: each "ababa" loses
// its last "ba".
std::size_t spell_doubled_pairs(std::string_view word) {
  std::u32string cp;
  for (std::size_t i = 0; i < word.size();) cp.push_back(next_char(word, i));
  std::size_t count = 0;
  for (std::size_t k = 4; k < cp.size(); ++k) {
    count += cp[k - 4] == cp[k - 2] && cp[k - 3] == cp[k - 1] && cp[k - 4] == cp[k];
  }
  return count;
}

// The work of one lookup of a short word: the checker tries the affixes
// that fit the word's ends, so a dictionary of thousands of them takes
// longer, and prefixes, which it combines with the suffixes, most: 1 µs in
// English (50 affixes), 5.6 µs in Polish (7,100 suffixes) and 6 µs in
// French (5,200 suffixes, 200 prefixes), counted as 6.
std::uint64_t spell_lookup_base(const nuspell::Suggester& s) {
  return 10 + s.suffixes.size() / 140 + s.prefixes.size() / 15;
}

// A longer word costs more to look up: 0.15 µs more a byte where compound
// rules try its splits (English), up to 0.1 µs elsewhere; in units per two
// bytes.
std::uint64_t spell_lookup_per_two_bytes(const nuspell::Suggester& s) {
  return s.compound_rules.empty() ? 2 : 3;
}

// The work of the checker's own search, which counts none: its n-gram pass
// scores every dictionary word, some half a microsecond each, and its edits
// look up some (twice the try characters + the length) times the length
// candidates.
std::uint64_t spell_unbounded_estimate(const nuspell::Dictionary& dictionary,
                                       std::string_view word) {
  const auto& s = (const nuspell::Suggester&)dictionary;
  std::uint64_t n = spell_length(word);
  std::uint64_t lookup = spell_lookup_base(s) + word.size() * spell_lookup_per_two_bytes(s) / 2;
  return s.words.size() * 5 + lookup * (2 * spell_length(s.try_chars) + n + 8) * (n + 1);
}

// The pairs of adjacent characters a word of the dictionary may hold: those
// inside its words and inside what its affixes add, and those an affix makes
// at its edge (any character before a suffix's first, after a prefix's
// last). A candidate with another pair, or with a character no word or
// affix holds, is no word of the dictionary and needs no lookup: most of
// those the French MAP step makes ("vEndredi") cost 0.1 µs instead of 6.
// Not used (every candidate may be a word) where compounds or ignored
// characters make words beyond those.
class SpellPairs {
 public:
  explicit SpellPairs(const nuspell::Suggester& s) {
    if (s.compound_flag || s.compound_begin_flag || s.compound_middle_flag ||
        s.compound_last_flag || !s.compound_rules.empty() || !s.ignored_chars.empty()) {
      return;
    }
    // Every character first, then the pairs. The words, one walk over the
    // dictionary's scattered entries, go into one buffer for the second.
    std::vector<bool> seen(0x110000);
    std::vector<char32_t> chars;
    std::u32string all;
    auto add_chars = [&seen, &chars, &all](std::string_view text) {
      for (std::size_t i = 0; i < text.size();) {
        char32_t c = next_char(text, i);
        all.push_back(c);
        if (!seen[c]) seen[c] = true, chars.push_back(c);
      }
      all.push_back(kBreak);  // no pair across words
    };
    const auto& words = s.words;
    for (std::size_t b = 0; b != words.bucket_count(); ++b) {
      for (const auto& entry : words.bucket_data(b)) add_chars(entry.first);
    }
    for (const auto& a : s.prefixes) add_chars(a.appending);
    for (const auto& a : s.suffixes) add_chars(a.appending);
    if (chars.size() > 0xFFFF) return;
    n_ = chars.size();
    for (std::size_t k = 0; k < n_; ++k) {
      if (chars[k] < low_.size()) {
        low_[chars[k]] = static_cast<std::uint16_t>(k + 1);
      } else {
        high_.emplace(chars[k], static_cast<std::uint16_t>(k + 1));
      }
    }
    bits_.assign((n_ * n_ + 63) / 64, 0);
    int prev = -1;
    for (char32_t c : all) {
      int k = c == kBreak ? -1 : index(c);
      if (prev >= 0 && k >= 0) set(static_cast<std::size_t>(prev), static_cast<std::size_t>(k));
      prev = k;
    }
    auto add_pairs = [this](std::string_view text) {
      int prev = -1;
      for (std::size_t i = 0; i < text.size();) {
        int k = index(next_char(text, i));
        if (prev >= 0) set(static_cast<std::size_t>(prev), static_cast<std::size_t>(k));
        prev = k;
      }
    };
    for (const auto& a : s.prefixes) {
      add_pairs(a.appending);
      if (a.appending.empty()) continue;
      std::size_t last = spell_prev_index(a.appending, a.appending.size());
      auto l = static_cast<std::size_t>(index(spell_char_at(a.appending, last)));
      for (std::size_t k = 0; k < n_; ++k) set(l, k);
    }
    for (const auto& a : s.suffixes) {
      add_pairs(a.appending);
      if (a.appending.empty()) continue;
      auto f = static_cast<std::size_t>(index(spell_char_at(a.appending, 0)));
      for (std::size_t k = 0; k < n_; ++k) set(k, f);
    }
    on_ = true;
  }

  bool may_hold(std::string_view word) const {
    if (!on_) return true;
    int prev = -1;
    for (std::size_t i = 0; i < word.size();) {
      int k = index(next_char(word, i));
      if (k < 0) return false;
      if (prev >= 0) {
        std::size_t bit = static_cast<std::size_t>(prev) * n_ + static_cast<std::size_t>(k);
        if (!(bits_[bit / 64] >> (bit % 64) & 1)) return false;
      }
      prev = k;
    }
    return true;
  }

 private:
  int index(char32_t c) const {
    if (c < low_.size()) return int(low_[c]) - 1;
    auto it = high_.find(c);
    return it == high_.end() ? -1 : int(it->second) - 1;
  }
  void set(std::size_t a, std::size_t b) {
    std::size_t bit = a * n_ + b;
    bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }

  static constexpr char32_t kBreak = 0x110000;  // beyond Unicode

  bool on_ = false;
  std::size_t n_ = 0;
  // Index + 1 of each character, 0 for none.
  std::array<std::uint16_t, 0x800> low_{};
  std::unordered_map<char32_t, std::uint16_t> high_;
  std::vector<std::uint64_t> bits_;
};

// The spell checker's suggestion search as it runs it, counting its work:
// the cheap steps are its own, charged by the candidates they try; the
// others are written out here so that they stop between candidates, the
// n-gram pass among them (NgramTable). Only for dictionaries that mark no
// word forbidden or (FORBIDWARN) warned and have no FORCEUCASE: their
// handling needs parts of the checker it keeps to itself.
class SpellBoundedSearch {
 public:
  static bool applies(const nuspell::Suggester& s) {
    if (s.compound_force_uppercase != 0) return false;
    auto marks = [&s](const nuspell::Flag_Set& flags) {
      return flags.contains(s.forbiddenword_flag) || (s.forbid_warn && flags.contains(s.warn_flag));
    };
    if (s.forbiddenword_flag == 0 && !s.forbid_warn) return true;
    for (std::size_t bucket = 0; bucket != s.words.bucket_count(); ++bucket) {
      for (const auto& entry : s.words.bucket_data(bucket)) {
        if (marks(entry.second)) return false;
      }
    }
    auto affix_marks = [&](const auto& affix) { return marks(affix.cont_flags); };
    return std::none_of(s.prefixes.begin(), s.prefixes.end(), affix_marks) &&
           std::none_of(s.suffixes.begin(), s.suffixes.end(), affix_marks);
  }

  SpellBoundedSearch(const nuspell::Dictionary& dictionary, const NgramTable& ngram,
                     const SpellPairs& pairs, std::uint64_t allowance)
      // Nuspell's dictionary is its suggester with the input checks in front.
      : d_(dictionary),
        s_((const nuspell::Suggester&)dictionary),
        ngram_(ngram),
        pairs_(pairs),
        allowance_(allowance),
        lookup_base_(spell_lookup_base(s_)),
        per_byte_(spell_lookup_per_two_bytes(s_)) {}

  std::uint64_t used() const { return used_; }

  void suggest(std::string_view input, Suggestions& out) {
    if (input.empty()) return;
    std::string word(input);
    s_.input_substr_replacer.replace(word);
    if (word.back() == '.') {
      word.erase(word.find_last_not_of('.') + 1);
      if (word.empty()) return;
    }
    const icu::Locale& locale = s_.icu_locale;
    std::string buffer;
    SpellCasing casing = spell_casing(word);
    bool high_quality = false;
    switch (casing) {
      case SpellCasing::Small:
        high_quality |= low(word, out);
        break;
      case SpellCasing::InitCapital:
        high_quality |= low(word, out);
        spell_recase(word, locale, SpellCase::Lower, buffer);
        high_quality |= low(buffer, out);
        break;
      case SpellCasing::Camel:
      case SpellCasing::Pascal: {
        high_quality |= low(word, out);
        if (auto dot = word.find('.'); dot != std::string::npos) {
          if (spell_casing(std::string_view(word).substr(dot + 1)) == SpellCasing::InitCapital) {
            word.insert(dot + 1, 1, ' ');
            out.insert(out.begin(), word);
            word.erase(dot + 1, 1);
          }
        }
        if (casing == SpellCasing::Pascal) {
          buffer = word;
          spell_recase_char_at(buffer, 0, locale, SpellCase::Lower);
          if (looked_up(buffer)) out.insert(out.begin(), buffer);
          high_quality |= low(buffer, out);
        }
        spell_recase(word, locale, SpellCase::Lower, buffer);
        if (looked_up(buffer)) out.insert(out.begin(), buffer);
        high_quality |= low(buffer, out);
        if (casing == SpellCasing::Pascal) {
          spell_recase(word, locale, SpellCase::Title, buffer);
          if (looked_up(buffer)) out.insert(out.begin(), buffer);
          high_quality |= low(buffer, out);
        }
        for (auto it = out.begin(); it != out.end(); ++it) {
          std::string& sug = *it;
          auto space = sug.find(' ');
          if (space == std::string::npos) continue;
          auto i = space + 1;
          auto len = sug.size() - i;
          if (len > word.size()) continue;
          if (sug.compare(i, len, word, word.size() - len) == 0) continue;
          spell_recase_char_at(sug, i, locale, SpellCase::Title);
          std::rotate(out.begin(), it, it + 1);
        }
        break;
      }
      case SpellCasing::AllCapital:
        spell_recase(word, locale, SpellCase::Lower, buffer);
        if (s_.keepcase_flag != 0 && looked_up(buffer)) out.insert(out.begin(), buffer);
        high_quality |= low(buffer, out);
        spell_recase(word, locale, SpellCase::Title, buffer);
        high_quality |= low(buffer, out);
        for (std::string& sug : out) spell_recase(std::string(sug), locale, SpellCase::Upper, sug);
        break;
    }

    if (!high_quality && s_.max_ngram_suggestions != 0 && !over()) {
      if (casing == SpellCasing::Small) {
        buffer = word;
      } else {
        spell_recase(word, locale, SpellCase::Lower, buffer);
      }
      auto old_size = out.size();
      // A pass that runs out of work adds nothing.
      NgramTable::Outcome pass = ngram_.suggest(buffer, out, allowance_ - used_);
      used_ += pass.work;
      if (casing == SpellCasing::AllCapital) {
        for (auto i = old_size; i != out.size(); ++i) {
          spell_recase(std::string(out[i]), locale, SpellCase::Upper, out[i]);
        }
      }
    }

    bool has_dash = word.find('-') != std::string::npos;
    bool has_dash_sug = has_dash && std::any_of(out.begin(), out.end(), [](const std::string& s) {
                          return s.find('-') != std::string::npos;
                        });
    if (has_dash && !has_dash_sug) {
      Suggestions part;
      for (std::size_t i = 0;;) {
        auto j = word.find('-', i);
        buffer.assign(word, i, j - i);
        if (!looked_up(buffer)) {
          suggest(buffer, part);
          // No replacement is a forbidden word.
          for (const std::string& t : part) out.push_back(std::string(word).replace(i, j - i, t));
        }
        if (j == std::string::npos) break;
        i = j + 1;
      }
    }

    if (casing == SpellCasing::InitCapital || casing == SpellCasing::Pascal) {
      for (std::string& sug : out) spell_recase_char_at(sug, 0, locale, SpellCase::Title);
    }

    if ((casing == SpellCasing::InitCapital || casing == SpellCasing::AllCapital) &&
        (s_.keepcase_flag != 0 || s_.forbiddenword_flag != 0)) {
      auto ok = [&](std::string& sug) {
        if (sug.find(' ') != std::string::npos || d_.spell(sug)) return true;
        spell_recase(std::string(sug), locale, SpellCase::Lower, sug);
        if (d_.spell(sug)) return true;
        spell_recase(std::string(sug), locale, SpellCase::Title, sug);
        return d_.spell(sug);
      };
      // Not remove_if: the test changes what it keeps.
      auto kept = out.begin();
      for (auto it = out.begin(); it != out.end(); ++it) {
        if (!ok(*it)) continue;
        if (kept != it) *kept = std::move(*it);
        ++kept;
      }
      out.erase(kept, out.end());
    }
    auto last = out.end();
    for (auto it = out.begin(); it != last; ++it) last = std::remove(it + 1, last, *it);
    out.erase(last, out.end());
    for (std::string& sug : out) s_.output_substr_replacer.replace(sug);
  }

 private:
  bool over() const { return used_ >= allowance_; }
  std::uint64_t lookup(std::size_t bytes) const { return lookup_base_ + bytes * per_byte_ / 2; }
  // Looks a candidate up, or passes over one that no word of the
  // dictionary can be (SpellPairs), as the lookup would.
  void look(std::string& candidate, Suggestions& out) {
    // Making the candidate and passing over it: 0.3 µs and more.
    if (!pairs_.may_hold(candidate)) {
      used_ += 3 + candidate.size() / 8;
      return;
    }
    used_ += lookup(candidate.size());
    s_.add_sug_if_correct(candidate, out);
  }
  bool looked_up(const std::string& word) {
    used_ += lookup(word.size());
    return d_.spell(word);
  }

  bool low(std::string& word, Suggestions& out) {
    if (over()) return false;
    const std::size_t n = spell_length(word);
    auto old_size = out.size();
    used_ += lookup(word.size());
    s_.uppercase_suggest(word, out);
    rep(word, out);
    if (over()) return old_size != out.size();
    map(word, out);
    // A word the dictionary holds as it is counts as found too, which spares
    // the n-gram pass. With no forbidden or warned word adding it as a
    // suggestion is that lookup.
    bool high_quality = old_size != out.size();
    if (!high_quality && !s_.similarities.empty()) {
      Suggestions found;
      used_ += lookup(word.size());
      high_quality = s_.add_sug_if_correct(word, found);
    }
    if (!over()) {
      used_ += (n + 1) * lookup(word.size());
      s_.adjacent_swap_suggest(word, out);
    }
    if (!over()) distant_swap(word, out);
    if (!over()) keyboard(word, out);
    if (!over()) {
      used_ += n * lookup(word.size());
      s_.extra_char_suggest(word, out);
    }
    if (!over()) forgotten_char(word, out);
    if (!over()) move_char(word, out);
    if (!over()) bad_char(word, out);
    if (!over()) {
      used_ += (spell_doubled_pairs(word) + 1) * lookup(word.size());
      s_.doubled_two_chars_suggest(word, out);
    }
    if (!over()) {
      // Each split looks up the first part and, when it is a word, the
      // second: counted as two lookups of half the word.
      used_ += 2 * n * lookup(word.size() / 2);
      s_.two_words_suggest(word, out);
    }
    return high_quality;
  }

  void rep(std::string& word, Suggestions& out) {
    const auto& reps = s_.replacements;
    for (const auto& [from, to] : reps.whole_word_replacements()) {
      if (word != from || over()) continue;
      used_ += lookup(to.size());
      word = to;
      s_.try_rep_suggestion(word, out);
      word = from;
    }
    for (const auto& [from, to] : reps.start_word_replacements()) {
      if (!word.starts_with(from) || over()) continue;
      used_ += lookup(word.size());
      word.replace(0, from.size(), to);
      s_.try_rep_suggestion(word, out);
      word.replace(0, to.size(), from);
    }
    for (const auto& [from, to] : reps.end_word_replacements()) {
      if (!word.ends_with(from) || over()) continue;
      used_ += lookup(word.size());
      auto pos = word.size() - from.size();
      word.replace(pos, std::string::npos, to);
      s_.try_rep_suggestion(word, out);
      word.replace(pos, std::string::npos, from);
    }
    for (const auto& [from, to] : reps.any_place_replacements()) {
      for (auto i = word.find(from); i != std::string::npos; i = word.find(from, i + 1)) {
        if (over()) return;
        used_ += lookup(word.size());
        word.replace(i, from.size(), to);
        s_.try_rep_suggestion(word, out);
        word.replace(i, to.size(), from);
      }
    }
  }

  void map(std::string& word, Suggestions& out) {
    std::size_t remaining = s_.max_attempts_for_long_alogs(word);
    map(word, out, 0, remaining);
  }

  // Each character, and each string of the MAP groups, replaced by the
  // others of its group, at this place and then at the later ones too.
  void map(std::string& word, Suggestions& out, std::size_t i, std::size_t& remaining) {
    for (std::size_t next_i = i; i != word.size(); i = next_i) {
      next_i = spell_next_index(word, i);
      const std::string word_cp = word.substr(i, next_i - i);
      for (const auto& e : s_.similarities) {
        auto j = e.chars.find(word_cp);
        if (j != std::string::npos) {
          for (std::size_t k = 0, next_k = 0; k != e.chars.size(); k = next_k) {
            next_k = spell_next_index(e.chars, k);
            if (k == j) continue;
            if (remaining == 0 || over()) return;
            --remaining;
            std::string_view rep_cp = std::string_view(e.chars).substr(k, next_k - k);
            word.replace(i, word_cp.size(), rep_cp);
            look(word, out);
            map(word, out, i + rep_cp.size(), remaining);
            word.replace(i, rep_cp.size(), word_cp);
          }
          for (const std::string& r : e.strings) {
            if (remaining == 0 || over()) return;
            --remaining;
            word.replace(i, word_cp.size(), r);
            look(word, out);
            map(word, out, i + r.size(), remaining);
            word.replace(i, r.size(), word_cp);
          }
        }
        for (const std::string& f : e.strings) {
          if (word.compare(i, f.size(), f) != 0) continue;
          for (std::size_t k = 0, next_k = 0; k != e.chars.size(); k = next_k) {
            if (remaining == 0 || over()) return;
            --remaining;
            next_k = spell_next_index(e.chars, k);
            std::string_view rep_cp = std::string_view(e.chars).substr(k, next_k - k);
            word.replace(i, f.size(), rep_cp);
            look(word, out);
            map(word, out, i + rep_cp.size(), remaining);
            word.replace(i, rep_cp.size(), f);
          }
          for (const std::string& r : e.strings) {
            if (f == r) continue;
            if (remaining == 0 || over()) return;
            --remaining;
            word.replace(i, f.size(), r);
            look(word, out);
            map(word, out, i + r.size(), remaining);
            word.replace(i, r.size(), f);
          }
        }
      }
    }
  }

  void distant_swap(std::string& word, Suggestions& out) {
    if (word.empty()) return;
    auto remaining = s_.max_attempts_for_long_alogs(word);
    std::size_t i1 = 0, i2 = spell_next_index(word, i1);
    for (auto i3 = i2; i3 != word.size(); i1 = i2, i2 = i3) {
      i3 = spell_next_index(word, i3);
      for (std::size_t j = i3, j2 = i3; j != word.size(); j = j2) {
        j2 = spell_next_index(word, j2);
        if (remaining == 0 || over()) return;
        --remaining;
        std::string a = word.substr(i1, i2 - i1), b = word.substr(j, j2 - j);
        word.replace(j, b.size(), a);
        word.replace(i1, a.size(), b);
        look(word, out);
        word.replace(j2 - a.size(), a.size(), b);
        word.replace(i1, b.size(), a);
      }
    }
  }

  void keyboard(std::string& word, Suggestions& out) {
    const std::string& kb = s_.keyboard_closeness;
    for (std::size_t j = 0, next_j = 0; j != word.size(); j = next_j) {
      char32_t c = spell_char_at(word, j);
      next_j = spell_next_index(word, j);
      std::string enc = word.substr(j, next_j - j);
      auto upper = static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
      if (upper != c) {
        if (over()) return;
        std::string enc_upper;
        append_utf8(enc_upper, upper);
        word.replace(j, enc.size(), enc_upper);
        look(word, out);
        word.replace(j, enc_upper.size(), enc);
      }
      for (auto i = kb.find(enc); i != std::string::npos; i = kb.find(enc, i + enc.size())) {
        if (i != 0 && kb[i - 1] != '|') {
          if (over()) return;
          auto prev_i = spell_prev_index(kb, i);
          std::string kb_c = kb.substr(prev_i, i - prev_i);
          word.replace(j, enc.size(), kb_c);
          look(word, out);
          word.replace(j, kb_c.size(), enc);
        }
        auto next_i = i + enc.size();
        if (next_i != kb.size() && kb[next_i] != '|') {
          if (over()) return;
          std::string kb_c = kb.substr(next_i, spell_next_index(kb, next_i) - next_i);
          word.replace(j, enc.size(), kb_c);
          look(word, out);
          word.replace(j, kb_c.size(), enc);
        }
      }
    }
  }

  void forgotten_char(std::string& word, Suggestions& out) {
    auto remaining = s_.max_attempts_for_long_alogs(word);
    const std::string& tries = s_.try_chars;
    for (std::size_t t = 0, next_t = 0; t != tries.size(); t = next_t) {
      next_t = spell_next_index(tries, t);
      std::string_view cp = std::string_view(tries).substr(t, next_t - t);
      for (std::size_t i = 0;; i = spell_next_index(word, i)) {
        if (remaining == 0 || over()) return;
        --remaining;
        word.insert(i, cp);
        look(word, out);
        word.erase(i, cp.size());
        if (i == word.size()) break;
      }
    }
  }

  void move_char(std::string& word, Suggestions& out) {
    if (word.empty()) return;
    auto at = [&word](std::size_t i) { return word.begin() + static_cast<std::ptrdiff_t>(i); };
    auto remaining = s_.max_attempts_for_long_alogs(word);
    std::size_t i1 = 0, i2 = spell_next_index(word, i1);
    for (auto i3 = i2; i3 != word.size(); i1 = i2, i2 = i3) {
      i3 = spell_next_index(word, i3);
      auto new_i2 = spell_swap_adjacent(word, i1, i2, i3);
      for (auto j1 = new_i2, j2 = i3, j3 = i3; j3 != word.size(); j1 = j2, j2 = j3) {
        j3 = spell_next_index(word, j3);
        if (remaining == 0 || over()) {
          std::rotate(at(i1), at(j1), at(j2));
          return;
        }
        --remaining;
        j2 = spell_swap_adjacent(word, j1, j2, j3);
        look(word, out);
      }
      std::rotate(at(i1), word.end() - static_cast<std::ptrdiff_t>(i2 - i1), word.end());
    }
    auto i3 = word.size();
    i2 = spell_prev_index(word, i3);
    for (i1 = i2; i1 != 0; i3 = i2, i2 = i1) {
      i1 = spell_prev_index(word, i1);
      auto new_i2 = spell_swap_adjacent(word, i1, i2, i3);
      for (auto j3 = new_i2, j2 = i1, j1 = i1; j1 != 0; j3 = j2, j2 = j1) {
        j1 = spell_prev_index(word, j1);
        if (remaining == 0 || over()) {
          std::rotate(at(j2), at(j3), at(i3));
          return;
        }
        --remaining;
        j2 = spell_swap_adjacent(word, j1, j2, j3);
        look(word, out);
      }
      std::rotate(word.begin(), at(i3 - i2), at(i3));
    }
  }

  void bad_char(std::string& word, Suggestions& out) {
    auto remaining = s_.max_attempts_for_long_alogs(word);
    const std::string& tries = s_.try_chars;
    for (std::size_t t = 0, next_t = 0; t != tries.size(); t = next_t) {
      next_t = spell_next_index(tries, t);
      char32_t t_cp = spell_char_at(tries, t);
      std::string_view t_enc = std::string_view(tries).substr(t, next_t - t);
      for (std::size_t i = 0, next_i = 0; i != word.size(); i = next_i) {
        next_i = spell_next_index(word, i);
        if (spell_char_at(word, i) == t_cp) continue;
        if (remaining == 0 || over()) return;
        --remaining;
        std::string w_enc = word.substr(i, next_i - i);
        word.replace(i, w_enc.size(), t_enc);
        look(word, out);
        word.replace(i, t_enc.size(), w_enc);
      }
    }
  }

  const nuspell::Dictionary& d_;
  const nuspell::Suggester& s_;
  const NgramTable& ngram_;
  const SpellPairs& pairs_;
  const std::uint64_t allowance_;
  const std::uint64_t lookup_base_, per_byte_;
  std::uint64_t used_ = 0;
};

}  // namespace

struct Dictionary::Impl::Tables {
  bool bounded = false;  // the search applies
  std::unique_ptr<NgramTable> ngram;
  std::unique_ptr<SpellPairs> pairs;
};

Dictionary::Impl::Impl() = default;
Dictionary::Impl::~Impl() = default;

const Dictionary::Impl::Tables& Dictionary::Impl::tables() const {
  std::call_once(tables_once, [this] {
    const auto& s = (const nuspell::Suggester&)dictionary;
    auto tables = std::make_unique<Tables>();
    tables->bounded = SpellBoundedSearch::applies(s);
    if (tables->bounded) {
      tables->ngram = std::make_unique<NgramTable>(s);
      tables->pairs = std::make_unique<SpellPairs>(s);
    }
    tables_ = std::move(tables);
  });
  return *tables_;
}

std::vector<std::string> Dictionary::suggest(std::string_view word, std::size_t limit,
                                             SuggestionWork& work) const {
  if (work.left == 0) return {};
  const Impl::Tables& tables = impl_->tables();
  if (!tables.bounded) {
    std::vector<std::string> out = suggest(word, limit);
    work.left -= std::min(work.left, spell_unbounded_estimate(impl_->dictionary, word));
    return out;
  }
  searches_.fetch_add(1, std::memory_order_relaxed);
  // The checker's own input checks.
  if (word.size() > 360 || !is_valid_utf8(word)) return {};
  std::vector<std::string> out;
  SpellBoundedSearch search(impl_->dictionary, *tables.ngram, *tables.pairs,
                            std::min(work.word, work.left));
  search.suggest(word, out);
  work.left -= std::min(work.left, search.used());
  if (out.size() > limit) out.resize(limit);
  return out;
}

DictionarySources builtin_dictionary_sources() {
  DictionarySources sources;
  for (const EmbeddedDictionary& d : embedded_dictionaries()) {
    sources.emplace(d.code, DictionarySource{std::make_shared<const std::string>(d.aff),
                                             std::make_shared<const std::string>(d.dic)});
  }
  return sources;
}

SpellCheckers::SpellCheckers(DictionarySources sources, LoadedDictionaries loaded,
                             GrammarOptions grammar)
    : sources_(std::move(sources)),
      loaded_(std::move(loaded)),
      grammar_options_(std::move(grammar)) {}

std::optional<DictionarySource> SpellCheckers::source(std::string_view code) const {
  std::shared_lock lock(sources_mutex_);
  auto it = sources_.find(code);
  if (it == sources_.end()) return std::nullopt;
  return it->second;
}

SharedDictionary SpellCheckers::loaded(std::string_view code) const {
  std::shared_lock lock(loaded_mutex_);
  auto it = loaded_.find(code);
  return it == loaded_.end() ? nullptr : it->second;
}

void SpellCheckers::insert_loaded(std::string_view code, SharedDictionary dictionary) {
  std::unique_lock lock(loaded_mutex_);
  loaded_.try_emplace(std::string(code), std::move(dictionary));
}

bool SpellCheckers::add_source(std::string_view code, DictionarySource source) {
  std::unique_lock lock(sources_mutex_);
  return sources_.try_emplace(std::string(code), std::move(source)).second;
}

DictionarySources SpellCheckers::sources() const {
  std::shared_lock lock(sources_mutex_);
  return sources_;
}

LoadedDictionaries SpellCheckers::loaded_dictionaries() const {
  std::shared_lock lock(loaded_mutex_);
  return loaded_;
}

const GrammarLink& SpellCheckers::grammar() {
  std::call_once(grammar_once_,
                 [this] { grammar_ = std::make_unique<GrammarLink>(grammar_options_); });
  return *grammar_;
}

std::expected<std::shared_ptr<SpellCheckers>, std::string> build_en_us_dictionary(
    GrammarOptions grammar) {
  DictionarySources sources = builtin_dictionary_sources();
  const EmbeddedDictionary& en = embedded_dictionaries()[0];
  auto parsed = Dictionary::parse(en.aff, en.dic);
  if (!parsed) return std::unexpected("failed to build en_US dictionary: " + parsed.error());
  LoadedDictionaries loaded;
  loaded.emplace("en_US", std::move(*parsed));
  return std::make_shared<SpellCheckers>(std::move(sources), std::move(loaded), std::move(grammar));
}

namespace {

// The whole file, when it can be read and is UTF-8 (a folder named like a
// dictionary fails the read).
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  Result<std::string> text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

void register_resource_dictionaries(SpellCheckers& state, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    std::string stem = path.stem().native();
    if (path.extension().native() != ".aff" || !is_valid_utf8(stem)) continue;
    // Embedded dictionaries, and pairs met earlier in the scan, win silently.
    if (state.source(stem)) continue;
    auto aff = read_utf8_file(path);
    auto dic =
        aff ? read_utf8_file(std::filesystem::path(path).replace_extension("dic")) : std::nullopt;
    if (!aff || !dic) {
      log::event(log::Level::Warn, kSpellLogTarget, "spellcheck: missing .dic for bundled .aff",
                 {{"lang", stem}});
      continue;
    }
    log::event(log::Level::Info, kSpellLogTarget, "spellcheck: registered bundled dictionary",
               {{"lang", stem}});
    state.add_source(stem, {std::make_shared<const std::string>(std::move(*aff)),
                            std::make_shared<const std::string>(std::move(*dic))});
  }
}

void build_spell_checkers(const std::optional<std::filesystem::path>& dict_dir,
                          const std::function<void(std::shared_ptr<SpellCheckers>)>& manage,
                          GrammarOptions grammar) {
  auto state = build_en_us_dictionary(std::move(grammar));
  if (!state) {
    log::event(log::Level::Error, "tavrin_lib", "spellcheck: failed to build checkers",
               {{"error", state.error()}});
    return;
  }
  if (dict_dir) register_resource_dictionaries(**state, *dict_dir);
  manage(std::move(*state));
  log::event(log::Level::Info, "tavrin_lib", "spellcheck: checkers ready");
}

}  // namespace tavrin::spell
