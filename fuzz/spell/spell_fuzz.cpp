// Page text through the spelling check: its first byte picks the hint, the
// rest is the text, any bytes. Besides no crash: every spelling range lies
// inside the text's UTF-16 length, in order and apart; a guessed language
// without a dictionary flags nothing; and the same text checked again gives
// the same result, suggestions included, since the searches count their
// work instead of reading a clock. Grammar is stubbed out: its worker is
// not what this target reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "spell/candidates.hpp"
#include "spell/check.hpp"
#include "spell/unicode.hpp"

namespace {

using namespace tavrin;
using fuzz::check;

spell::SpellCheckers& state() {
  static std::shared_ptr<spell::SpellCheckers> s = [] {
    spell::GrammarOptions grammar;
    grammar.make_checker = [] {
      return [](std::string_view) { return std::vector<spell::GrammarFinding>{}; };
    };
    auto built = spell::build_en_us_dictionary(std::move(grammar));
    if (!built) fuzz::broken("the English dictionary did not build", built.error());
    return *built;
  }();
  return *s;
}

// Small bounds keep each input quick; a check still runs out of work.
constexpr spell::SuggestionWork kBounds{30'000, 90'000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::optional<std::string_view> hints[] = {std::nullopt, "en", "fr", "pl", "de"};
  std::optional<std::string_view> hint = hints[data[0] % std::size(hints)];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  spell::CheckTextResult first = spell::check_spelling_and_grammar(state(), text, hint, kBounds);
  const std::uint32_t length =
      spell::PositionTable(text).utf16(spell::decode_utf8(text).chars.size());
  std::uint32_t end = 0;
  for (const spell::TextDiagnostic& d : first.diagnostics) {
    check(d.start < d.end && d.end <= length, "a range outside the text");
    check(d.start >= end, "spelling ranges overlap or come out of order");
    end = d.end;
    check(d.suggestions.size() <= spell::kMaxSpellingSuggestions, "too many suggestions");
  }
  check(first.spelling || first.diagnostics.empty(), "findings without a dictionary");
  check(first.detected == !hint, "a hint taken for a guess, or a guess for a hint");
  spell::CheckTextResult again = spell::check_spelling_and_grammar(state(), text, hint, kBounds);
  check(again == first, "the same text checked twice gave two results");
  return 0;
}
