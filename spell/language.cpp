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

// The languages the guess knows, in the order ties are settled in: the
// three of the built-in dictionaries, then those without one.
enum Language : unsigned {
  kEn,
  kPl,
  kFr,
  kDe,
  kEs,
  kIt,
  kNl,
  kPt,
  kSv,
  kDa,
  kNb,
  kFi,
  kIs,
  kEt,
  kCs,
  kSk,
  kSl,
  kHr,
  kSr,
  kHu,
  kTr,
  kRo,
  kLt,
  kLv,
  kCa,
  kId,
  kMs,
  kVi,
  kAf,
  kLanguages
};
using LanguageSet = std::uint32_t;
static_assert(kLanguages <= 32);

constexpr LanguageSet bit(Language l) {
  return LanguageSet{1} << l;
}
constexpr LanguageSet kHeld = bit(kEn) | bit(kPl) | bit(kFr);

constexpr std::array<const char*, kLanguages> kCodes = {
    "en", "pl", "fr", "de", "es", "it", "nl", "pt", "sv", "da", "nb", "fi", "is", "et", "cs",
    "sk", "sl", "hr", "sr", "hu", "tr", "ro", "lt", "lv", "ca", "id", "ms", "vi", "af"};

// One table for all the lists: word -> the languages that list it. The
// lists of the languages without a dictionary leave out what English,
// French or Polish text or a name may hold as well (die, was, so, hat; van,
// von, de, da, der, del, di, los, las; qui, je, en, il, nos; men, her, at,
// for, is, in, su, us; ja, na, to, tu, nie, sa, ale, jako; Ben, Jen, Mai,
// Yang, Ali), and words of code, release notes and product names (var,
// pre, nav, ga, KDE, Saab).
// The lists in a flat table: a word's bytes (at most 16) packed into two
// numbers and found by one multiplication and a probe or two, no pointer
// followed.
class StopWordTable {
 public:
  static constexpr std::size_t kMaxBytes = 16;

  struct Entry {
    LanguageSet lists = 0;  // the languages whose lists hold the word
    // Languages without a dictionary that write a word of the English,
    // French or Polish list as well (nie and ale in Slovak, je and se in
    // Czech, en and du in Swedish): it counts only for the list's
    // language, and not against them.
    LanguageSet also = 0;
  };

  void add(std::string_view word, Entry bits) {
    if (word.empty() || word.size() > kMaxBytes) return;
    Slot key = pack(word);
    for (std::size_t i = start(key);; i = (i + 1) % kSlots) {
      Slot& slot = slots_[i];
      if (slot.low == 0) slot = key;
      if (same(slot, key)) {
        slot.entry.lists |= bits.lists;
        slot.entry.also |= bits.also;
        return;
      }
    }
  }
  // What the table holds for `word`, nothing for a word it does not hold.
  Entry find(std::string_view word) const {
    if (word.empty() || word.size() > kMaxBytes) return {};
    Slot key = pack(word);
    for (std::size_t i = start(key);; i = (i + 1) % kSlots) {
      const Slot& slot = slots_[i];
      if (slot.low == 0) return {};
      if (same(slot, key)) return slot.entry;
    }
  }

 private:
  // A word's bytes, zero-padded: no word holds a zero byte, so the bytes
  // tell its length, and an empty slot has none.
  struct Slot {
    std::uint64_t low = 0, high = 0;
    Entry entry;
  };
  static constexpr std::size_t kSlots = 4096;  // three times the words

  static Slot pack(std::string_view word) {
    Slot s;
    std::memcpy(&s.low, word.data(), std::min<std::size_t>(word.size(), 8));
    if (word.size() > 8) std::memcpy(&s.high, word.data() + 8, word.size() - 8);
    return s;
  }
  static bool same(const Slot& a, const Slot& b) { return a.low == b.low && a.high == b.high; }
  static std::size_t start(const Slot& key) {
    std::uint64_t h = (key.low * 0x9E3779B97F4A7C15ull) ^ (key.high * 0xC2B2AE3D27D4EB4Full);
    return static_cast<std::size_t>(h >> 52);  // 12 bits: kSlots
  }

  std::array<Slot, kSlots> slots_{};
};

