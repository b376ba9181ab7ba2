#include "spell/language.hpp"

#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "spell/unicode.hpp"

namespace tavrin::spell {
namespace {

enum LanguageBit : std::uint8_t {
  kEn = 1,
  kPl = 2,
  kFr = 4,
  kDe = 8,
  kEs = 16,
  kIt = 32,
  kNl = 64,
  kPt = 128
};

// One table for all the lists: word -> the languages that list it. The
// lists of the languages without a dictionary leave out what English,
// French or Polish text or a name may hold as well (die, was, so, hat; van,
// von, de, da, der, del, di, los, las; qui, je, en, il, nos).
// The lists in a flat table: a word's bytes (at most 16: no stop word is
// longer than 8 characters of at most 2 bytes) packed into two numbers and
// found by one multiplication and a probe or two, no pointer followed.
class StopWordTable {
 public:
  static constexpr std::size_t kMaxBytes = 16;

  void add(std::string_view word, std::uint8_t bits) {
    if (word.size() > kMaxBytes) return;
    Slot key = pack(word);
    for (std::size_t i = start(key);; i = (i + 1) % kSlots) {
      Slot& slot = slots_[i];
      if (slot.length == 0) slot = key;
      if (same(slot, key)) {
        slot.bits |= bits;
        return;
      }
    }
  }
  // The languages that list `word`, 0 for none.
  std::uint8_t find(std::string_view word) const {
    if (word.empty() || word.size() > kMaxBytes) return 0;
    Slot key = pack(word);
    for (std::size_t i = start(key);; i = (i + 1) % kSlots) {
      const Slot& slot = slots_[i];
      if (slot.length == 0) return 0;
      if (same(slot, key)) return slot.bits;
    }
  }

 private:
  struct Slot {
    std::uint64_t low = 0, high = 0;
    std::uint8_t length = 0, bits = 0;
  };
  static constexpr std::size_t kSlots = 2048;  // four times the words

  static Slot pack(std::string_view word) {
    Slot s;
    std::memcpy(&s.low, word.data(), std::min<std::size_t>(word.size(), 8));
    if (word.size() > 8) std::memcpy(&s.high, word.data() + 8, word.size() - 8);
    s.length = static_cast<std::uint8_t>(word.size());
    return s;
  }
  static bool same(const Slot& a, const Slot& b) {
    return a.low == b.low && a.high == b.high && a.length == b.length;
  }
  static std::size_t start(const Slot& key) {
    std::uint64_t h = (key.low * 0x9E3779B97F4A7C15ull) ^ (key.high * 0xC2B2AE3D27D4EB4Full);
    return static_cast<std::size_t>(h >> 53);  // 11 bits: kSlots
  }

