#include "spell/checkers.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <nuspell/dictionary.hxx>
#include <nuspell/suggester.hxx>

#include <algorithm>
#include <spanstream>

#include "base/fs.hpp"
#include "base/log/log.hpp"
#include "spell/embedded.hpp"
#include "spell/unicode.hpp"

namespace tavrin::spell {

struct Dictionary::Impl {
  nuspell::Dictionary dictionary;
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

using SpellClock = std::chrono::steady_clock;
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

// The spell checker's suggestion search as it runs it, with a clock: the
// cheap steps are its own, the ones that grow with the square of the word
// are written out here so that they can stop between candidates. Used only
// for dictionaries without FORCEUCASE, FORBIDDENWORD and FORBIDWARN, whose
// handling needs parts of the checker it keeps to itself.
class SpellBoundedSearch {
 public:
  SpellBoundedSearch(const nuspell::Dictionary& dictionary, SpellClock::time_point deadline)
      // Nuspell's dictionary is its suggester with the input checks in front.
      : d_(dictionary), s_((const nuspell::Suggester&)dictionary), deadline_(deadline) {}

  static bool applies(const nuspell::Dictionary& dictionary) {
    const auto& s = (const nuspell::Suggester&)dictionary;
    return s.compound_force_uppercase == 0 && s.forbiddenword_flag == 0 && !s.forbid_warn;
  }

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
          if (d_.spell(buffer)) out.insert(out.begin(), buffer);
          high_quality |= low(buffer, out);
        }
        spell_recase(word, locale, SpellCase::Lower, buffer);
        if (d_.spell(buffer)) out.insert(out.begin(), buffer);
        high_quality |= low(buffer, out);
        if (casing == SpellCasing::Pascal) {
          spell_recase(word, locale, SpellCase::Title, buffer);
          if (d_.spell(buffer)) out.insert(out.begin(), buffer);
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
        if (s_.keepcase_flag != 0 && d_.spell(buffer)) out.insert(out.begin(), buffer);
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
      s_.ngram_suggest(buffer, out);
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
        if (!d_.spell(buffer)) {
          suggest(buffer, part);
          // Without FORBIDDENWORD no replacement is forbidden.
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
        s_.keepcase_flag != 0) {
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
  bool over() {
    if (!stopped_) stopped_ = SpellClock::now() >= deadline_;
    return stopped_;
  }
  // Between candidates: the clock is read every 16th.
  bool tick() { return stopped_ || ((++ticks_ & 15) == 0 && over()); }

  bool low(std::string& word, Suggestions& out) {
    if (over()) return false;
    auto old_size = out.size();
    s_.uppercase_suggest(word, out);
    s_.rep_suggest(word, out);
    if (over()) return old_size != out.size();
    s_.map_suggest(word, out);
    // A word the dictionary holds as it is counts as found too, which spares
    // the n-gram pass. Without FORBIDDENWORD and FORBIDWARN adding it as a
    // suggestion is that lookup.
    bool high_quality = old_size != out.size();
    if (!high_quality && !s_.similarities.empty()) {
      Suggestions found;
      high_quality = s_.add_sug_if_correct(word, found);
    }
    if (!over()) s_.adjacent_swap_suggest(word, out);
    if (!over()) distant_swap(word, out);
    if (!over()) s_.keyboard_suggest(word, out);
    if (!over()) s_.extra_char_suggest(word, out);
    if (!over()) forgotten_char(word, out);
    if (!over()) move_char(word, out);
    if (!over()) bad_char(word, out);
    if (!over()) s_.doubled_two_chars_suggest(word, out);
    if (!over()) s_.two_words_suggest(word, out);
    return high_quality;
  }

  void distant_swap(std::string& word, Suggestions& out) {
    if (word.empty()) return;
    auto remaining = s_.max_attempts_for_long_alogs(word);
    std::size_t i1 = 0, i2 = spell_next_index(word, i1);
    for (auto i3 = i2; i3 != word.size(); i1 = i2, i2 = i3) {
      i3 = spell_next_index(word, i3);
      for (std::size_t j = i3, j2 = i3; j != word.size(); j = j2) {
        j2 = spell_next_index(word, j2);
        if (remaining == 0 || tick()) return;
        --remaining;
        std::string a = word.substr(i1, i2 - i1), b = word.substr(j, j2 - j);
        word.replace(j, b.size(), a);
        word.replace(i1, a.size(), b);
        s_.add_sug_if_correct(word, out);
        word.replace(j2 - a.size(), a.size(), b);
        word.replace(i1, b.size(), a);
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
        if (remaining == 0 || tick()) return;
        --remaining;
        word.insert(i, cp);
        s_.add_sug_if_correct(word, out);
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
        if (remaining == 0 || tick()) {
          std::rotate(at(i1), at(j1), at(j2));
          return;
        }
        --remaining;
        j2 = spell_swap_adjacent(word, j1, j2, j3);
        s_.add_sug_if_correct(word, out);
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
        if (remaining == 0 || tick()) {
          std::rotate(at(j2), at(j3), at(i3));
          return;
        }
        --remaining;
        j2 = spell_swap_adjacent(word, j1, j2, j3);
        s_.add_sug_if_correct(word, out);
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
        if (remaining == 0 || tick()) return;
        --remaining;
        std::string w_enc = word.substr(i, next_i - i);
        word.replace(i, w_enc.size(), t_enc);
        s_.add_sug_if_correct(word, out);
        word.replace(i, t_enc.size(), w_enc);
      }
    }
  }

  const nuspell::Dictionary& d_;
  const nuspell::Suggester& s_;
  SpellClock::time_point deadline_;
  bool stopped_ = false;
  unsigned ticks_ = 0;
};

}  // namespace

std::vector<std::string> Dictionary::suggest(std::string_view word, std::size_t limit,
                                             std::chrono::steady_clock::time_point deadline) const {
  if (!SpellBoundedSearch::applies(impl_->dictionary)) return suggest(word, limit);
  searches_.fetch_add(1, std::memory_order_relaxed);
  // The checker's own input checks.
  if (word.size() > 360 || !is_valid_utf8(word)) return {};
  std::vector<std::string> out;
  SpellBoundedSearch(impl_->dictionary, deadline).suggest(word, out);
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