const StopWordTable& stop_words() {
  static const auto table = [] {
    StopWordTable t;
    auto add = [&t](LanguageSet bits, std::initializer_list<std::string_view> words) {
      for (auto w : words) t.add(w, {.lists = bits});
    };
    auto also = [&t](LanguageSet bits, std::initializer_list<std::string_view> words) {
      for (auto w : words) t.add(w, {.also = bits});
    };
    add(bit(kEn), {"the",    "and",    "is",    "are",   "was",   "were",  "this",  "that",
                   "these",  "with",   "for",   "you",   "your",  "have",  "has",   "not",
                   "but",    "what",   "when",  "where", "which", "would", "could", "should",
                   "please", "thanks", "thank", "hello", "about", "from",  "they",  "will",
                   "can",    "just",   "know",  "think", "there", "here",  "been",  "does",
                   "did",    "some",   "any",   "how",   "why",   "want",  "need",  "make",
                   "made",   "let",    "let's", "we",    "i'm",   "it's",  "don't"});
    add(bit(kPl),
        {"nie",    "jest",    "sie",    "się",      "tak",    "ale",    "czy",    "tego",
         "tym",    "jeszcze", "bardzo", "dobrze",   "dzieki", "dzięki", "czesc",  "cześć",
         "moze",   "może",    "mam",    "masz",     "bedzie", "będzie", "tylko",  "zeby",
         "żeby",   "ktory",   "który",  "wszystko", "teraz",  "tutaj",  "jestem", "prosze",
         "proszę", "trzeba",  "musze",  "muszę",    "jak",    "juz",    "już",    "wiem",
         "przez",  "przy",    "oraz",   "dla",      "sa",     "są"});
    add(bit(kFr), {"les",   "des",   "une",  "est",   "pas",  "que",  "qui",   "pour",  "dans",
                   "avec",  "vous",  "nous", "mais",  "plus", "tout", "bien",  "merci", "bonjour",
                   "cette", "comme", "sur",  "ils",   "elle", "tres", "très",  "faire", "peut",
                   "aussi", "etre",  "être", "avoir", "sont", "cest", "c'est", "je",    "il",
                   "nest",  "n'est", "au",   "aux",   "du",   "ce",   "ne",    "se",    "en"});
    add(bit(kDe), {"und",   "ist",   "nicht", "ein",    "eine",   "einen",  "einem",    "einer",
                   "auf",   "für",   "sich",  "wird",   "werden", "auch",   "dem",      "zum",
                   "zur",   "sind",  "kann",  "oder",   "wenn",   "wie",    "nach",     "bei",
                   "noch",  "nur",   "diese", "dieser", "dieses", "durch",  "wir",      "ich",
                   "es",    "haben", "dass",  "daß",    "sehr",   "mehr",   "alle",     "kein",
                   "keine", "gibt",  "dann",  "jetzt",  "hier",   "können", "müssen",   "wurde",
                   "bitte", "danke", "uns",   "ihr",    "ohne",   "gegen",  "zwischen", "als"});
    add(bit(kEs),
        {"el",    "es",      "por",   "para",    "con",  "una",     "este",   "esta",     "esto",
         "está",  "están",   "muy",   "pero",    "más",  "también", "cuando", "sobre",    "todo",
         "todos", "puede",   "tiene", "ser",     "fue",  "hasta",   "desde",  "porque",   "donde",
         "él",    "ella",    "ellos", "nuestro", "otro", "otra",    "cada",   "hace",     "hacer",
         "así",   "gracias", "hola",  "qué",     "cómo", "sí",      "pues",   "entonces", "estoy",
         "tengo", "como",    "uno",   "dónde",   "cuál", "quién"});
    add(bit(kIt),
        {"che",    "non",    "sono",  "anche",  "questo", "questa", "questi",  "quello", "quella",
         "più",    "perché", "molto", "nel",    "nella",  "nei",    "alla",    "alle",   "agli",
         "sul",    "sulla",  "dei",   "degli",  "delle",  "gli",    "hanno",   "essere", "stato",
         "stata",  "tutto",  "tutti", "quando", "ancora", "già",    "può",     "cosa",   "ogni",
         "fatto",  "uno",    "una",   "loro",   "suo",    "sua",    "mentre",  "però",   "è",
         "grazie", "sempre", "senza", "così",   "dal",    "dalla",  "qualche", "con"});
    add(bit(kNl),
        {"het",    "een",    "niet",  "dat",  "zijn",  "ook",    "maar", "voor",   "om",
         "wordt",  "worden", "naar",  "bij",  "kan",   "nog",    "deze", "dit",    "wel",
         "geen",   "hebben", "heeft", "uit",  "ik",    "wij",    "hij",  "zij",    "jij",
         "jullie", "waar",   "wat",   "veel", "omdat", "alleen", "moet", "moeten", "kunnen",
         "zal",    "zou",    "onze",  "ons",  "mijn",  "haar",   "hun",  "goed",   "bedankt",
         "graag",  "toch",   "meer",  "hier", "als"});
    add(bit(kPt), {"não",   "são",  "uma",    "para",   "muito", "também",   "isso",     "isto",
                   "está",  "pelo", "pela",   "ao",     "aos",   "você",     "vocês",    "ele",
                   "ela",   "eles", "elas",   "seu",    "sua",   "foi",      "ser",      "tem",
                   "há",    "já",   "quando", "onde",   "como",  "mas",      "porque",   "ainda",
                   "então", "bem",  "assim",  "depois", "agora", "obrigado", "obrigada", "essa",
                   "esse",  "este", "esta",   "até",    "nem",   "numa",     "sobre"});
    // Swedish, Danish and Norwegian (Bokmål) share many words; each list
    // holds those of its language.
    add(bit(kSv),
        {"och",    "att",    "det",   "som",   "är",     "på",    "med",      "för",   "inte",
         "har",    "till",   "jag",   "ett",   "kan",    "ska",   "hon",      "hade",  "eller",
         "också",  "när",    "efter", "alla",  "mycket", "bara",  "nu",       "vara",  "finns",
         "utan",   "detta",  "dessa", "vad",   "hur",    "här",   "där",      "tack",  "hej",
         "skulle", "kommer", "något", "inget", "inga",   "från",  "mig",      "oss",   "honom",
         "henne",  "deras",  "vår",   "våra",  "vill",   "måste", "kanske",   "sitt",  "varför",
         "idag",   "någon",  "blir",  "blev",  "gör",    "göra",  "får",      "kunna", "sedan",
         "redan",  "igen",   "så",    "då",    "nej",    "om",    "eftersom", "gärna", "mellan",
         "alltid", "aldrig", "samma"});
    add(bit(kDa),
        {"og",      "det",     "som",   "på",     "med",    "ikke",   "har",   "til",      "jeg",
         "kan",     "skal",    "hun",   "havde",  "eller",  "også",   "når",   "efter",    "alle",
         "meget",   "nu",      "være",  "været",  "findes", "uden",   "dette", "disse",    "hvad",
         "hvordan", "hvorfor", "tak",   "hej",    "skulle", "kommer", "noget", "nogen",    "ingen",
         "fra",     "mig",     "hende", "deres",  "vores",  "vil",    "må",    "måske",    "blev",
         "bliver",  "igen",    "gerne", "aldrig", "sammen", "selv",   "kun",   "hvis",     "hvor",
         "lige",    "inden",   "før",   "så",     "om",     "mellem", "sådan", "allerede", "altid",
         "godt",    "gøre",    "får",   "kunne",  "fordi"});
    add(bit(kNb), {"og",     "det",   "som",    "på",      "med",      "ikke",   "har",    "til",
                   "jeg",    "kan",   "skal",   "hun",     "hadde",    "eller",  "også",   "når",
                   "etter",  "alle",  "mye",    "nå",      "være",     "vært",   "finnes", "uten",
                   "dette",  "disse", "hva",    "hvordan", "hvorfor",  "takk",   "hei",    "skulle",
                   "kommer", "noe",   "noen",   "ingen",   "fra",      "oss",    "henne",  "deres",
                   "vår",    "våre",  "vil",    "må",      "kanskje",  "ble",    "blir",   "igjen",
                   "gjerne", "aldri", "sammen", "selv",    "kun",      "hvis",   "hvor",   "før",
                   "så",     "om",    "mellom", "sånn",    "allerede", "alltid", "godt",   "gjøre",
                   "får",    "kunne", "fordi",  "dere",    "sitt",     "slik"});
    add(bit(kFi),
        {"että",   "ei",       "hän",    "mutta",    "kun",     "tai",     "ovat",   "oli",
         "ole",    "olen",     "olet",   "olla",     "myös",    "vain",    "jos",    "niin",
         "kuin",   "tämä",     "tämän",  "sitten",   "nyt",     "joka",    "mitä",   "mikä",
         "minä",   "sinä",     "kiitos", "hei",      "vielä",   "paljon",  "kanssa", "koska",
         "siis",   "pitää",    "täytyy", "sen",      "minulle", "sinulle", "meille", "teille",
         "hänen",  "meidän",   "teidän", "ennen",    "jälkeen", "kaikki",  "voi",    "voitko",
         "voimme", "olemme",   "olette", "eikä",     "tässä",   "siellä",  "täällä", "huomenna",
         "tänään", "anteeksi", "mukaan", "myöhemmin"});
    add(bit(kIs),
        {"og",    "að",      "það",   "ekki",  "ég",      "við",   "hann",    "hún",   "sem",
         "til",   "með",     "fyrir", "eru",   "verður",  "verða", "hefur",   "hafa",  "þetta",
         "þú",    "mjög",    "líka",  "eða",   "hvað",    "þegar", "allt",    "eftir", "vera",
         "hér",   "þar",     "nú",    "takk",  "já",      "nei",   "kannski", "bara",  "svo",
         "því",   "þeir",    "þær",   "þau",   "okkur",   "mig",   "þig",     "hans",  "hennar",
         "vegna", "einnig",  "mér",   "þér",   "hvernig", "ætla",  "áður",    "núna",  "halló",
         "getur", "geturðu", "hef",   "hafið", "þið"});
    add(bit(kEt),
        {"ei",     "oli",   "ka",    "kui",   "aga",  "ning",  "või",    "siis",   "nii",
         "veel",   "kas",   "nad",   "meie",  "teie", "nemad", "olen",   "oled",   "oleme",
         "olete",  "oma",   "tänan", "aitäh", "tere", "väga",  "ainult", "juba",   "pole",
         "sest",   "mitte", "seda",  "selle", "üks",  "kõik",  "kus",    "kes",    "miks",
         "kuidas", "mulle", "sulle", "meil",  "teil", "enne",  "pärast", "homme",  "täna",
         "palun",  "jah",   "olema", "olnud", "peab", "saan",  "ära",    "kõigile"});
    // Czech and Slovak leave out the words Polish writes alike (ale, tak,
    // jak, nie, sa, mam, teraz, kto, jej, ich, moc, nic, ani, aby, bez,
    // byli, boli), so that a Polish text is not taken for either.
    add(bit(kCs), {"že",      "jsem",    "jsi",   "jsme",   "jste",    "jsou",    "není",  "být",
                   "který",   "která",   "které", "kteří",  "také",    "když",    "už",    "nebo",
                   "ještě",   "protože", "proto", "tento",  "tato",    "tím",     "mezi",  "může",
                   "můžeš",   "můžete",  "bude",  "budu",   "budeme",  "děkuji",  "díky",  "prosím",
                   "dobrý",   "dnes",    "zítra", "teď",    "tady",    "opravdu", "velmi", "hodně",
                   "všechno", "všichni", "pokud", "abych",  "abychom", "jestli",  "než",   "až",
                   "před",    "při",     "chci",  "chceme", "musím",   "musíme",  "mám",   "máme",
                   "máte",    "vás",     "nás",   "vám",    "nám",     "jeho",    "její",  "jejich",
                   "svůj",    "něco",    "nikdo", "kdy",    "proč",    "bych"});
    add(bit(kSk),
        {"že",     "som",    "sme",    "ste",   "sú",     "byť",     "bol",     "bola",   "bolo",
         "bude",   "budem",  "budeme", "budú",  "ktorý",  "ktorá",   "ktoré",   "ktorí",  "tiež",
         "ako",    "keď",    "už",     "alebo", "len",    "ešte",    "pretože", "preto",  "tento",
         "táto",   "medzi",  "môže",   "môžeš", "môžete", "ďakujem", "prosím",  "dobrý",  "veľmi",
         "áno",    "aj",     "pri",    "pred",  "čo",     "prečo",   "všetko",  "všetci", "dnes",
         "zajtra", "naozaj", "mám",    "máme",  "máte",   "môj",     "tvoj",    "jeho",   "nám",
         "vám",    "nás",    "vás",    "niečo", "nikto",  "chcem",   "musím",   "ak"});
    add(bit(kSl), {"ki",     "bi",    "tudi",  "kot",   "če",     "sem",     "smo",   "ste",
                   "bom",    "bomo",  "bila",  "bilo",  "lahko",  "še",      "že",    "ker",
                   "kaj",    "kako",  "kje",   "zakaj", "jih",    "vas",     "hvala", "prosim",
                   "zelo",   "tukaj", "zdaj",  "danes", "jutri",  "vse",     "vsi",   "tvoj",
                   "njegov", "njen",  "ampak", "torej", "vendar", "oziroma", "mora",  "morajo",
                   "imamo",  "ima",   "pred",  "potem", "nekaj",  "nič"});
    // Croatian and Serbian in the Latin script: the words they share, then
    // those of each (tko, gdje, uvijek; šta, gde, uvek).
    add(bit(kHr) | bit(kSr),
        {"koji",  "koja",  "koje",  "kao",   "smo",   "ste",   "bila",  "bilo",  "će",
         "ću",    "još",   "što",   "može",  "mogu",  "ima",   "nije",  "nisu",  "već",
         "sve",   "svi",   "ovo",   "ova",   "ovaj",  "taj",   "tako",  "kada",  "kad",
         "zašto", "kako",  "hvala", "molim", "vrlo",  "danas", "sutra", "sada",  "zbog",
         "jer",   "ili",   "nešto", "ništa", "baš",   "treba", "moram", "želim", "hoću",
         "možeš", "bismo", "biti",  "neće",  "nisam", "vas",   "mnogo", "nego",  "dok"});
    add(bit(kHr), {"tko", "gdje", "ovdje", "uvijek", "vrijeme", "prije", "poslije", "lijepo",
                   "tjedan", "tjedna", "riječi", "dijete", "mjesto"});
    add(bit(kSr), {"šta", "gde", "ovde", "uvek", "vreme", "posle", "lepo", "nedelja", "nedelje",
                   "reči", "dete", "mesto", "hiljadu"});
    add(bit(kHu),
        {"az",      "és",     "hogy",   "nem",    "egy",      "csak",   "még",    "már",
         "vagy",    "azt",    "ezt",    "mert",   "kell",     "lesz",   "nagyon", "akkor",
         "itt",     "ott",    "amikor", "lehet",  "köszönöm", "köszi",  "szia",   "sziasztok",
         "igen",    "nincs",  "nekem",  "neked",  "én",       "pedig",  "után",   "között",
         "szerint", "minden", "ez",     "előtt",  "ilyen",    "olyan",  "sok",    "miért",
         "hogyan",  "tudom",  "tudod",  "vagyok", "vagyunk",  "vannak", "valami", "senki",
         "kérlek",  "kérem",  "persze", "holnap", "amit",     "leszünk"});
    add(bit(kTr),
        {"ve",    "bir",    "bu",       "için",        "ile",   "çok",     "gibi",   "daha",
         "ama",   "yok",    "olarak",   "olan",        "kadar", "sonra",   "şey",    "sen",
         "siz",   "onlar",  "mı",       "mü",          "mısın", "misin",   "musun",  "değil",
         "evet",  "hayır",  "teşekkür", "teşekkürler", "sağol", "merhaba", "nasıl",  "neden",
         "şimdi", "burada", "çünkü",    "ancak",       "ise",   "diye",    "olduğu", "bunu",
         "şu",    "böyle",  "önce",     "bana",        "sana",  "bize",    "benim",  "senin",
         "onun",  "lütfen", "yarın",    "bugün",       "ki",    "herkese"});
    // Romanian with its comma letters and the cedilla ones older text has.
    add(bit(kRo),
        {"și",        "şi",    "în",    "pe",    "nu",      "este",    "sunt",    "să",
         "pentru",    "dar",   "sau",   "fost",  "acest",   "această", "aceasta", "foarte",
         "doar",      "deja",  "acum",  "aici",  "când",    "unde",    "dacă",    "mulțumesc",
         "mulţumesc", "bună",  "vă",    "mă",    "își",     "îşi",     "într",    "despre",
         "după",      "până",  "prin",  "poate", "trebuie", "vreau",   "că",      "ați",
         "aţi",       "noi",   "voi",   "avem",  "aveți",   "aveţi",   "nici",    "fără",
         "înainte",   "toate", "mulți", "mulţi", "dintre",  "azi"});
    add(bit(kLt),
        {"ir",    "kad",    "yra",    "į",     "iš",     "ar",     "tai",   "kaip",  "labai",
         "jau",   "nėra",   "buvo",   "būti",  "jūs",    "aš",     "jis",   "mano",  "tavo",
         "savo",  "ačiū",   "prašau", "labas", "sveiki", "taip",   "čia",   "dabar", "šiandien",
         "rytoj", "kodėl",  "kur",    "kas",   "kuris",  "kuri",   "kurie", "apie",  "prie",
         "nuo",   "iki",    "arba",   "tik",   "visi",   "viskas", "turi",  "turiu", "galiu",
         "gali",  "reikia", "noriu",  "dėl",   "prieš"});
    add(bit(kLv), {"ir",      "ka",    "uz",     "kas",     "vai",  "arī",    "tas",   "tā",
                   "viņš",    "viņa",  "viņi",   "mēs",     "jūs",  "mans",   "tavs",  "savs",
                   "paldies", "lūdzu", "sveiki", "labdien", "jā",   "nē",     "šeit",  "tagad",
                   "šodien",  "rīt",   "kāpēc",  "kur",     "kā",   "kad",    "kurš",  "kura",
                   "kuri",    "tikai", "jau",    "vēl",     "ļoti", "esmu",   "esam",  "esat",
                   "būt",     "bija",  "būs",    "viss",    "visi", "tad",    "tāpēc", "kam",
                   "pēc",     "līdz",  "starp",  "lai",     "ar",   "vairāk", "pirms"});
    add(bit(kCa),
        {"els",     "dels",  "amb",    "és",     "aquest", "aquesta", "això",      "però",
         "perquè",  "més",   "també",  "molt",   "molts",  "moltes",  "són",       "fer",
         "seu",     "seva",  "pel",    "als",    "quan",   "totes",   "nosaltres", "vosaltres",
         "encara",  "només", "mateix", "aquí",   "allà",   "gràcies", "plau",      "abans",
         "després", "doncs", "algun",  "alguna", "estat",  "serà",    "tenim",     "teniu",
         "puc",     "podem", "podeu",  "vull",   "volem",  "aquests", "aquestes",  "sempre",
         "bé",      "avui",  "demà"});
    // Indonesian and Malay: the words they share, then those of each.
    add(bit(kId) | bit(kMs),
        {"ini",     "itu",     "dengan", "untuk",  "tidak",   "akan",      "dari",     "ke",
         "pada",    "juga",    "saya",   "kami",   "kita",    "anda",      "mereka",   "dia",
         "sudah",   "belum",   "tetapi", "atau",   "sangat",  "lebih",     "hanya",    "jika",
         "kalau",   "seperti", "oleh",   "dalam",  "harus",   "masih",     "sekarang", "nanti",
         "terima",  "kasih",   "tolong", "mohon",  "siapa",   "bagaimana", "kenapa",   "mengapa",
         "sini",    "banyak",  "semua",  "lagi",   "adalah",  "yaitu",     "sebelum",  "sesudah",
         "setelah", "aku",     "kamu",   "supaya", "tentang", "beberapa",  "kepada",   "daripada",
         "telah",   "bila"});
    add(bit(kId), {"bisa", "karena", "bahwa", "besok", "silakan", "saja", "aja", "nggak", "gak",
                   "kalian", "tapi", "makasih", "kapan"});
    add(bit(kMs), {"boleh", "kerana", "bahawa", "esok", "sila", "sahaja", "ialah", "awak", "hendak",
                   "mahu", "baharu"});
    add(bit(kVi), {"và",   "của",   "có",    "không", "được", "này",  "một",  "những", "các",
                   "với",  "người", "trong", "đã",    "để",   "khi",  "tôi",  "bạn",   "chúng",
                   "rất",  "cũng",  "nhưng", "nếu",   "vì",   "thì",  "sẽ",   "đang",  "ở",
                   "đó",   "đây",   "nào",   "gì",    "làm",  "biết", "muốn", "cảm",   "ơn",
                   "chào", "nhé",   "ạ",     "nhiều", "hơn",  "lại",  "vào",  "đến",   "từ",
                   "mình", "trước", "sau",   "hôm",   "về",   "như",  "còn",  "phải",  "lúc"});
    // Afrikaans shares much with Dutch: het, dat, maar, ook; its own are ek,
    // jy, hulle, baie, vir, sal, 'n.
    add(bit(kAf),
        {"het",  "wat",   "ons",   "jy",     "ek",        "sy",      "hy",      "vir",
         "maar", "ook",   "kan",   "sal",    "moet",      "daar",    "hulle",   "baie",
         "nog",  "dit",   "aan",   "dat",    "julle",     "gaan",    "sê",      "hê",
         "wees", "kry",   "weet",  "dankie", "asseblief", "goed",    "meer",    "geen",
         "nou",  "jou",   "'n",    "ʼn",     "voor",      "hierdie", "daardie", "wil",
         "kom",  "sodat", "omdat", "waar",   "wanneer",   "hoekom",  "almal",   "dieselfde"});
    // Words of the English, French and Polish lists that these languages
    // write too.
    also(bit(kAf) | bit(kHu), {"is"});
    also(bit(kAf), {"was"});
    also(bit(kDa) | bit(kNb), {"for"});
    also(bit(kRo), {"are"});
    also(bit(kCs) | bit(kSk), {"ale", "tak"});
    also(bit(kSl), {"tak"});
    also(bit(kCs), {"jak"});
    also(bit(kSk), {"nie", "sa", "teraz"});
    also(bit(kSv) | bit(kDa) | bit(kNb) | bit(kCa) | bit(kAf) | bit(kIs), {"en"});
    also(bit(kSv) | bit(kDa) | bit(kNb), {"du"});
    also(bit(kCs) | bit(kSk) | bit(kSl) | bit(kHr) | bit(kSr), {"je"});
    also(bit(kCs) | bit(kSk) | bit(kSl) | bit(kHr) | bit(kSr) | bit(kRo) | bit(kAf), {"se"});
    also(bit(kCs) | bit(kSl) | bit(kHr) | bit(kSr) | bit(kRo), {"ne"});
    also(bit(kRo), {"ce"});
    also(bit(kCa), {"que", "les", "des", "pas"});
    return t;
  }();
  return table;
}