  std::array<Slot, kSlots> slots_{};
};

const StopWordTable& stop_words() {
  static const auto table = [] {
    StopWordTable t;
    auto add = [&t](std::uint8_t bit, std::initializer_list<std::string_view> words) {
      for (auto w : words) t.add(w, bit);
    };
    add(kEn, {"the",    "and",    "is",    "are",   "was",   "were",  "this",  "that",
              "these",  "with",   "for",   "you",   "your",  "have",  "has",   "not",
              "but",    "what",   "when",  "where", "which", "would", "could", "should",
              "please", "thanks", "thank", "hello", "about", "from",  "they",  "will",
              "can",    "just",   "know",  "think", "there", "here",  "been",  "does",
              "did",    "some",   "any",   "how",   "why",   "want",  "need",  "make",
              "made",   "let",    "let's", "we",    "i'm",   "it's",  "don't"});
    add(kPl, {"nie",    "jest",    "sie",    "się",      "tak",    "ale",    "czy",    "tego",
              "tym",    "jeszcze", "bardzo", "dobrze",   "dzieki", "dzięki", "czesc",  "cześć",
              "moze",   "może",    "mam",    "masz",     "bedzie", "będzie", "tylko",  "zeby",
              "żeby",   "ktory",   "który",  "wszystko", "teraz",  "tutaj",  "jestem", "prosze",
              "proszę", "trzeba",  "musze",  "muszę",    "jak",    "juz",    "już",    "wiem",
              "przez",  "przy",    "oraz",   "dla",      "sa",     "są"});
    add(kFr, {"les",   "des",   "une",  "est",   "pas",  "que",  "qui",   "pour",  "dans",
              "avec",  "vous",  "nous", "mais",  "plus", "tout", "bien",  "merci", "bonjour",
              "cette", "comme", "sur",  "ils",   "elle", "tres", "très",  "faire", "peut",
              "aussi", "etre",  "être", "avoir", "sont", "cest", "c'est", "je",    "il",
              "nest",  "n'est", "au",   "aux",   "du",   "ce",   "ne",    "se",    "en"});
    add(kDe, {"und",   "ist",   "nicht", "ein",    "eine",   "einen",  "einem",    "einer",
              "auf",   "für",   "sich",  "wird",   "werden", "auch",   "dem",      "zum",
              "zur",   "sind",  "kann",  "oder",   "wenn",   "wie",    "nach",     "bei",
              "noch",  "nur",   "diese", "dieser", "dieses", "durch",  "wir",      "ich",
              "es",    "haben", "dass",  "daß",    "sehr",   "mehr",   "alle",     "kein",
              "keine", "gibt",  "dann",  "jetzt",  "hier",   "können", "müssen",   "wurde",
              "bitte", "danke", "uns",   "ihr",    "ohne",   "gegen",  "zwischen", "als"});
    add(kEs,
        {"el",    "es",      "por",   "para",    "con",  "una",     "este",   "esta",     "esto",
         "está",  "están",   "muy",   "pero",    "más",  "también", "cuando", "sobre",    "todo",
         "todos", "puede",   "tiene", "ser",     "fue",  "hasta",   "desde",  "porque",   "donde",
         "él",    "ella",    "ellos", "nuestro", "otro", "otra",    "cada",   "hace",     "hacer",
         "así",   "gracias", "hola",  "qué",     "cómo", "sí",      "pues",   "entonces", "estoy",
         "tengo", "como",    "uno",   "dónde",   "cuál", "quién"});
    add(kIt,
        {"che",    "non",    "sono",  "anche",  "questo", "questa", "questi",  "quello", "quella",
         "più",    "perché", "molto", "nel",    "nella",  "nei",    "alla",    "alle",   "agli",
         "sul",    "sulla",  "dei",   "degli",  "delle",  "gli",    "hanno",   "essere", "stato",
         "stata",  "tutto",  "tutti", "quando", "ancora", "già",    "può",     "cosa",   "ogni",
         "fatto",  "uno",    "una",   "loro",   "suo",    "sua",    "mentre",  "però",   "è",
         "grazie", "sempre", "senza", "così",   "dal",    "dalla",  "qualche", "con"});
    add(kNl, {"het",    "een",    "niet",  "dat",  "zijn",  "ook",    "maar", "voor",   "om",
              "wordt",  "worden", "naar",  "bij",  "kan",   "nog",    "deze", "dit",    "wel",
              "geen",   "hebben", "heeft", "uit",  "ik",    "wij",    "hij",  "zij",    "jij",
              "jullie", "waar",   "wat",   "veel", "omdat", "alleen", "moet", "moeten", "kunnen",
              "zal",    "zou",    "onze",  "ons",  "mijn",  "haar",   "hun",  "goed",   "bedankt",
              "graag",  "toch",   "meer",  "hier", "als"});
    add(kPt, {"não",   "são",  "uma",    "para",   "muito", "também",   "isso",     "isto",
              "está",  "pelo", "pela",   "ao",     "aos",   "você",     "vocês",    "ele",
              "ela",   "eles", "elas",   "seu",    "sua",   "foi",      "ser",      "tem",
              "há",    "já",   "quando", "onde",   "como",  "mas",      "porque",   "ainda",
              "então", "bem",  "assim",  "depois", "agora", "obrigado", "obrigada", "essa",
              "esse",  "este", "esta",   "até",    "nem",   "numa",     "sobre"});
    return t;
  }();
  return table;
}

// No stop word is longer than this many characters.
constexpr std::size_t kLongestStopWord = 8;

// The languages without a dictionary that their own words and letters show:
// one of them is taken when it scores at least this and more than each of
// English, Polish and French.
constexpr std::uint32_t kMinOtherLanguageScore = 6;

bool is_ascii_blank_or_auto(std::string_view trimmed) {
  if (trimmed.empty()) return true;
  if (trimmed.size() != 4) return false;
  std::string lower(trimmed);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == "auto";
}

bool is_pl_signal(char32_t c) {
  return c == U'ą' || c == U'ć' || c == U'ę' || c == U'ł' || c == U'ń' || c == U'ó' || c == U'ś' ||
         c == U'ź' || c == U'ż';
}

bool is_fr_signal(char32_t c) {
  switch (c) {
    case U'à':
    case U'â':
    case U'ç':
    case U'è':
    case U'é':
    case U'ê':
    case U'ë':
    case U'î':
    case U'ï':
    case U'ô':
    case U'ù':
    case U'û':
    case U'ü':
    case U'ÿ':
    case U'œ':
    case U'æ':
      return true;
    default:
      return false;
  }
}

// Letters that show a language without a dictionary, counted in words that
// start in lower case: a name carries the letters of its own language into
// any text.
std::uint8_t other_language_letter(char32_t c) {
  switch (c) {
    case U'ä':
    case U'ö':
    case U'ü':
    case U'ß':
      return kDe;
    case U'ñ':
    case U'á':
    case U'í':
    case U'ú':
      return kEs;
    case U'ì':
    case U'ò':
      return kIt;
    case U'ã':
    case U'õ':
      return kPt;
    default:
      return 0;
  }
}

// The language a text in another script than Latin is taken to be in, from
// the script and, where one script serves several, letters only one of
// them uses.
std::string script_language(UScriptCode script, const std::u32string& letters_seen) {
  auto has = [&letters_seen](std::u32string_view any) {
    return letters_seen.find_first_of(any) != std::u32string::npos;
  };
  switch (script) {
    case USCRIPT_CYRILLIC:
      if (has(U"ѓќѕ")) return "mk";
      if (has(U"ђћџљњј")) return "sr";
      if (has(U"ў")) return "be";
      if (has(U"іїєґ")) return "uk";
      if (!has(U"ыэё") && has(U"ъ")) return "bg";
      return "ru";
    case USCRIPT_ARABIC:
      if (has(U"ٹڈڑںے")) return "ur";
      if (has(U"پچژگ")) return "fa";
      return "ar";
    case USCRIPT_HAN:
      return "zh";
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
      return "ja";
    case USCRIPT_HANGUL:
      return "ko";
    case USCRIPT_GREEK:
      return "el";
    case USCRIPT_HEBREW:
      return "he";
    case USCRIPT_THAI:
      return "th";
    case USCRIPT_DEVANAGARI:
      return "hi";
    case USCRIPT_BENGALI:
      return "bn";
    case USCRIPT_TAMIL:
      return "ta";
    case USCRIPT_TELUGU:
      return "te";
    case USCRIPT_GUJARATI:
      return "gu";
    case USCRIPT_GURMUKHI:
      return "pa";
    case USCRIPT_KANNADA:
      return "kn";
    case USCRIPT_MALAYALAM:
      return "ml";
    case USCRIPT_ORIYA:
      return "or";
    case USCRIPT_SINHALA:
      return "si";
    case USCRIPT_GEORGIAN:
      return "ka";
    case USCRIPT_ARMENIAN:
      return "hy";
    case USCRIPT_ETHIOPIC:
      return "am";
    case USCRIPT_KHMER:
      return "km";
    case USCRIPT_LAO:
      return "lo";
    case USCRIPT_MYANMAR:
      return "my";
    case USCRIPT_TIBETAN:
      return "bo";
    case USCRIPT_MONGOLIAN:
      return "mn";
    default:
      // A script this table does not know: undetermined.
      return "und";
  }
}

}  // namespace

std::string normalize_language_tag(std::string_view tag) {
  std::string out(trim_unicode_white_space(tag));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c == '-') c = '_';
  }
  out.resize(std::min(out.size(), out.find('_')));
  return out;
}

