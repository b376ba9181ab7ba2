// Language hint, language guess and the dictionary each language uses.
#include <gtest/gtest.h>

#include <ostream>

#include "spell/language.hpp"
#include "spell/unicode.hpp"

namespace tavrin::spell {
// Scores print as the languages that have one.
void PrintTo(const LanguageScores& s, std::ostream* os) {
  const std::pair<const char*, std::optional<std::uint32_t>> all[] = {
      {"en", s.en}, {"pl", s.pl}, {"fr", s.fr}, {"de", s.de}, {"es", s.es}, {"it", s.it},
      {"nl", s.nl}, {"pt", s.pt}, {"sv", s.sv}, {"da", s.da}, {"nb", s.nb}, {"fi", s.fi},
      {"is", s.is}, {"et", s.et}, {"cs", s.cs}, {"sk", s.sk}, {"sl", s.sl}, {"hr", s.hr},
      {"sr", s.sr}, {"hu", s.hu}, {"tr", s.tr}, {"ro", s.ro}, {"lt", s.lt}, {"lv", s.lv},
      {"ca", s.ca}, {"id", s.id}, {"ms", s.ms}, {"vi", s.vi}, {"af", s.af}};
  *os << "{";
  for (auto [code, score] : all) {
    if (score) *os << " " << code << "=" << *score;
  }
  if (!s.other_script.empty()) *os << " script=" << s.other_script;
  *os << " }";
}
}  // namespace tavrin::spell