// No stop word is longer than this many characters.
constexpr std::size_t kLongestStopWord = 12;

// A language without a dictionary is taken when it scores at least this
// and more than each of English, Polish and French.
constexpr std::uint32_t kMinOtherLanguageScore = 6;

bool is_ascii_blank_or_auto(std::string_view trimmed) {
  if (trimmed.empty()) return true;
  if (trimmed.size() != 4) return false;
  std::string lower(trimmed);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == "auto";
}

// Letters, lower case, from U+00C0 up to the end of Latin Extended-B, and
// the languages they show: Polish and French wherever they stand (bits kPl
// and kFr), the languages without a dictionary only in words that start in
// lower case, since a name carries the letters of its own language into
// any text. Vietnamese also writes the tone letters from U+1EA0.
constexpr char32_t kLetterTableStart = 0xC0, kLetterTableEnd = 0x250;
constexpr char32_t kVietnameseStart = 0x1EA0, kVietnameseEnd = 0x1EFA;

const std::array<LanguageSet, kLetterTableEnd - kLetterTableStart>& letter_table() {
  static const auto table = [] {
    std::array<LanguageSet, kLetterTableEnd - kLetterTableStart> t{};
    auto add = [&t](Language l, std::u32string_view letters) {
      for (char32_t c : letters) t[c - kLetterTableStart] |= bit(l);
    };
    add(kPl, U"ąćęłńóśźż");
    add(kFr, U"àâçèéêëîïôùûüÿœæ");
    add(kDe, U"äöüß");
    add(kEs, U"ñáíú");
    add(kIt, U"ìò");
    add(kPt, U"ãõ");
    add(kSv, U"åäö");
    add(kDa, U"åæø");
    add(kNb, U"åæø");
    add(kFi, U"äö");
    add(kIs, U"áðéíóúýþæö");
    add(kEt, U"äöõüšž");
    add(kCs, U"áčďéěíňóřšťúůýž");
    add(kSk, U"áäčďéíĺľňóôŕšťúýž");
    add(kSl, U"čšž");
    add(kHr, U"čćđšž");
    add(kSr, U"čćđšž");
    add(kHu, U"áéíóöőúüű");
    add(kTr, U"çğıöşü");
    add(kRo, U"ăâîșțşţ");
    add(kLt, U"ąčęėįšųūž");
    add(kLv, U"āčēģīķļņšūž");
    add(kCa, U"àèéíïòóúç");
    add(kVi, U"àáâãèéêìíòóôõùúýăđĩũơư");
    add(kAf, U"éêëîïôû");
    return t;
  }();
  return table;
}

