#include "call/device_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

TEST(DeviceChoice, ExactNameFirstThenNormalised) {
  const std::vector<ListedAudioDevice> devices = {
      {"USB Mic", "a", 3}, {"usb mic", "b", 7}, {"Ünïcode Äudio", "c", 9}, {"ΟΔΟΣ", "d", 11}};
  struct Case {
    std::optional<std::string_view> name;
    std::optional<std::uint16_t> index;
  };
  const Case cases[] = {
      {"usb mic", 7},                    // byte-for-byte match wins
      {"  USB MIC\t", 3},                // first match after normalising
      {"\u00A0ünïcode äudio\u2003", 9},  // Unicode white space and letters
      {"οδος", 11},                      // final sigma lower-cases to ς on both sides
      {"headset", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_device_index_by_name(devices, c.name), c.index) << c.name.value_or("(none)");
  }
  EXPECT_EQ(find_device_index_by_name({}, "usb mic"), std::nullopt);
}

TEST(MicRecovery, PlansStepsInLayerOrder) {
  using Kind = MicRecoveryStep::Kind;
  const MicRecoveryStep gain{Kind::SetGain, 0.7};
  struct Case {
    MicLayerStates states;
    bool quiet;
    std::vector<MicRecoveryStep> plan;
  };
  const Case cases[] = {
      {{}, false, {}},
      {{std::nullopt, 2, 1, 1, 1},
       false,
       {{Kind::EnableTrack}, {Kind::SystemUnmute}, {Kind::CardSwitchOn}}},
      {{0.3, 1, 2, 2, 2}, true, {gain}},
      {{0.3, 1, 2, 2, 2}, false, {}},
      {{0.05, 1, 2, 2, 2}, false, {gain}},
      {{0.05, 1, 2, 2, 2}, true, {gain}},
      {{std::nullopt, 1, 2, 2, 2}, true, {}},
      {{std::nan(""), 1, 2, 2, 2}, true, {}},
      {{0.01, 4, 4, 4, 4}, true, {}},
      {{0.01, 1, 1, 2, 2}, false, {{Kind::EnableTrack}, gain}},
  };
  int i = 0;
  for (const Case& c : cases) EXPECT_EQ(plan_mic_recovery(c.states, c.quiet), c.plan) << i++;
}

TEST(CameraNodes, ReportsAppearanceThenDisappearance) {
  using S = std::set<std::string>;
  const DeviceChange in{0, 2}, out{1, 2};
  struct Case {
    S previous, current;
    std::vector<DeviceChange> changes;
  };
  const Case cases[] = {
      {{"video0"}, {"video0"}, {}},
      {{}, {"video0"}, {in}},
      {{"video0", "video1"}, {"video0"}, {out}},
      {{"video0"}, {"video1"}, {in, out}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(diff_camera_nodes(c.previous, c.current), c.changes);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