namespace {

using namespace tavrin::spell;

LanguageChoice choose(std::string_view text, std::optional<std::string_view> hint) {
  return choose_language(text, hint);
}

TEST(Language, NormalizesTags) {
  const std::pair<const char*, const char*> cases[] = {
      {"en-US", "en"},
      {"EN_gb", "en"},
      {"  en\t", "en"},
      {"zh-Hant-TW", "zh"},
      {"\u00A0pl\u2003", "pl"},
      {"_x", ""},
      {"", ""},
      {"Fr-ÇA", "fr"},
      {"DE", "de"},
  };
  for (auto [tag, want] : cases) EXPECT_EQ(normalize_language_tag(tag), want) << tag;
}

TEST(Language, HintOrGuess) {
  struct Case {
    const char* text;
    std::optional<std::string_view> hint;
    LanguageChoice want;
  };
  const Case cases[] = {
      {"Hello, how are you?", std::nullopt, {"en", true}},
      {"Dzień dobry, jak się masz?", std::nullopt, {"pl", true}},
      {"Très bien", std::nullopt, {"fr", true}},
      {"Ça va", std::nullopt, {"en", true}},  // one French letter is below the threshold
      {"", std::nullopt, {"en", true}},
      {"12345 ... !!!", std::nullopt, {"en", true}},
      // en and fr both score 6: the tie goes to English.
      {"the and les des", std::nullopt, {"en", true}},
      // Full lowercasing and the typographic apostrophe: "DON’T" is "don't".
      {"DON’T IT’S czy", std::nullopt, {"en", true}},
      {"Dzień dobry", "pl-PL", {"pl", false}},
      {"Hello there", " AUTO ", {"en", true}},
      {"Très bien", "", {"fr", true}},
      {"Très bien", " \t", {"fr", true}},
      {"Très bien", "auto", {"fr", true}},
      {"anything", "pt-BR", {"pt", false}},
      {"anything", "en_GB", {"en", false}},
      {"anything", "_x", {"", false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose(c.text, c.hint), c.want) << c.text << " / " << c.hint.value_or("(none)");
  }
}

// A text in a language none of the dictionaries holds shows itself by that
// language's own words and letters, or by its script, and the guess names
// it; names, typos and a stray word of another language do not move a text
// away from English, French or Polish.
TEST(Language, LanguagesWithoutADictionaryAreNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"Das ist nicht gut, und wir haben keine Zeit.", "de"},
      {"\u00BFD\u00F3nde est\u00E1 la estaci\u00F3n de tren?", "es"},
      {"\u00A1Qu\u00E9 bueno!", "es"},
      {"Non \u00E8 vero, perch\u00E9 non sono stato io.", "it"},
      {"Dit is niet goed, maar het kan beter.", "nl"},
      {"N\u00E3o sei onde est\u00E1 o livro.", "pt"},
      {"\u041F\u0440\u0438\u0432\u0435\u0442, \u043A\u0430\u043A \u0434\u0435\u043B\u0430?", "ru"},
      // Letters only Ukrainian writes with the Cyrillic script.
      {"\u041F\u0440\u0438\u0432\u0456\u0442, \u044F\u043A \u0441\u043F\u0440\u0430\u0432\u0438? "
       "\u0414\u044F\u043A\u0443\u044E.",
       "uk"},
      {"\u0393\u03B5\u03B9\u03B1 \u03C3\u03BF\u03C5, \u03C4\u03B9 "
       "\u03BA\u03AC\u03BD\u03B5\u03B9\u03C2;",
       "el"},
      // Han characters among kana are Japanese, alone Chinese.
      {"\u4ECA\u65E5\u306F\u96E8\u3067\u3059\u306D\u3002", "ja"},
      {"\u4ECA\u5929\u4E0B\u96E8\uFF0C\u660E\u5929\u4F1A\u6674\u5929\u3002", "zh"},
      {"\uC548\uB155\uD558\uC138\uC694, \uC624\uB298 \uD68C\uC758\uB294 \uC138 \uC2DC\uC5D0.",
       "ko"},
      {"\u0645\u0631\u062D\u0628\u0627\u060C \u0643\u064A\u0641 \u062D\u0627\u0644\u0643\u061F",
       "ar"},
      {"\u05E9\u05DC\u05D5\u05DD, \u05DE\u05D4 \u05E9\u05DC\u05D5\u05DE\u05DA?", "he"},
      // A Latin brand name in Russian text, a Russian word in English.
      {"\u042F \u0438\u0441\u043F\u043E\u043B\u044C\u0437\u0443\u044E Kubernetes "
       "\u043A\u0430\u0436\u0434\u044B\u0439 \u0434\u0435\u043D\u044C",
       "ru"},
      {"We ordered the \u0431\u043E\u0440\u0449 again", "en"},
      // One German word among English ones, and letters carried by names.
      {"Ping Anna und Lars about the deploy", "en"},
      {"Danke, J\u00FCrgen", "en"},
      {"Hello J\u00FCrgen, the M\u00FCller report is ready", "en"},
      {"Teh meeting is tomorow at noon, pleese confrim by Friday thanks", "en"},
      {"Siobhan, Oluwaseun, Xiomara, Ngozi, Tadeusz: tenative", "en"},
      // Words English text holds as well count for nobody else: die, was,
      // also, hat, man, will.
      {"the dog will die, also the man was here with a hat", "en"},
      // A letter or word another language writes as Polish or French do
      // tells neither from the other: ą and ę in Lithuanian, ć in Croatian,
      // nie, ale and tak in Slovak.
      {"Ačiū už dovaną! Gavau gražią knygą ir šiltą šaliką.", "lt"},
      {"Hoćeš li doći sutra? Već sam rekao da ću doći ranije.", "hr"},
      {"Nie, nie, to nie je tak, ako si myslíš. Ale dobre, teraz už nič.", "sk"},
      // Honest texts beside those languages keep theirs: code words,
      // release notes, product names, capitals, links to pages in them,
      // names spelt as their words or with letters Polish writes too (ó,
      // ć), Polish without its accents or with words and names Czech
      // writes too, French full of accents.
      {"Run sudo apt install ninja-build, then cmake -S . -B build -G Ninja. Set var nav = "
       "document.querySelector('nav'); or su to root; pre-release builds print v2.1.0-rc1 and "
       "the GA date.",
       "en"},
      {"Release notes 4.2: fixed a crash in the pre-release updater; the KDE tray icons match; "
       "Saab and Volvo fleet exports keep their ids; sv, da, nb, fi and cs translations updated.",
       "en"},
      {"IKEA Billy, Kallax, Malm, Hemnes, Poäng, Ektorp, Söderhamn, Brimnes, Nordli, Stuva", "en"},
      {"URGENT: THE SERVER WILL BE DOWN ON SATURDAY. PLEASE SAVE YOUR WORK. SPOLEČNOST ÖZTÜRK "
       "İNŞAAT",
       "en"},
      {"See https://www.example.com.tr/gundem/bu-yil-icin-yeni-bir-ve-daha-iyi-plan and "
       "www.example.se/nyheter/det-har-ar-inte-sant-om-att, or write to asa.lindstrom@example.se",
       "en"},
      {"Ben, Jen, Mai, Ali, Yang, Sam, Per, Han, Saad, Mina: tenative", "en"},
      {"Attendees: Åsa Lindström, Björn Åkesson, Märta Sjögren, Örjan Hägg", "en"},
      {"Meeting notes: Ferenc Szőlősi, Győző Kőrösi and Ildikó Bíró joined; next steps below.",
       "en"},
      {"Hi Sigurður Þórsson and Guðrún Ólafsdóttir, draft attached.", "en"},
      {"Thanks Luka Modrić, Ana Perić and Ivan Kovačević!", "en"},
      {"Thanks, Jiří Dvořák, Kateřina Nováková, Přemysl Šťastný, Zdeněk Čermák and Tomáš Průša",
       "en"},
      {"Ah no, we had smörgåsbord and fika with the Ekström family in Malmö, lagom as always.",
       "en"},
      {"Czesc, jak sie masz? Nie wiem czy bede jutro, ale moze uda sie spotkac po pracy.", "pl"},
      {"Ta ma kota, to jest dobro, a nie zło. Ja tu byłem, on tam był, tak jak teraz.", "pl"},
      {"Hej, co u ciebie? Ja mam dużo pracy, ale w weekend jestem wolny.", "pl"},
      {"Spotkałem się z Ondřejem i Lucií w Brnie, rozmawialiśmy o nowym projekcie.", "pl"},
      {"Élève né à Orléans, été préféré, déjà épuisé après l'année scolaire à Besançon.", "fr"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(guess_language(text), want) << text;
}

TEST(Language, ScoresCountEveryStopWordAndSignalLetter) {
  struct Case {
    const char* text;
    LanguageScores want;
  };
  const Case cases[] = {
      {"Hello, how are you?", {.en = 12}},
      // jak, się, masz (9) and the letters ń and ę (6); ę in a word that
      // starts in lower case is Lithuanian too.
      {"Dzień dobry, jak się masz?", {.pl = 15, .lt = 1}},
      // très and bien (6), the letter è (1).
      {"Très bien", {.fr = 7}},
      // Ç lowercases to a signal letter.
      {"Ça va", {.fr = 1}},
      // Every occurrence counts; capital Ł is a Polish letter, but the ó of
      // a word that starts in upper case is not: Czech, Hungarian and
      // Croatian names carry it, and ć, into any text.
      {"the the THE Łódź", {.en = 9, .pl = 6}},
      // Digits and hyphens split words: "e-mail" is e and mail; "is2the" is is and the.
      {"e-mail is2the", {.en = 6}},
      // Decomposed accents count as the letters they make: ę, ę and ś twice
      // (12); très (3) and è (1). A mark that composes with nothing keeps
      // its word from matching "the".
      {"Ge\u0328s\u0301 pe\u0328dzi s\u0301rodkiem ulicy", {.pl = 12, .lt = 1}},
      {"tre\u0300s", {.fr = 4, .ca = 1, .vi = 1}},
      {"the\u0332 the", {.en = 3}},
      // für (3) and its ü (1), also French (1), Estonian, Hungarian and
      // Turkish; the letters of a word that starts in upper case, a name or
      // a German noun, count for nobody but French.
      {"Müller für Grüße", {.fr = 3, .de = 4, .et = 1, .hu = 1, .tr = 1}},
      // och, att, det (9) and å, ä (2); det and å are Danish and Norwegian
      // too, ä German, Finnish, Estonian and Slovak.
      {"och att det gå bättre", {.de = 1, .sv = 11, .da = 4, .nb = 4, .fi = 1, .et = 1, .sk = 1}},
      // Words are lowered letter by letter: "İçin" is "için" (3), as "bu"
      // (3); the ç of a word that starts in upper case counts for French.
      {"İçin bu", {.fr = 1, .tr = 6}},
      // A word of the Polish or French list that Slovak writes too counts
      // only for the list's language: nie and je.
      {"nie je", {.pl = 3, .fr = 3}},
      // The rest of a link or an address, up to white space, is not counted:
      // only "und" and "the" are.
      {"https://example.se/och/att/det und www.example.cz/jsem/jsou the "
       "asa@och.att.se",
       {.en = 3, .de = 3}},
      // ¿ (3), qué (3); é is French.
      {"¿Qué?", {.fr = 1, .es = 6}},
      // An invisible character keeps a word whole: "und", "the".
      {"u\u200Dnd t\u00ADhe", {.en = 3, .de = 3}},
      {"Привет", {.other_script = "ru"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(language_scores(c.text), c.want) << c.text;
}

TEST(Language, DictionaryCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"en", "en_US"}, {"en-GB", "en_US"}, {"pl", "pl_PL"}, {"fr", "fr_FR"},
      {"de", "de"},    {"pt", "pt"},       {"", ""},
  };
  for (auto [language, want] : cases) EXPECT_EQ(dictionary_code(language), want) << language;
}

}  // namespace
