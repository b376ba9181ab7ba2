#include "call/health_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

TEST(HealthJson, CallHealthKeysInByteOrderWithNulls) {
  CallHealthSnapshot full{"ok",
                          "USB Mic",
                          -23.5,
                          "running",
                          "v4l2src device=/dev/video0",
                          std::uint64_t{4},
                          "calls.health.hint.quiet",
                          true,
                          "raised gain"};
  EXPECT_EQ(json::to_text(write_call_health_json(full)),
            R"({"camera":"running","camera_pipeline":"v4l2src device=/dev/video0",)"
            R"("camera_retry_in_s":4,"hint":"calls.health.hint.quiet","last_action":"raised gain",)"
            R"("mic":"ok","mic_device":"USB Mic","mic_level_dbfs":-23.5,"unmute_available":true})");

  CallHealthSnapshot bare{"muted", {}, {}, "off", {}, {}, {}, false, {}};
  const char* bare_json =
      R"({"camera":"off","camera_pipeline":null,"camera_retry_in_s":null,"hint":null,)"
      R"("last_action":null,"mic":"muted","mic_device":null,"mic_level_dbfs":null,)"
      R"("unmute_available":false})";
  EXPECT_EQ(json::to_text(write_call_health_json(bare)), bare_json);
  // Silence reads as negative infinity; it is written as null too.
  for (double level : {-std::numeric_limits<double>::infinity(), std::nan("")}) {
    bare.mic_level_dbfs = level;
    EXPECT_EQ(json::to_text(write_call_health_json(bare)), bare_json);
  }
}

TEST(HealthJson, UnmuteResults) {
  using Outcome = UnmuteResult::Outcome;
  using Kind = MicRecoveryStep::Kind;
  struct Case {
    UnmuteResult result;
    const char* json;
  };
  const Case cases[] = {
      {{Outcome::Unmuted, MicLayer::Call, {{Kind::EnableTrack}, {Kind::SystemUnmute}}},
       R"({"changed":2,"layer":null,"outcome":"calls.health.unmuted"})"},
      {{Outcome::HardwareMute, MicLayer::Card, {}},
       R"({"changed":0,"layer":null,"outcome":"calls.health.hardwareMute"})"},
      {{Outcome::Blocked, MicLayer::Card, {{Kind::EnableTrack}}},
       R"({"changed":1,"layer":"calls.health.layer.card","outcome":"calls.health.blocked"})"},
      {{Outcome::Blocked, MicLayer::Call, {}},
       R"({"changed":0,"layer":"calls.health.layer.call","outcome":"calls.health.blocked"})"},
      {{Outcome::Blocked, MicLayer::System, {}},
       R"({"changed":0,"layer":"calls.health.layer.system","outcome":"calls.health.blocked"})"},
      {{Outcome::Blocked, MicLayer::Gain, {}},
       R"({"changed":0,"layer":"calls.health.layer.gain","outcome":"calls.health.blocked"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::to_text(write_unmute_result_json(c.result)), c.json);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
