#include "spell/ngram.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "spell/unicode.hpp"

namespace tavrin::spell {
namespace {

using nuspell::Suggester;

void decode_into(std::string_view in, std::u32string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size();) out.push_back(next_char(in, i));
}

// The checker's full lowercasing. A word every character of which is its
// own simple lowercase is its own full lowercase too, in every locale:
// each special mapping starts from a capital.
void lower_into(std::u32string_view in, const icu::Locale& locale, std::u32string& out) {
  bool lower = std::all_of(in.begin(), in.end(), [](char32_t c) {
    return c < 0x80 ? !(c >= 'A' && c <= 'Z') : u_tolower(static_cast<UChar32>(c)) == UChar32(c);
  });
  if (lower) {
    out.assign(in);
    return;
  }
  auto us = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(in.data()),
                                          static_cast<std::int32_t>(in.size()));
  us.toLower(locale);
  out.resize(static_cast<std::size_t>(us.length()));
  UErrorCode err = U_ZERO_ERROR;
  auto len = us.toUTF32(reinterpret_cast<UChar32*>(out.data()),
                        static_cast<std::int32_t>(out.size()), err);
  if (U_SUCCESS(err)) {
    out.resize(static_cast<std::size_t>(len));
  } else {
    out.clear();
  }
}

std::uint64_t char_bit(char32_t c) {
  return std::uint64_t{1} << ((static_cast<std::uint32_t>(c) * 0x9E3779B1u) >> 26);
}
std::uint64_t pair_bit(char32_t a, char32_t b) {
  std::uint32_t h = static_cast<std::uint32_t>(a) * 0x9E3779B1u ^ static_cast<std::uint32_t>(b);
  return std::uint64_t{1} << ((h * 0x85EBCA77u) >> 26);
}

// The checker's similarity measures, each also adding to `ops` the
// characters it compares at most, the measure of its work.
std::ptrdiff_t ngram_low_level(std::size_t n, std::u32string_view a, std::u32string_view b,
                               std::uint64_t& ops) {
  std::ptrdiff_t score = 0;
  n = std::min(n, a.size());
  for (std::size_t k = 1; k != n + 1; ++k) {
    std::ptrdiff_t k_score = 0;
    ops += (a.size() - k + 1) * (b.size() + 1);
    for (std::size_t i = 0; i != a.size() - k + 1; ++i) {
      if (b.find(a.substr(i, k)) != b.npos) ++k_score;
    }
    score += k_score;
    if (k_score < 2) break;
  }
  return score;
}

std::ptrdiff_t ngram_weighted_low_level(std::size_t n, std::u32string_view a, std::u32string_view b,
                                        std::uint64_t& ops) {
  std::ptrdiff_t score = 0;
  n = std::min(n, a.size());
  for (std::size_t k = 1; k != n + 1; ++k) {
    std::ptrdiff_t k_score = 0;
    ops += (a.size() - k + 1) * (b.size() + 1);
    for (std::size_t i = 0; i != a.size() - k + 1; ++i) {
      if (b.find(a.substr(i, k)) != b.npos) {
        ++k_score;
      } else {
        --k_score;
        if (i == 0 || i == a.size() - k) --k_score;
      }
    }
    score += k_score;
  }
  return score;
}

std::ptrdiff_t ngram_longer_worse(std::size_t n, std::u32string_view a, std::u32string_view b,
                                  std::uint64_t& ops) {
  if (b.empty()) return 0;
  std::ptrdiff_t score = ngram_low_level(n, a, b, ops);
  std::ptrdiff_t d = std::ptrdiff_t(b.size() - a.size()) - 2;
  if (d > 0) score -= d;
  return score;
}

std::ptrdiff_t ngram_any_mismatch(std::size_t n, std::u32string_view a, std::u32string_view b,
                                  std::uint64_t& ops) {
  if (b.empty()) return 0;
  std::ptrdiff_t score = ngram_low_level(n, a, b, ops);
  std::ptrdiff_t d = std::abs(std::ptrdiff_t(b.size() - a.size())) - 2;
  if (d > 0) score -= d;
  return score;
}

