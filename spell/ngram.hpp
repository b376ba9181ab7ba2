// The spell checker's n-gram pass (its last resort for a word no small edit
// mends) over a table of the dictionary's words made once, so that most
// words are passed over without being decoded and lowercased each time.
#pragma once

#include <nuspell/suggester.hxx>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::spell {

class NgramTable {
 public:
  explicit NgramTable(const nuspell::Suggester& suggester);

  struct Outcome {
    std::uint64_t work = 0;  // in the units of SuggestionWork
    bool whole = true;       // false: stopped, nothing added
  };
  // The checker's ngram_suggest(word, out): the same candidates in the same
  // order, added to `out`. A pass that would do more than `allowance`
  // stops once it has, adding nothing.
  Outcome suggest(const std::string& word, std::vector<std::string>& out,
                  std::uint64_t allowance) const;

 private:
  using Entry = nuspell::Word_List::value_type;

  const nuspell::Suggester& s_;
  // The words the pass scores, in the checker's order, each with the
  // characters and pairs of characters of its lowercase form (one bit of
  // 64 for each) and that form's length.
  std::vector<const Entry*> entries_;
  std::vector<std::uint64_t> chars_, pairs_;
  std::vector<std::uint32_t> first_;  // the word's first character as written
  std::vector<std::uint16_t> lengths_;
};

}  // namespace tavrin::spell