LanguageScores language_scores(std::string_view text) {
  // Decomposed accents count as the letters they make.
  std::string composed_text;
  text = composed(text, composed_text);
  const auto& table = stop_words();
  // Stop words per language, in the order of the bits.
  std::array<std::uint32_t, 8> words{};
  // One walk: words for the stop words, every character for the letters.
  // The first character of a full lowercase mapping is the simple mapping
  // for every code point, so per-character to_lower is exact for letters.
  std::uint32_t pl_letters = 0, fr_letters = 0;
  std::array<std::uint32_t, 8> other_letters{};
  // Letters by script: Latin, and the others by script code.
  std::uint32_t latin = 0;
  std::vector<std::pair<UScriptCode, std::uint32_t>> scripts;
  std::u32string seen;  // the letters of other scripts, each once
  std::string lower;
  std::size_t word_chars = 0;
  char32_t word_first = 0;
  auto end_word = [&] {
    if (word_chars && word_chars <= kLongestStopWord) {
      for (unsigned bits = table.find(lower); bits; bits &= bits - 1) {
        ++words[std::countr_zero(bits)];
      }
    }
    lower.clear();
    word_chars = 0;
  };
  // Beyond ASCII: the letters of each language and the other scripts.
  auto other_char = [&](char32_t c) {
    char32_t l = to_lower(c);
    pl_letters += is_pl_signal(l);
    fr_letters += is_fr_signal(l);
    // Spanish marks its questions and exclamations at both ends.
    if (c == U'¿' || c == U'¡') other_letters[4] += 3;
    if (std::uint8_t bit = other_language_letter(c);
        bit && (word_chars == 0 || !is_upper(word_first))) {
      other_letters[static_cast<std::size_t>(std::countr_zero(bit))] += 1;
    }
    // Latin-1 and Latin Extended are Latin; the Latin letters are counted
    // once another script shows.
    if (c >= 0x250 && is_alphabetic_above_ascii(c)) {
      UErrorCode err = U_ZERO_ERROR;
      UScriptCode script = uscript_getScript(UChar32(c), &err);
      if (script != USCRIPT_LATIN && script != USCRIPT_COMMON && script != USCRIPT_INHERITED &&
          U_SUCCESS(err)) {
        auto it = std::find_if(scripts.begin(), scripts.end(),
                               [script](const auto& e) { return e.first == script; });
        if (it == scripts.end()) {
          scripts.emplace_back(script, 1);
        } else {
          ++it->second;
        }
        if (seen.find(l) == std::u32string::npos) seen.push_back(l);
      }
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (c < 0x80) {
      bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
      if (!letter && c != '\'') {
        end_word();
        continue;
      }
      if (word_chars == 0) word_first = c;
      if (++word_chars <= kLongestStopWord)
        lower.push_back(static_cast<char>(letter ? c | 0x20 : c));
      continue;
    }
    other_char(c);
    // A mark left after composing stays in its word, and so does an
    // invisible character, as in the check.
    if (!is_word_char(c) && !(word_chars && (is_combining_mark(c) || is_invisible_in_word(c)))) {
      end_word();
      continue;
    }
    if (is_invisible_in_word(c)) continue;
    if (word_chars == 0) word_first = c;
    // Lowercasing never shortens a word, so long words cannot match.
    if (++word_chars > kLongestStopWord) continue;
    if (c == U'\u2019') {
      lower.push_back('\'');
    } else {
      append_lower(lower, std::u32string_view(&c, 1));
    }
  }
  end_word();

  LanguageScores scores;
  auto score_of = [](std::uint32_t word_count, std::uint32_t letters, std::uint32_t per_letter) {
    std::optional<std::uint32_t> out;
    if (word_count) out = 3 * word_count;
    if (letters) out = out.value_or(0) + per_letter * letters;
    return out;
  };
  scores.en = score_of(words[0], 0, 0);
  scores.pl = score_of(words[1], pl_letters, 3);
  scores.fr = score_of(words[2], fr_letters, 1);
  scores.de = score_of(words[3], other_letters[3], 1);
  scores.es = score_of(words[4], other_letters[4], 1);
  scores.it = score_of(words[5], other_letters[5], 1);
  scores.nl = score_of(words[6], other_letters[6], 1);
  scores.pt = score_of(words[7], other_letters[7], 1);
  // Another script: the one with the most letters, when they outnumber the
  // Latin ones.
  auto top = std::max_element(scripts.begin(), scripts.end(),
                              [](const auto& a, const auto& b) { return a.second < b.second; });
  if (top != scripts.end()) {
    for (std::size_t i = 0; i < text.size();) {
      char32_t c = next_char(text, i);
      if (c < 0x80) {
        latin += (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
      } else if (c < 0x250) {
        // Latin-1 and Latin Extended: letters but for the two signs.
        latin += c >= 0xC0 && c != U'\u00D7' && c != U'\u00F7';
      } else if (is_alphabetic_above_ascii(c)) {
        UErrorCode err = U_ZERO_ERROR;
        latin += uscript_getScript(UChar32(c), &err) == USCRIPT_LATIN && U_SUCCESS(err);
      }
    }
  }
  if (top != scripts.end() && top->second > latin) {
    UScriptCode script = top->first;
    // Japanese and Korean write words in Han characters too.
    auto used = [&scripts](UScriptCode code) {
      return std::any_of(scripts.begin(), scripts.end(),
                         [code](const auto& e) { return e.first == code; });
    };
    if (script == USCRIPT_HAN && (used(USCRIPT_HIRAGANA) || used(USCRIPT_KATAKANA))) {
      script = USCRIPT_HIRAGANA;
    } else if (script == USCRIPT_HAN && used(USCRIPT_HANGUL)) {
      script = USCRIPT_HANGUL;
    }
    scores.other_script = script_language(script, seen);
  }
  return scores;
}

std::string guess_language(std::string_view text) {
  LanguageScores scores = language_scores(text);
  if (!scores.other_script.empty()) return scores.other_script;
  auto best_of =
      [](std::initializer_list<std::pair<const char*, std::optional<std::uint32_t>>> all) {
        std::pair<const char*, std::uint32_t> best{nullptr, 0};
        for (auto [code, score] : all) {
          if (score && (!best.first || *score > best.second)) best = {code, *score};
        }
        return best;
      };
  auto held = best_of({{"en", scores.en}, {"pl", scores.pl}, {"fr", scores.fr}});
  auto other = best_of({{"de", scores.de},
                        {"es", scores.es},
                        {"it", scores.it},
                        {"nl", scores.nl},
                        {"pt", scores.pt}});
  if (other.first && other.second >= kMinOtherLanguageScore &&
      (!held.first || other.second > held.second)) {
    return other.first;
  }
  return held.first && held.second >= 3 ? held.first : "en";
}

LanguageChoice choose_language(std::string_view text, std::optional<std::string_view> hint) {
  if (hint) {
    std::string_view trimmed = trim_unicode_white_space(*hint);
    if (!is_ascii_blank_or_auto(trimmed)) return {normalize_language_tag(trimmed), false};
  }
  return {guess_language(text), true};
}

std::string dictionary_code(std::string_view language) {
  std::string code = normalize_language_tag(language);
  if (code == "en") return "en_US";
  if (code == "pl") return "pl_PL";
  if (code == "fr") return "fr_FR";
  return code;
}

}  // namespace tavrin::spell
