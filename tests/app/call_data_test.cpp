// Lenient call data readers: ICE candidates, ICE server URLs and the
// selection of connected legs.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/call_data.hpp"
#include "base/json/reader.hpp"

namespace {

using namespace tavrin;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(CallData, RemoteDescriptionCandidates) {
  struct Case {
    const char* description;
    std::string sdp;
    std::vector<IceCandidate> candidates;
  };
  const Case cases[] = {
      {R"({"sdp":"v=0"})", "v=0", {}},
      {R"({"sdp":5,"candidates":{"mid":"0"}})", "", {}},
      {R"({"candidates":[{"candidate":"c","mid":7}]})", "", {{"", 0, "c"}}},
      {R"({"sdp":"s","candidates":[{"mid":"a","index":1,"candidate":"x"},"plain",)"
       R"({"mid":"b","index":65535,"candidate":"y"}]})",
       "s",
       {{"a", 1, "x"}, {"", 0, ""}, {"b", 65535, "y"}}},
      // The index is a signed 32-bit number: -1 (no m-line, the mid decides)
      // and both ends of the range are kept as they are.
      {R"({"candidates":[{"index":-1,"candidate":"neg"},{"index":65536,"candidate":"big"},)"
       R"({"index":2147483647,"candidate":"top"},{"index":-2147483648,"candidate":"low"}]})",
       "",
       {{"", -1, "neg"}, {"", 65536, "big"}, {"", 2147483647, "top"}, {"", INT32_MIN, "low"}}},
      // Not an integer: index 0, as when it is missing.
      {R"({"candidates":[{"index":1.0,"candidate":"f"},{"index":"1","candidate":"t"}]})",
       "",
       {{"", 0, "f"}, {"", 0, "t"}}},
      // An integral index outside the signed 32-bit range names no m-line:
      // the candidate is dropped, never wrapped onto another line.
      {R"({"candidates":[{"index":2147483648,"candidate":"over"},)"
       R"({"index":-2147483649,"candidate":"under"},)"
       R"({"index":4294967296,"candidate":"wrap0"},{"index":18446744073709551615},)"
       R"({"index":2,"candidate":"kept"}]})",
       "",
       {{"", 2, "kept"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    RemoteDescription d = read_remote_description(parse(c.description));
    EXPECT_EQ(d.sdp, c.sdp);
    EXPECT_EQ(d.candidates, c.candidates);
  }
}

TEST(CallData, IceServerUrls) {
  struct Case {
    const char* entry;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {R"({"urls":["a",5,"b",null,["c"]]})", {"a", "b"}},
      // A single text is no URL list.
      {R"({"urls":"turn:one"})", {}},
      {R"({"urls":[]})", {}},
      {R"({"urls":5})", {}},
      {R"({"url":"a"})", {}},
      {R"(["a"])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(ice_server_urls_from_value(parse(c.entry)), c.urls);
  }
}

TEST(CallData, CandidatesConvertBothWaysWithTheirSignedIndex) {
  const IceCandidate page{"0", -1, "candidate:1 1 udp 1 127.0.0.1 9 typ host"};
  call::rtc::IceCandidate rtc = to_rtc_candidate(page);
  EXPECT_EQ(rtc.sdp_mid, "0");
  EXPECT_EQ(rtc.sdp_mline_index, -1);
  EXPECT_EQ(rtc.candidate, page.candidate);
  EXPECT_EQ(from_rtc_candidate(rtc), page);
}

TEST(CallData, IceServersWithoutUrlsAreSkipped) {
  auto servers =
      read_ice_servers(parse(R"([{"urls":"stun:s"},{"urls":[5]},"x",)"
                             R"({"urls":["turn:a","turn:b"],"username":"u","credential":7},)"
                             R"({"urls":[1,"stun:t"],"username":"","credential":"c"}])"));
  EXPECT_EQ(servers,
            (std::vector<IceServer>{{{"turn:a", "turn:b"}, "u", {}}, {{"stun:t"}, "", "c"}}));
  EXPECT_TRUE(read_ice_servers(parse(R"({"urls":"a"})")).empty());
}

// A leg as the call state holds it: its state under a lock of its own.
struct FakeLeg {
  mutable std::mutex lock;
  std::string state;
  std::shared_ptr<int> handle = std::make_shared<int>(0);
};

TEST(CallData, OnlyExactlyConnectedLegsAreSelected) {
  std::map<std::string, std::unique_ptr<FakeLeg>> legs;
  for (auto [id, state] : {std::pair{"a", "connected"},
                           {"b", "connecting"},
                           {"c", "connected"},
                           {"d", "Connected"},
                           {"e", "connected "},
                           {"f", ""}}) {
    legs[id] = std::make_unique<FakeLeg>();
    legs[id]->state = state;
  }
  auto state_of = [](const std::unique_ptr<FakeLeg>& leg) {
    std::lock_guard guard(leg->lock);
    return leg->state;
  };
  auto take = [](const std::string& id, const std::unique_ptr<FakeLeg>& leg) {
    return std::pair{id, leg->handle};
  };
  auto selected = connected_legs_snapshot(legs, state_of, take);
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0].first, "a");
  EXPECT_EQ(selected[1].first, "c");
  // The handles are shared again, not moved out of the legs.
  EXPECT_EQ(selected[1].second, legs["c"]->handle);
  EXPECT_EQ(legs["c"]->handle.use_count(), 2);
}

}  // namespace
