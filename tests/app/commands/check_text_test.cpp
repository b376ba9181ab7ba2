// check_text through the real dispatcher: state, arguments, the JSON result,
// and checks that wait without holding the runtime.
#include "app/commands/check_text.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "dispatch_fixture.hpp"
#include "spell/check.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using test::Answer;

std::shared_ptr<spell::SpellCheckers> english_state(spell::GrammarOptions grammar = {}) {
  auto state = spell::build_en_us_dictionary(std::move(grammar));
  EXPECT_TRUE(state);
  return *state;
}

class CheckTextTest : public test::DispatchFixture {
 protected:
  CheckTextTest() { register_text_check_commands(registry_); }
};

TEST_F(CheckTextTest, RefusedUntilTheCheckersAreRegistered) {
  Answer before = call("check_text", args(R"({"text":"Teh cat"})"));
  EXPECT_FALSE(before.ok);
  EXPECT_EQ(before.value(),
            json::Value("state not managed for field `state` on command `check_text`. You must "
                        "call `.manage()` before using this command"));

  states_.manage(english_state());
  Answer after = call("check_text", args(R"({"text":"Teh cat"})"));
  EXPECT_TRUE(after.ok) << after.json;
}

TEST_F(CheckTextTest, ResultsAndRejections) {
  states_.manage(english_state());
  struct Case {
    const char* args;
    bool ok;
    const char* want;  // the exact JSON text the page receives
  };
  const Case cases[] = {
      {R"({"text":""})", true,
       R"({"language":"en","detected":true,"spelling":true,"grammar":true,"diagnostics":[]})"},
      {R"({"text":"Dzień dobry","language":"pl-PL"})", true,
       R"({"language":"pl","detected":false,"spelling":true,"grammar":false,"diagnostics":[]})"},
      {R"({"language":"de","text":"Teh Haus","extra":[1]})", true,
       R"({"language":"de","detected":false,"spelling":false,"grammar":false,"diagnostics":[]})"},
      {R"({"text":"I saw  it.","language":" AUTO "})", true,
       R"({"language":"en","detected":true,"spelling":true,"grammar":true,"diagnostics":[)"
       R"({"start":5,"end":7,"kind":"grammar","message":"Use one space instead of several.",)"
       R"("suggestions":[" "]}]})"},
      {R"({})", false,
       R"("invalid args `text` for command `check_text`: command check_text missing required key text")"},
      {R"({"text":null})", false,
       R"("invalid args `text` for command `check_text`: invalid type: null, expected a string")"},
      {R"({"text":5})", false,
       R"("invalid args `text` for command `check_text`: invalid type: integer `5`, expected a string")"},
      {R"({"text":"x","language":true})", false,
       R"("invalid args `language` for command `check_text`: invalid type: boolean `true`, expected a string")"},
  };
  for (const Case& c : cases) {
    Answer got = call("check_text", args(c.args));
    EXPECT_EQ(got.ok, c.ok) << c.args;
    EXPECT_EQ(got.json, c.want) << c.args;
  }
}

TEST_F(CheckTextTest, SpellingDiagnosticInUtf16Offsets) {
  auto state = english_state();
  states_.manage(state);
  std::vector<std::string> suggestions = state->loaded("en_US")->suggest("Teh", 5);
  std::string list;
  for (const auto& s : suggestions) list += (list.empty() ? "\"" : ",\"") + s + "\"";

  Answer got = call("check_text", args("{\"text\":\"\U0001F600 Teh cat\",\"language\":null}"));
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.json,
            "{\"language\":\"en\",\"detected\":true,\"spelling\":true,\"grammar\":true,"
            "\"diagnostics\":[{\"start\":3,\"end\":6,\"kind\":\"spelling\",\"message\":"
            "\"\u201CTeh\u201D may be misspelled\",\"suggestions\":[" +
                list + "]}]}");

  // The plain form gives the same text.
  InvokePayload payload = args("{\"text\":\"\U0001F600 Teh cat\"}");
  EXPECT_EQ(check_text(*state, payload), got.json);
  InvokePayload missing = args("{\"language\":\"en\"}");
  EXPECT_EQ(check_text(*state, missing).error().text,
            "invalid args `text` for command `check_text`: command check_text missing required "
            "key text");
}

TEST_F(CheckTextTest, WaitingChecksLeaveTheRuntimeFree) {
  // Grammar answers only when released, so the checks sit in their wait.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  spell::GrammarOptions grammar;
  grammar.make_checker = [released] {
    return spell::GrammarChecker([released](std::string_view text) {
      released.wait();
      return spell::EnglishGrammar().check(text);
    });
  };
  states_.manage(english_state(grammar));

  std::vector<std::future<Answer>> checks;
  for (int k = 0; k < 2; ++k) checks.push_back(send("check_text", args(R"({"text":"i agree"})")));

  // Both runtime threads can still run other tasks meanwhile.
  auto task = std::async(std::launch::async, [this] {
    return runtime_.block_on([]() -> Task<int> {
      co_await sleep_for(std::chrono::milliseconds(1));
      co_return 7;
    }());
  });
  ASSERT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(task.get(), 7);
  for (auto& check : checks)
    EXPECT_NE(check.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

  release->set_value();
  for (auto& check : checks) {
    ASSERT_EQ(check.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Answer got = check.get();
    EXPECT_TRUE(got.ok);
    EXPECT_NE(got.json.find("\"kind\":\"grammar\""), std::string::npos) << got.json;
  }
}

TEST_F(CheckTextTest, TheBuildThreadRegistersTheCheckersWithDiskDictionaries) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("check-text-dict-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "de.aff") << "SET UTF-8\n";
  std::ofstream(dir / "de.dic") << "1\nHaus\n";

  ASSERT_TRUE(start_spell_checker_build(states_, dir));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!states_.get<spell::SpellCheckers>() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(states_.get<spell::SpellCheckers>(), nullptr);

  Answer got = call("check_text", args(R"({"text":"Haus Hund","language":"de"})"));
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(*got.value().pointer("/spelling"), json::Value(true));
  EXPECT_EQ(*got.value().pointer("/diagnostics/0/start"), json::Value(5u));
  std::filesystem::remove_all(dir);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