// The languages a lower-case letter shows, 0 for none.
LanguageSet letter_languages(char32_t lower) {
  if (lower >= kLetterTableStart && lower < kLetterTableEnd) {
    return letter_table()[lower - kLetterTableStart];
  }
  if (lower >= kVietnameseStart && lower < kVietnameseEnd && lower % 2 == 1) return bit(kVi);
  return 0;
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

// Where the white-space token around `pos` ends.
std::size_t end_of_token(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t at = pos;
    if (is_white_space(next_char(text, pos))) return at;
  }
  return pos;
}

// What one walk over a text counts.
struct Tally {
  // Stop words per language; letters of the languages without a dictionary
  // (in words that start in lower case, and 3 for each ¿ and ¡).
  std::array<std::uint32_t, kLanguages> words{}, letters{};
  // Polish and French letters, in any word (but ó and ć for Polish).
  std::uint32_t pl_letters = 0, fr_letters = 0;
  // Per language without a dictionary, the letters it shares with Polish or
  // French: as Polish and French counted them, and as it counted them. A
  // letter both write tells neither from the other (ó in Czech, ą in
  // Lithuanian, é in Catalan).
  std::array<std::uint32_t, kLanguages> pl_shared{}, fr_shared{}, shares_pl{}, shares_fr{};
  // Per English, Polish and French, then per language without a
  // dictionary: the words of the first's list the second writes too.
  std::array<std::array<std::uint32_t, kLanguages>, 3> alike_words{};
  std::string other_script;