std::ptrdiff_t ngram_any_mismatch_weighted(std::size_t n, std::u32string_view a,
                                           std::u32string_view b, std::uint64_t& ops) {
  if (b.empty()) return 0;
  std::ptrdiff_t score = ngram_weighted_low_level(n, a, b, ops);
  std::ptrdiff_t d = std::abs(std::ptrdiff_t(b.size() - a.size())) - 2;
  if (d > 0) score -= d;
  return score;
}

std::ptrdiff_t left_common_substring_length(std::u32string_view a, std::u32string_view b) {
  if (a.empty() || b.empty()) return 0;
  if (a[0] != b[0] && UChar32(a[0]) != u_tolower(static_cast<UChar32>(b[0]))) return 0;
  auto it = std::mismatch(a.begin() + 1, a.end(), b.begin() + 1, b.end());
  return it.first - a.begin();
}

std::ptrdiff_t longest_common_subsequence_length(std::u32string_view a, std::u32string_view b,
                                                 std::vector<std::size_t>& state,
                                                 std::uint64_t& ops) {
  ops += a.size() * b.size();
  state.assign(b.size(), 0);
  std::size_t row1_prev = 0;
  for (std::size_t i = 0; i != a.size(); ++i) {
    row1_prev = 0;
    std::size_t row2_prev = 0;
    for (std::size_t j = 0; j != b.size(); ++j) {
      std::size_t row1_current = state[j];
      std::size_t& row2_current = state[j];
      if (a[i] == b[j]) {
        row2_current = row1_prev + 1;
      } else {
        row2_current = std::max(row1_current, row2_prev);
      }
      row1_prev = row1_current;
      row2_prev = row2_current;
    }
    row1_prev = row2_prev;
  }
  return std::ptrdiff_t(row1_prev);
}

struct EqualAtSamePlace {
  std::ptrdiff_t num;
  bool is_swap;
};
EqualAtSamePlace count_eq_chars_at_same_pos(std::u32string_view a, std::u32string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i != n; ++i) count += a[i] == b[i];
  bool is_swap = false;
  if (a.size() == b.size() && n - count == 2) {
    auto miss1 = std::mismatch(a.begin(), a.end(), b.begin());
    auto miss2 = std::mismatch(miss1.first + 1, a.end(), miss1.second + 1);
    is_swap = *miss1.first == *miss2.second && *miss1.second == *miss2.first;
  }
  return {std::ptrdiff_t(count), is_swap};
}

// The checker's heap entries: "less" is a greater score, so the front is the
// lowest kept.
struct RootAndScore {
  const nuspell::Word_List::value_type* entry = nullptr;
  std::ptrdiff_t score = 0;
  bool operator<(const RootAndScore& rhs) const { return score > rhs.score; }
};
struct WordAndScore {
  std::u32string word;
  std::ptrdiff_t score = 0;
  bool operator<(const WordAndScore& rhs) const { return score > rhs.score; }
};

// Work in the units of SuggestionWork, a tenth of a microsecond of one
// core: a word passed over takes some 25-30 ns (more in a larger table),
// one decoded 150 ns, forty characters compared 100 ns, and an affix tried
// on a root 4 ns.
std::uint64_t ngram_work(std::uint64_t passed, std::uint64_t decoded, std::uint64_t compared,
                         std::uint64_t affixes) {
  return passed * 3 / 10 + decoded * 3 / 2 + compared / 40 + affixes / 27 + 1;
}

}  // namespace

NgramTable::NgramTable(const Suggester& suggester) : s_(suggester) {
  const auto& words = s_.words;
  std::u32string word, lower;
  for (std::size_t bucket = 0; bucket != words.bucket_count(); ++bucket) {
    for (const Entry& entry : words.bucket_data(bucket)) {
      const auto& flags = entry.second;
      if (flags.contains(s_.forbiddenword_flag) || flags.contains(Suggester::HIDDEN_HOMONYM_FLAG) ||
          flags.contains(s_.nosuggest_flag) || flags.contains(s_.compound_onlyin_flag)) {
        continue;
      }
      decode_into(entry.first, word);
      lower_into(word, s_.icu_locale, lower);
      std::uint64_t chars = 0, pairs = 0;
      for (std::size_t i = 0; i < lower.size(); ++i) {
        chars |= char_bit(lower[i]);
        if (i + 1 < lower.size()) pairs |= pair_bit(lower[i], lower[i + 1]);
      }
      entries_.push_back(&entry);
      chars_.push_back(chars);
      pairs_.push_back(pairs);
      first_.push_back(word.empty() ? 0 : static_cast<std::uint32_t>(word[0]));
      lengths_.push_back(static_cast<std::uint16_t>(std::min<std::size_t>(lower.size(), 0xFFFF)));
    }
  }
}

