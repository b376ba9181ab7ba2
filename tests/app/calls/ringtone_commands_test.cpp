#include "app/calls/ringtone_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/calls/ringtone.hpp"
#include "base/error_chain.hpp"
#include "tests/app/commands/dispatch_fixture.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using app::test::Answer;

class RingtoneCommandsTest : public app::test::DispatchFixture {
 protected:
  RingtoneCommandsTest() { register_ringtone_commands(registry_); }

  std::shared_ptr<Ringtone> manage_player(RingtoneSink sink = {"fakesink", {{"sync", "true"}}}) {
    auto player = std::make_shared<Ringtone>(std::move(sink));
    states_.manage(player);
    return player;
  }
};

TEST_F(RingtoneCommandsTest, PlayAndStopAnswerNullAndDriveThePlayer) {
  std::shared_ptr<Ringtone> player = manage_player();
  struct Step {
    const char* command;
    const char* args;
    std::optional<Tone> tone;  // playing afterwards
    std::uint64_t pipeline;
  } steps[] = {
      {"ringtone_stop", "{}", std::nullopt, 0},
      {"ringtone_play", R"({"tone":{"ring":null}})", Tone::Ring, 1},
      {"ringtone_play", R"({"tone":"ring"})", Tone::Ring, 1},
      {"ringtone_play", R"({"tone":"waiting"})", Tone::Waiting, 2},
      {"ringtone_stop", "{}", std::nullopt, 0},
      {"ringtone_stop", "{}", std::nullopt, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.command) + " " + step.args);
    Answer answer = call(step.command, args(step.args));
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    std::optional<Ringtone::Playing> now = player->playing();
    ASSERT_EQ(now.has_value(), step.tone.has_value());
    if (now) {
      EXPECT_EQ(now->tone, *step.tone);
      EXPECT_EQ(now->pipeline_number, step.pipeline);
    }
  }
  for (int i = 0; i < 500 && player->pipelines_alive() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(player->pipelines_alive(), 0u);
}

TEST_F(RingtoneCommandsTest, BadToneIsRefusedBeforeAnythingPlays) {
  std::shared_ptr<Ringtone> player = manage_player();
  const std::string prefix = "invalid args `tone` for command `ringtone_play`: ";
  struct Case {
    const char* args;
    const char* reason;
  } cases[] = {
      {"{}", "command ringtone_play missing required key tone"},
      {R"({"tone":"busy"})", "unknown variant `busy`, expected `ring` or `waiting`"},
      {R"({"tone":"Ring"})", "unknown variant `Ring`, expected `ring` or `waiting`"},
      {R"({"tone":{"busy":null}})", "unknown variant `busy`, expected `ring` or `waiting`"},
      {R"({"tone":null})", "invalid type: null, expected string or map"},
      {R"({"tone":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"tone":["ring"]})", "invalid type: sequence, expected string or map"},
      {R"({"tone":{"ring":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"tone":{"ring":null,"waiting":null}})",
       "invalid value: map, expected map with a single key"},
  };
  for (const Case& c : cases) {
    Answer answer = call("ringtone_play", args(c.args));
    EXPECT_FALSE(answer.ok) << c.args;
    EXPECT_EQ(answer.value(), json::Value(prefix + c.reason)) << c.args;
    EXPECT_FALSE(player->playing()) << c.args;
  }
}

TEST_F(RingtoneCommandsTest, MissingPlayerIsRefusedFirst) {
  struct Case {
    const char* command;
    const char* args;
  } cases[] = {
      {"ringtone_play", R"({"tone":"ring"})"},
      {"ringtone_play", R"({"tone":"busy"})"},  // the state is looked up before the tone
      {"ringtone_stop", "{}"},
  };
  for (const Case& c : cases) {
    Answer answer = call(c.command, args(c.args));
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.value(), json::Value("state not managed for field `state` on command `" +
                                          std::string(c.command) +
                                          "`. You must call `.manage()` before using this command"))
        << c.command << " " << c.args;
  }
}

TEST_F(RingtoneCommandsTest, PlayerFailureBecomesTheErrorPayload) {
  std::shared_ptr<Ringtone> player =
      manage_player({"fakesink", {{"state-error", "ready-to-paused"}}});
  Answer answer = call("ringtone_play", args(R"({"tone":"ring"})"));
  ASSERT_FALSE(answer.ok);
  json::Value error = answer.value();
  ASSERT_TRUE(error.is_object()) << answer.json;
  const std::string message = "ringtone pipeline did not start: Element failed to change its state";
  EXPECT_EQ(*error.find("message"), json::Value(message));
  EXPECT_EQ(*error.find("code"), json::Value(std::string(error_code_for_text(message))));
  EXPECT_FALSE(player->playing());
  EXPECT_EQ(call("ringtone_stop").json, "null");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
