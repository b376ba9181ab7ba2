// The English grammar rules: what each finds, where, and what it proposes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spell/grammar.hpp"

namespace {

using namespace tavrin::spell;

const char* rule_name(GrammarRule rule) {
  switch (rule) {
    case GrammarRule::RepeatedWord:
      return "repeat";
    case GrammarRule::Article:
      return "article";
    case GrammarRule::SentenceStart:
      return "start";
    case GrammarRule::LowerCaseI:
      return "i";
    case GrammarRule::SpaceBeforeMark:
      return "space-before";
    case GrammarRule::MissingSpaceAfter:
      return "space-after";
    case GrammarRule::RepeatedSpaces:
      return "spaces";
  }
  return "?";
}

// "rule start end edit" per finding, joined by "; ". An edit is =text for a
// replacement, +text for an insertion, - for a removal.
std::string findings(const EnglishGrammar& grammar, std::string_view text) {
  std::string out;
  for (const GrammarFinding& f : grammar.check(text)) {
    if (!out.empty()) out += "; ";
    out += std::string(rule_name(f.rule)) + " " + std::to_string(f.start) + " " +
           std::to_string(f.end);
    for (const GrammarEdit& e : f.suggestions) {
      out += e.kind == GrammarEdit::Kind::Replace       ? " ="
             : e.kind == GrammarEdit::Kind::InsertAfter ? " +"
                                                        : " -";
      out += e.text;
    }
  }
  return out;
}

struct Case {
  const char* text;
  const char* want;
};

void expect_findings(const Case* begin, const Case* end) {
  static const EnglishGrammar grammar;
  for (const Case* c = begin; c != end; ++c)
    EXPECT_EQ(findings(grammar, c->text), c->want) << c->text;
}

TEST(EnglishGrammar, RepeatedWord) {
  const Case cases[] = {
      {"This is is a test.", "repeat 5 10 =is"},
      {"See the The end.", "repeat 4 11 =the"},
      // Allowed doubles, numbers, line breaks and sentence ends.
      {"He had had enough, and that that was it.", ""},
      {"Count 1 1 again.", ""},
      {"The list ends with it\nit starts here.", ""},
      {"Stop. Stop now.", ""},
      // Characters outside the BMP count once: the span is in characters.
      {"\U0001F600 go go now.", "repeat 2 7 =go"},
  };
  expect_findings(std::begin(cases), std::end(cases));
}

TEST(EnglishGrammar, ArticleBeforeVowelSound) {
  const Case cases[] = {
      {"I ate a apple.", "article 6 7 =an"},
      {"It is an car.", "article 6 8 =a"},
      {"It is A apple.", "article 6 7 =An"},
      {"It is AN car.", "article 6 8 =A"},
      // Sounds, not letters.
      {"It is an hour, a university, an umbrella, a user and an honest man.", ""},
      {"It is a one-off, a European plan, an unintended act, an heir and a ewe.", ""},
      {"It is an X-ray and a B-movie.", ""},
      {"It is a hour.", "article 6 7 =an"},
      {"It is an unicorn.", "article 6 8 =a"},
      // Either form is fine, and acronyms, numbers and compounds are left alone.
      {"It is a historic day at an historic hotel.", ""},
      {"It is a FBI case and an NBC show.", ""},
      {"It is a 8 and type-a apple.", ""},
      {"Q&A at noon, U.S.A above all, or 'a' example.", ""},
      {"It is (a apple) and \u201Ca egg\u201D.", "article 7 8 =an; article 21 22 =an"},
  };
  expect_findings(std::begin(cases), std::end(cases));
}

TEST(EnglishGrammar, SentenceStart) {
  const Case cases[] = {
      {"the cat sat. then it ran! and why? no.",
       "start 0 3 =The; start 13 17 =Then; start 26 29 =And; start 35 37 =No"},
      {"  \u00e9t\u00e9 came.", "start 2 5 =\u00c9t\u00e9"},
      // Abbreviations, ellipses, numbered items, mixed case and addresses.
      {"See e.g. this, Dr. smith and 3. item.", ""},
      {"Wait... then go.", ""},
      {"Use iPhone. iPhone is fine.", ""},
      {"Visit example.com today. www.example.com works.", ""},
      {"line one\nline two", "start 0 4 =Line"},
  };
  expect_findings(std::begin(cases), std::end(cases));
}

TEST(EnglishGrammar, LoneLowerCaseI) {
  const Case cases[] = {
      {"Yes, i think i'm right and i\u2019ve said so.", "i 5 6 =I; i 13 14 =I; i 27 28 =I"},
      {"i know.", "i 0 1 =I"},
      // Not the pronoun: i.e., list markers, compounds and words.
      {"See i.e. this, (i) first, item i) and x-i here; it is in it.", ""},
  };
  expect_findings(std::begin(cases), std::end(cases));
}

TEST(EnglishGrammar, SpacesAroundPunctuation) {
  const Case cases[] = {
      {"Hello , world . Fine !",
       "space-before 5 7 =,; space-before 13 15 =.; space-before 20 22 =!"},
      {"Wait  ; now.", "space-before 4 7 =;"},
      {"(yes) , ok.", "space-before 5 7 =,"},
      {"Smile :) and pay .5 now.", ""},
      {"Hello,world. End.Next one. Why?Because;so",
       "space-after 5 6 + ; space-after 16 17 + ; space-after 30 31 + ; space-after 38 39 + "},
      // Numbers, abbreviations, domains and file names keep their marks.
      {"It costs 3,000 in U.S.A and example.com has file.TXT now.", ""},
      {"Mail me@mail.com,Bob or see a/b,c now.", ""},
  };
  expect_findings(std::begin(cases), std::end(cases));
}

TEST(EnglishGrammar, RepeatedSpaces) {
  const Case cases[] = {
      {"Two  spaces here.   Three.", "spaces 3 5 = ; spaces 17 20 = "},
      // Leading and trailing runs, tabs and line breaks are layout.
      {"  Indented.  ", ""},
      {"Tab\t\there.\n\nNew paragraph.", ""},
  };
  expect_findings(std::begin(cases), std::end(cases));
}

TEST(EnglishGrammar, FindingsComeInSpanOrderWithMessages) {
  EnglishGrammar grammar;
  std::vector<GrammarFinding> got = grammar.check("i saw a  apple apple .");
  ASSERT_EQ(got.size(), 5u);
  std::vector<std::string> messages;
  for (std::size_t k = 1; k < got.size(); ++k) {
    EXPECT_LE(got[k - 1].start, got[k].start);
  }
  for (const auto& f : got) messages.push_back(f.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Write the pronoun \u201CI\u201D in upper case.",
                          "Use \u201Can\u201D instead of \u201Ca\u201D before a vowel sound.",
                          "Use one space instead of several.",
                          "The word \u201Capple\u201D is repeated.",
                          "Remove the space before \u201C.\u201D.",
                      }));
}

TEST(EnglishGrammar, PlainTextsHaveNoFindings) {
  EnglishGrammar grammar;
  for (const char* text : {"", " ", "\n", "Hello, world. This is fine!", "\U0001F600\U0001F600",
                           "An apple a day keeps the doctor away."}) {
    EXPECT_EQ(findings(grammar, text), "") << text;
  }
}

}  // namespace