  std::optional<std::uint32_t> score(Language l) const {
    std::uint32_t letter_count = l == kPl ? pl_letters : l == kFr ? fr_letters : letters[l];
    if (words[l] == 0 && letter_count == 0) return std::nullopt;
    return 3 * words[l] + (l == kPl ? 3 : 1) * letter_count;
  }
};

template <typename F>
void for_each_language(LanguageSet set, F&& f) {
  for (; set; set &= set - 1) f(static_cast<Language>(std::countr_zero(set)));
}

Tally tally(std::string_view text) {
  // Decomposed accents count as the letters they make.
  std::string composed_text;
  text = composed(text, composed_text);
  const auto& table = stop_words();
  Tally t;
  // One walk: words for the stop words, every character for the letters.
  // The first character of a full lowercase mapping is the simple mapping
  // for every code point, so per-character to_lower is exact for letters.
  // Letters by script: Latin, and the others by script code.
  std::uint32_t latin = 0;
  std::vector<std::pair<UScriptCode, std::uint32_t>> scripts;
  std::u32string seen;  // the letters of other scripts, each once
  // The word so far in lower case, letter by letter (İçin is için), as far
  // as a stop word may reach.
  // Room for a letter's four bytes past the longest stop word.
  constexpr std::size_t kLowerBytes = StopWordTable::kMaxBytes;
  std::array<char, kLowerBytes + 4> lower;
  std::size_t lower_bytes = 0;
  auto push_lower = [&](char32_t l) {
    char utf8[4] = {};
    std::size_t n = 0;
    if (l < 0x80) {
      utf8[n++] = static_cast<char>(l);
    } else if (l < 0x800) {
      utf8[n++] = static_cast<char>(0xC0 | (l >> 6));
      utf8[n++] = static_cast<char>(0x80 | (l & 0x3F));
    } else if (l < 0x10000) {
      utf8[n++] = static_cast<char>(0xE0 | (l >> 12));
      utf8[n++] = static_cast<char>(0x80 | ((l >> 6) & 0x3F));
      utf8[n++] = static_cast<char>(0x80 | (l & 0x3F));
    } else {
      utf8[n++] = static_cast<char>(0xF0 | (l >> 18));
      utf8[n++] = static_cast<char>(0x80 | ((l >> 12) & 0x3F));
      utf8[n++] = static_cast<char>(0x80 | ((l >> 6) & 0x3F));
      utf8[n++] = static_cast<char>(0x80 | (l & 0x3F));
    }
    // Past the longest stop word's bytes the word cannot match.
    if (lower_bytes + n > kLowerBytes) {
      lower_bytes = kLowerBytes + 1;
      return;
    }
    // A copy of fixed size is a move of registers, not a call.
    std::memcpy(lower.data() + lower_bytes, utf8, sizeof utf8);
    lower_bytes += n;
  };
  std::size_t word_chars = 0;
  char32_t word_first = 0;
  auto end_word = [&] {
    if (word_chars && word_chars <= kLongestStopWord && lower_bytes <= kLowerBytes) {
      StopWordTable::Entry entry = table.find({lower.data(), lower_bytes});
      for_each_language(entry.lists, [&t](Language l) { ++t.words[l]; });
      for_each_language(entry.also ? entry.lists & kHeld : 0, [&](Language held) {
        for_each_language(entry.also, [&](Language o) { ++t.alike_words[held][o]; });
      });
    }
    lower_bytes = 0;
    word_chars = 0;
  };
  // Beyond ASCII: the letters of each language and the other scripts; gives
  // the letter in lower case.
  auto other_char = [&](char32_t c) {
    char32_t l = to_lower(c);
    if (LanguageSet shows = letter_languages(l)) {
      LanguageSet others = shows & ~kHeld;
      const bool lower_word = c == l && (word_chars == 0 || !is_upper(word_first));
      // ó and ć are Czech, Slovak, Hungarian and Croatian letters too, which
      // the names of their people carry into any text: Polish counts them
      // only in words that start in lower case.
      if ((shows & bit(kPl)) && (lower_word || (l != U'ó' && l != U'ć'))) {
        ++t.pl_letters;
        for_each_language(others, [&t](Language o) { ++t.pl_shared[o]; });
      }
      if (shows & bit(kFr)) {
        ++t.fr_letters;
        for_each_language(others, [&t](Language o) { ++t.fr_shared[o]; });
      }
      if (lower_word) {
        for_each_language(others, [&](Language o) {
          ++t.letters[o];
          t.shares_pl[o] += (shows & bit(kPl)) != 0;
          t.shares_fr[o] += (shows & bit(kFr)) != 0;
        });
      }
    }
    // Spanish marks its questions and exclamations at both ends.
    if (c == U'¿' || c == U'¡') t.letters[kEs] += 3;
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
    return l;
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (c < 0x80) {
      bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
      if (!letter && c != '\'') {
        // The rest of a link or an address names places, not the text's
        // language: "https://…/bu-yil-icin-bir-ve-daha", "www.…/det-har-ar".
        bool link =
            c == '@' || (c == ':' && text.substr(i, 2) == "//") ||
            (c == '.' && word_chars == 3 && std::string_view(lower.data(), lower_bytes) == "www");
        end_word();
        if (link) i = end_of_token(text, i);
        continue;
      }
      if (word_chars == 0) word_first = c;
      if (++word_chars <= kLongestStopWord) push_lower(letter ? c | 0x20 : c);
      continue;
    }
    char32_t l = other_char(c);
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
    push_lower(c == U'\u2019' ? U'\'' : l);
  }
  end_word();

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
    t.other_script = script_language(script, seen);
  }
  return t;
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
  Tally t = tally(text);
  static constexpr std::array<std::optional<std::uint32_t> LanguageScores::*, kLanguages> kFields =
      {&LanguageScores::en, &LanguageScores::pl, &LanguageScores::fr, &LanguageScores::de,
       &LanguageScores::es, &LanguageScores::it, &LanguageScores::nl, &LanguageScores::pt,
       &LanguageScores::sv, &LanguageScores::da, &LanguageScores::nb, &LanguageScores::fi,
       &LanguageScores::is, &LanguageScores::et, &LanguageScores::cs, &LanguageScores::sk,
       &LanguageScores::sl, &LanguageScores::hr, &LanguageScores::sr, &LanguageScores::hu,
       &LanguageScores::tr, &LanguageScores::ro, &LanguageScores::lt, &LanguageScores::lv,
       &LanguageScores::ca, &LanguageScores::id, &LanguageScores::ms, &LanguageScores::vi,
       &LanguageScores::af};
  LanguageScores scores;
  for (unsigned l = 0; l < kLanguages; ++l) scores.*kFields[l] = t.score(static_cast<Language>(l));
  scores.other_script = std::move(t.other_script);
  return scores;
}

