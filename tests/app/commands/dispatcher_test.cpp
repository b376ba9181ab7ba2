#include "app/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "app/commands/all_commands.hpp"
#include "dispatch_fixture.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

using test::Answer;

struct Counter {
  std::atomic<int> hits{0};
};

// Stand-ins registered under real names: they answer what they read.
void echo_inline(Command& cmd) {
  auto counter = cmd.state<Counter>("counter");
  if (!counter) return;
  ++counter->hits;
  cmd.resolve(json::Value(std::string(cmd.name())));
}

Task<void> echo_room(Command cmd) {
  auto room = cmd.arg<std::string>("roomId");
  if (!room) co_return;
  auto limit = cmd.optional_arg<std::uint32_t>("limit");
  if (!limit) co_return;
  co_await sleep_for(std::chrono::milliseconds(20));
  json::Object out{{"room", json::Value(*room)},
                   {"limit", *limit ? json::Value(**limit) : json::Value()}};
  cmd.resolve(json::Value(std::move(out)));
}

Task<void> forgets_to_answer(Command) {
  co_return;
}

class DispatcherTest : public test::DispatchFixture {
 protected:
  DispatcherTest() {
    states_.manage(counter_);
    registry_.add_inline("quit_app", echo_inline);
    registry_.add_task("get_room", echo_room);
    registry_.add_task("get_room_capability", echo_room);
    registry_.add_task("list_rooms", forgets_to_answer);
  }
  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
};

TEST_F(DispatcherTest, NamesOutsideTheTableAreLeftToTheFramework) {
  for (const std::string& name : std::vector<std::string>{
           "Get_room", "get-room", "get_room ", "", "quit_ap", "plugin:notification|notify",
           std::string(35, 'a'), std::string(31, 'a'), std::string(7, 'a')}) {
    bool handled = true;
    std::future<Answer> answer = send(name, json::Value(json::Object{}), &handled);
    EXPECT_FALSE(handled) << name;
    // Released unanswered: the framework answers with the not-found text.
    EXPECT_THROW(answer.get(), std::future_error) << name;
  }
  EXPECT_EQ(Dispatcher::not_found_text("get-room"), "Command get-room not found");
  EXPECT_EQ(counter_->hits, 0);
}

TEST_F(DispatcherTest, InlineCommandsAnswerBeforeDispatchReturns) {
  bool handled = false;
  std::future<Answer> answer = send("quit_app", json::Value(json::Object{}), &handled);
  EXPECT_TRUE(handled);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(answer.get().json, "\"quit_app\"");
}

TEST_F(DispatcherTest, SimilarNamesReachTheirOwnHandlerAndConcurrentCallsGetTheirOwnAnswers) {
  std::future<Answer> a = send("get_room", args(R"({"roomId":"r1","limit":5,"extra":true})"));
  std::future<Answer> b = send("get_room", args(R"({"roomId":"r2","limit":null})"));
  std::future<Answer> c = send("get_room_capability", args(R"({"roomId":"r3"})"));
  EXPECT_EQ(a.get().json, R"({"limit":5,"room":"r1"})");
  EXPECT_EQ(b.get().json, R"({"limit":null,"room":"r2"})");
  EXPECT_EQ(c.get().json, R"({"limit":null,"room":"r3"})");
}

TEST_F(DispatcherTest, ParameterRejectionsArePlainTexts) {
  struct Case {
    const char* name;
    const char* args;
    const char* text;
  } cases[] = {
      {"get_room", R"({})",
       "invalid args `roomId` for command `get_room`: command get_room missing required key "
       "roomId"},
      {"get_room", R"({"roomId":null})",
       "invalid args `roomId` for command `get_room`: invalid type: null, expected a string"},
      {"get_room", R"({"roomId":"r","limit":"5"})",
       "invalid args `limit` for command `get_room`: invalid type: string \"5\", expected u32"},
  };
  for (const Case& c : cases) {
    Answer answer = call(c.name, args(c.args));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value(), json::Value(c.text)) << c.args;
  }
}

TEST_F(DispatcherTest, MissingStateNamesTheFieldAndTheCommand) {
  webview::StateRegistry empty;
  env_.states = &empty;
  Answer answer = call("quit_app");
  EXPECT_EQ(answer.value(),
            json::Value("state not managed for field `counter` on command `quit_app`. You must "
                        "call `.manage()` before using this command"));
}

TEST_F(DispatcherTest, UnservedCommandsAnswerFeatureUnavailable) {
  for (const char* name : {"create_room", "take_pending_launch_links"}) {
    Answer answer = call(name);
    ASSERT_FALSE(answer.ok);
    json::Value error = answer.value();
    EXPECT_EQ(*error.find("code"), json::Value("feature_unavailable")) << name;
    EXPECT_NE(error.find("message")->if_string()->find(name), std::string::npos);
  }
}

TEST_F(DispatcherTest, AHandlerThatNeverAnswersStillEndsThePagesWait) {
  Answer answer = call("list_rooms");
  EXPECT_FALSE(answer.ok);
}

TEST(CommandRegistryTest, RegistrationMistakesAreCaughtAtStartUp) {
  CommandRegistry registry;
  EXPECT_THROW(registry.add_inline("no_such_command", echo_inline), std::logic_error);
  EXPECT_THROW(registry.add_inline("get_room", echo_inline), std::logic_error);  // a task
  EXPECT_THROW(registry.add_task("quit_app", echo_room), std::logic_error);      // inline
  registry.add_task("get_room", echo_room);
  EXPECT_THROW(registry.add_task("get_room", echo_room), std::logic_error);
}

TEST(CommandRegistryTest, AllAreasRegisterWithoutConflict) {
  CommandRegistry registry;
  ASSERT_NO_THROW(register_all_commands(registry));
  EXPECT_GT(registry.handler_count(), 0u);
}

class FixedAnswersTest : public test::DispatchFixture {
 protected:
  FixedAnswersTest() { register_all_commands(registry_); }
};

TEST_F(FixedAnswersTest, AnswerTheSameWhateverTheArguments) {
  for (const char* a : {R"({})", R"({"x":1})", R"([1,2])"}) {
    EXPECT_EQ(call("update_status", args(a)).json, "null");
    EXPECT_EQ(call("voice_message_available", args(a)).json, "true");
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
