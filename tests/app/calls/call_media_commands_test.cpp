#include "app/calls/call_media_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/calls/call_media.hpp"
#include "tests/app/calls/support/call_entries.hpp"
#include "tests/app/commands/dispatch_fixture.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using app::test::Answer;

class CallMediaCommandsTest : public app::test::DispatchFixture {
 protected:
  CallMediaCommandsTest() {
    register_call_media_commands(registry_);
    states_.manage(media_);
  }

  std::shared_ptr<CallMedia> media_ = std::make_shared<CallMedia>();
};

TEST_F(CallMediaCommandsTest, StopEndsOneLegOrTheWholeCallAndAnswersNullForUnknownOnes) {
  add_test_leg(*media_, "a/1", "p1", CallLeg{});
  add_test_leg(*media_, "a/1", "p2", CallLeg{});
  add_test_leg(*media_, "b", "p1", CallLeg{});

  struct Step {
    const char* args;
    bool a_left;
    bool b_left;
  } steps[] = {
      // Nothing matches: null all the same, nothing ends.
      {R"({"callId":"zz"})", true, true},
      {R"({"callId":"a/1","peer":"nobody"})", true, true},
      // One leg, then (with the peer null) every other leg of the call.
      {R"({"callId":"a/1","peer":"p1"})", true, true},
      {R"({"callId":"a/1","peer":null})", false, true},
      {R"({"callId":"b"})", false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args);
    Answer answer = call("call_media_stop", args(step.args));
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(media_->has_call("a/1"), step.a_left);
    EXPECT_EQ(media_->has_call("b"), step.b_left);
  }
}

TEST_F(CallMediaCommandsTest, StopRefusesBadArgumentsAndLeavesTheLegs) {
  add_test_leg(*media_, "c", "p", CallLeg{});
  for (const char* bad : {"{}", R"({"callId":5})", R"({"callId":"c","peer":7})"}) {
    SCOPED_TRACE(bad);
    Answer answer = call("call_media_stop", args(bad));
    EXPECT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value().is_string()) << answer.json;
    EXPECT_TRUE(media_->has_call("c"));
  }
}

TEST_F(CallMediaCommandsTest, PathProbeAnswersTheKeptResultOrNull) {
  Answer none = call("call_path_probe");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.json, "null");
  {
    std::lock_guard lock(media_->last_path_probe()->mu);
    media_->last_path_probe()->result =
        json::Value::object({{"best", "relay"}, {"checked_at_ms", json::Value(std::uint64_t{7})}});
  }
  Answer kept = call("call_path_probe");
  EXPECT_TRUE(kept.ok);
  EXPECT_EQ(kept.json, R"({"best":"relay","checked_at_ms":7})");
}

TEST_F(CallMediaCommandsTest, WithoutTheMediaStateBothNameIt) {
  webview::StateRegistry empty;
  env_.states = &empty;
  for (std::string name : {"call_media_stop", "call_path_probe"}) {
    Answer answer = call(name, args(R"({"callId":"c"})"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value(), json::Value(app::Command::missing_state_text("media", name)));
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