std::string guess_language(std::string_view text) {
  Tally t = tally(text);
  if (!t.other_script.empty()) return t.other_script;
  // The best of each group: the first visited, replaced only by a higher
  // score.
  auto best_of = [&t](unsigned from, unsigned to) {
    std::optional<Language> best;
    std::uint32_t best_score = 0;
    for (unsigned l = from; l < to; ++l) {
      auto score = t.score(static_cast<Language>(l));
      if (score && (!best || *score > best_score)) {
        best = static_cast<Language>(l);
        best_score = *score;
      }
    }
    return best;
  };
  std::optional<Language> held = best_of(kEn, kDe);
  if (std::optional<Language> other = best_of(kDe, kLanguages)) {
    Language o = *other;
    std::uint32_t score = *t.score(o);
    // Against English, Polish and French, the words and letters it writes
    // alike count for neither side.
    auto beats = [&](Language h, std::uint32_t letter_weight, std::uint32_t h_letters,
                     std::uint32_t own_letters) {
      auto h_score = t.score(h);
      return !h_score ||
             score - own_letters > *h_score - 3 * t.alike_words[h][o] - letter_weight * h_letters;
    };
    if (score >= kMinOtherLanguageScore && beats(kEn, 0, 0, 0) &&
        beats(kPl, 3, t.pl_shared[o], t.shares_pl[o]) &&
        beats(kFr, 1, t.fr_shared[o], t.shares_fr[o])) {
      return kCodes[o];
    }
  }
  return held && *t.score(*held) >= 3 ? kCodes[*held] : "en";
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
