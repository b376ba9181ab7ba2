#include "app/calls/call_media.hpp"
#include "tests/app/calls/support/call_entries.hpp"

#include <gtest/gtest.h>

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

TEST(CallMedia, StartsEmpty) {
  CallMedia media;
  EXPECT_TRUE(media.latest_call_path_probe().is_null());
  EXPECT_FALSE(media.last_path_probe()->running);
  EXPECT_FALSE(media.has_call("c1"));
  media.end_call_leg("c1", std::nullopt);  // nothing to end is not an error
  EXPECT_FALSE(media.has_call("c1"));
}

TEST(CallMedia, EndingLegsKeepsTheVideoWithARemainingLeg) {
  struct Case {
    const char* name;
    std::optional<std::string> end;
    bool call_remains;
    std::optional<std::string> video_peer;
  };
  const Case cases[] = {
      {"the video leg ends", "alice", true, "bob"},
      {"another leg ends", "bob", true, "alice"},
      {"an unknown peer", "carol", true, "alice"},
      {"the whole call", std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallMedia media;
    add_test_leg(media, "c1", "alice", CallLeg{});
    add_test_leg(media, "c1", "bob", CallLeg{});
    media.end_call_leg("c1", c.end);
    EXPECT_EQ(media.has_call("c1"), c.call_remains);
    EXPECT_EQ(media.video_peer("c1"), c.video_peer);
  }
}

TEST(CallMedia, TheLastLegTakesTheCallWithIt) {
  CallMedia media;
  add_test_leg(media, "c1", "alice", CallLeg{});
  add_test_leg(media, "c2", "alice", CallLeg{});
  media.end_call_leg("c1", "alice");
  EXPECT_FALSE(media.has_call("c1"));
  EXPECT_TRUE(media.has_call("c2"));  // other calls are untouched
}

TEST(CallMedia, TheProbeResultIsWhatTheHolderKeeps) {
  CallMedia media;
  {
    std::lock_guard lock(media.last_path_probe()->mu);
    media.last_path_probe()->result = json::Value::object({{"best", "relay"}});
  }
  EXPECT_EQ(media.latest_call_path_probe(), json::Value::object({{"best", "relay"}}));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