NgramTable::Outcome NgramTable::suggest(const std::string& word_u8, std::vector<std::string>& out,
                                        std::uint64_t allowance) const {
  std::uint64_t ops = 0, affixes = 0, scanned = 0, decoded = 0;
  auto work = [&] { return ngram_work(scanned, decoded, ops, affixes); };
  std::u32string wrong;
  decode_into(word_u8, wrong);
  const icu::Locale& locale = s_.icu_locale;

  // The wrong word's characters and pairs, for the bound below.
  std::vector<std::uint64_t> wrong_chars(wrong.size()), wrong_pairs(wrong.size());
  for (std::size_t i = 0; i < wrong.size(); ++i) {
    wrong_chars[i] = char_bit(wrong[i]);
    if (i + 1 < wrong.size()) wrong_pairs[i] = pair_bit(wrong[i], wrong[i + 1]);
  }
  const std::size_t levels = std::min<std::size_t>(3, wrong.size());
  const char32_t wrong_first = wrong.empty() ? 0 : wrong[0];
  // At least the score of the word's 1-, 2- and 3-grams the table says
  // it may hold, before its length's penalty: a word found in no more
  // places than the lowest of the best hundred is passed over, as the
  // checker passes it over once scored.
  auto ngram_bound = [&](std::size_t i) {
    std::ptrdiff_t bound = 0;
    for (std::size_t k = 1; k <= levels; ++k) {
      std::ptrdiff_t found = 0;
      for (std::size_t p = 0; p + k <= wrong.size(); ++p) {
        bool in = k == 1   ? (chars_[i] & wrong_chars[p]) != 0
                  : k == 2 ? (pairs_[i] & wrong_pairs[p]) != 0
                           : (pairs_[i] & wrong_pairs[p]) && (pairs_[i] & wrong_pairs[p + 1]);
        found += in;
      }
      bound += found;
      if (found < 2) break;
    }
    std::ptrdiff_t d = std::ptrdiff_t(lengths_[i]) - std::ptrdiff_t(wrong.size()) - 2;
    if (lengths_[i] != 0 && d > 0) bound -= d;
    return bound;
  };

  std::vector<RootAndScore> roots;
  std::u32string dict_word, lower;
  for (std::size_t i = 0; i != entries_.size(); ++i) {
    // The work is weighed every so many words: a long wrong word makes each
    // of them dear.
    if ((i & 255) == 0) {
      scanned = i;
      if (work() > allowance) return {work(), false};
    }
    std::ptrdiff_t bound = 0;
    if (roots.size() == 100) {
      bound = ngram_bound(i);
      char32_t first = first_[i];
      bool first_fits =
          first == wrong_first || UChar32(wrong_first) == u_tolower(static_cast<UChar32>(first));
      if (bound + (first_fits ? std::ptrdiff_t(wrong.size()) : 0) <= roots.front().score) continue;
    }
    ++decoded;
    decode_into(entries_[i]->first, dict_word);
    std::ptrdiff_t score = left_common_substring_length(wrong, dict_word);
    if (roots.size() == 100 && bound + score <= roots.front().score) continue;
    lower_into(dict_word, locale, lower);
    score += ngram_longer_worse(3, wrong, lower, ops);
    if (roots.size() != 100) {
      roots.push_back({entries_[i], score});
      std::push_heap(roots.begin(), roots.end());
    } else if (score > roots.front().score) {
      std::pop_heap(roots.begin(), roots.end());
      roots.back() = {entries_[i], score};
      std::push_heap(roots.begin(), roots.end());
    }
  }

  scanned = entries_.size();

  std::ptrdiff_t threshold = 0;
  for (std::size_t k : {1u, 2u, 3u}) {
    std::u32string& mangled = lower;
    mangled = wrong;
    for (std::size_t i = k; i < mangled.size(); i += 4) mangled[i] = '*';
    threshold += ngram_any_mismatch(wrong.size(), wrong, mangled, ops);
  }
  threshold /= 3;

  const std::size_t affix_count = s_.prefixes.size() + s_.suffixes.size();
  std::vector<std::string> expanded_list;
  std::vector<bool> expanded_cross_afx;
  std::u32string expanded_word;
  std::vector<WordAndScore> guess_words;
  for (const RootAndScore& root : roots) {
    if (work() > allowance) return {work(), false};
    s_.expand_root_word_for_ngram(*root.entry, word_u8, expanded_list, expanded_cross_afx);
    // Every affix is tried on the root, the prefixes again on each
    // expansion that allows them.
    affixes += affix_count + s_.prefixes.size() * expanded_list.size();
    for (const std::string& expanded_u8 : expanded_list) {
      decode_into(expanded_u8, expanded_word);
      std::ptrdiff_t score = left_common_substring_length(wrong, expanded_word);
      lower_into(expanded_word, locale, lower);
      score += ngram_any_mismatch(wrong.size(), wrong, lower, ops);
      if (score < threshold) continue;
      if (guess_words.size() != 200) {
        guess_words.push_back({std::move(expanded_word), score});
        std::push_heap(guess_words.begin(), guess_words.end());
      } else if (score > guess_words.front().score) {
        std::pop_heap(guess_words.begin(), guess_words.end());
        guess_words.back() = {std::move(expanded_word), score};
        std::push_heap(guess_words.begin(), guess_words.end());
      }
    }
  }
  std::sort_heap(guess_words.begin(), guess_words.end());
  if (work() > allowance) return {work(), false};

  std::vector<std::size_t> lcs_state;
  for (auto& [guess_word, score] : guess_words) {
    lower_into(guess_word, locale, lower);
    std::ptrdiff_t lcs = longest_common_subsequence_length(wrong, lower, lcs_state, ops);
    if (wrong.size() == lower.size() && wrong.size() == std::size_t(lcs)) {
      score += 2000;
      break;
    }
    std::ptrdiff_t ngram2 = ngram_any_mismatch_weighted(2, wrong, lower, ops);
    ngram2 += ngram_any_mismatch_weighted(2, lower, wrong, ops);
    std::ptrdiff_t ngram4 = ngram_any_mismatch(4, wrong, lower, ops);
    std::ptrdiff_t left_common = left_common_substring_length(wrong, lower);
    EqualAtSamePlace same = count_eq_chars_at_same_pos(wrong, lower);
    score = 2 * lcs;
    score -= std::abs(std::ptrdiff_t(wrong.size() - lower.size()));
    score += left_common + ngram2 + ngram4;
    if (same.num != 0) score += 1;
    if (same.is_swap) score += 10;
    if (5 * ngram2 < std::ptrdiff_t(wrong.size() + lower.size()) * (10 - s_.max_diff_factor)) {
      score -= 1000;
    }
  }
  std::sort(guess_words.begin(), guess_words.end());

  bool more_selective = !guess_words.empty() && guess_words.front().score > 1000;
  std::size_t old_num_sugs = out.size();
  std::size_t max_sug =
      std::min<std::size_t>(Suggester::MAX_SUGGESTIONS, old_num_sugs + s_.max_ngram_suggestions);
  std::string guess_word_u8;
  for (auto& [guess_word, score] : guess_words) {
    if (out.size() == max_sug) break;
    if (more_selective && score <= 1000) break;
    if (score < -100 && (old_num_sugs != out.size() || s_.only_max_diff)) break;
    guess_word_u8.clear();
    for (char32_t c : guess_word) append_utf8(guess_word_u8, c);
    if (std::any_of(out.begin(), out.end(), [&](const std::string& sug) {
          return guess_word_u8.find(sug) != std::string::npos;
        })) {
      if (score < -100) break;
      continue;
    }
    out.push_back(guess_word_u8);
  }
  return {work(), true};
}

}  // namespace tavrin::spell
