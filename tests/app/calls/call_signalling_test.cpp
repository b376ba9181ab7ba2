#include "app/calls/call_signalling.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/log/log.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

using call::CallDescription;
using call::rtc::IceCandidate;

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

TEST(CallDescriptionJson, WritesSortedKeysAndTheSignedIndex) {
  struct Case {
    const char* name;
    const char* kind;
    CallDescription description;
    const char* peer;
    const char* expected;
  };
  const Case cases[] = {
      {"no peer, no candidates",
       "offer",
       {"v=0\r\n", {}},
       "",
       R"({"candidates":[],"kind":"offer","sdp":"v=0\r\n"})"},
      {"a peer goes last",
       "answer",
       {"", {{"0", "candidate:1", 0}, {"v", "candidate:2", -1}}},
       "p1",
       R"({"candidates":[{"candidate":"candidate:1","index":0,"mid":"0"},)"
       R"({"candidate":"candidate:2","index":-1,"mid":"v"}],"kind":"answer","sdp":"","to":"p1"})"},
      {"a restart request",
       "restart",
       {},
       "a/b",
       R"({"candidates":[],"kind":"restart","sdp":"","to":"a/b"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value written = write_call_description_json(c.kind, c.description, c.peer);
    EXPECT_EQ(json::write_text(written), c.expected);
    // What is written reads back as it was.
    EXPECT_EQ(read_call_description(written), c.description);
  }
}

TEST(CallDescriptionJson, ReadsLeniently) {
  struct Case {
    const char* json;
    CallDescription expected;
  };
  const Case cases[] = {
      {R"({"sdp":5})", {}},
      {R"({"candidates":[{}]})", {"", {{"", "", 0}}}},
      {R"(7)", {}},
      {R"({"sdp":"s","candidates":{"mid":"0"}})", {"s", {}}},
      {R"({"candidates":[{"mid":"a","index":-1,"candidate":"c"},{"index":1.5,"mid":3}]})",
       {"", {{"a", "c", -1}, {"", "", 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_call_description(parse(c.json)), c.expected);
  }
}

TEST(CandidateLog, AddressesAreMasked) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"candidate:1 1 udp 2122260223 127.0.0.20 54321 typ host generation 0",
       "candidate:1 1 udp 2122260223 0.0.0.0 54321 typ host generation 0"},
      {"candidate:2 1 udp 1686052607 127.0.0.7 40000 typ srflx raddr 127.0.0.20 rport 54321",
       "candidate:2 1 udp 1686052607 0.0.0.0 40000 typ srflx raddr 0.0.0.0 rport 0"},
      {"candidate:3 1 tcp 1518280447 ::1 9 typ host tcptype active",
       "candidate:3 1 tcp 1518280447 :: 9 typ host tcptype active"},
      // mDNS names stand for the address already.
      {"candidate:4 1 udp 2122260223 0d3a7b1c-1111.local 5000 typ host",
       "candidate:4 1 udp 2122260223 0d3a7b1c-1111.local 5000 typ host"},
      {"candidate:5 1", "candidate:5 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_candidate_for_log(c.in), c.out);
}

TEST(CandidateLog, OneMaskedEventPerSdpLineAndListedCandidate) {
  log::TestSink sink(log::Level::Debug);
  const CallDescription description{
      "v=0\r\na=candidate:1 1 UDP 2122 127.0.0.9 5000 typ host\r\n"
      "a=end-of-candidates\r\nm=audio\na=candidate:2 1 udp 9 127.0.0.9 5001 typ host",
      {{"0", "candidate:3 1 udp 9 127.0.0.2 7 typ srflx raddr 127.0.0.9 rport 5000", 0}}};
  log_description_candidates("c1", "p1", "offer out", description);
  std::vector<log::RecordedEvent> events = sink.events_for("tavrin_lib::calls::engine");
  ASSERT_EQ(events.size(), 3u);
  const char* expected[] = {
      "candidate:1 1 UDP 2122 0.0.0.0 5000 typ host",
      "candidate:2 1 udp 9 0.0.0.0 5001 typ host",
      "candidate:3 1 udp 9 0.0.0.0 7 typ srflx raddr 0.0.0.0 rport 0",
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].level, log::Level::Debug);
    EXPECT_EQ(events[i].message, "call media: candidate");
    EXPECT_EQ(*events[i].field("call"), "c1");
    EXPECT_EQ(*events[i].field("peer"), "p1");
    EXPECT_EQ(*events[i].field("kind"), "offer out");
    EXPECT_EQ(*events[i].field("candidate"), expected[i]);
  }
  // Above DEBUG nothing is logged.
  log::TestSink info(log::Level::Info);
  log_description_candidates("c1", "p1", "in", description);
  EXPECT_TRUE(info.events().empty());
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
