// Answers that take long to write: a clock never cuts one that moves, a
// peer that takes nothing for a while loses it, a paired answer gives its
// place at the cap to a newcomer only then, and whatever is cut ends with a
// reset, so that no client takes part of an answer for the whole.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include "server_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace tavrin::proxy {
namespace {
namespace TAVRIN_UNITY_ID {

using testing::Pace;
using testing::PacedAnswer;
using End = PacedAnswer::End;
using namespace std::chrono_literals;

constexpr std::size_t kAnswer = 4'000'000;
// A reader that stops does so after this much, with a receive buffer this
// small: one the kernel sizes itself can grow to hold all the rest, and a
// write the kernel took whole is done, with nothing left to cut.
constexpr std::size_t kStopAfter = 1'000'000;
constexpr int kStoppedReadersBuffer = 64 * 1024;

// "/huge": more than the kernel can hold for a reader that stopped, the
// proxy's send buffer at its largest (tcp_wmem's last figure) and the
// reader's receive buffer (the kernel doubles what is set) together.
std::size_t huge_answer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0;
  std::size_t first = 0;
  std::size_t most = 4 << 20;
  in >> least >> first >> most;
  return kStopAfter + most + 2 * kStoppedReadersBuffer + 1'000'000;
}

std::string paired(std::uint16_t port, std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer own-proxy-token\r\n\r\n";
}

// "/big" answers kAnswer bytes, "/huge" huge_answer(), every other path null.
struct LongAnswers : testing::ServerFixture {
  void SetUp() override {}
  void start_with(ServerLimits limits) {
    const json::Value big(std::string(kAnswer - 2, 'x'));
    const json::Value huge(std::string(huge_answer() - 2, 'x'));
    service->set_ws_answer([big, huge](const testing::ForwardCall& call) {
      if (call.path == "/big") return testing::ws_answer(200, big);
      if (call.path == "/huge") return testing::ws_answer(200, huge);
      return testing::ws_answer(200, json::Value());
    });
    start(service, limits);
  }
};

// A write whose peer takes nothing for 2 s is cut; one that is read
// steadily for several times as long comes whole, whether its reader takes
// little and often or more and less often. (What a peer takes shows only
// as its window opens again: on a busy machine, half a second and more
// apart however steadily it reads.)
TEST_F(LongAnswers, OnlyAPeerThatTakesNothingLosesItsAnswer) {
  start_with(ServerLimits{256, 1s, 5min, 50ms, 5min, 2s});
  struct Case {
    std::string name;
    Pace pace;
    End end;
  };
  const std::vector<Case> cases = {
      {"32 KiB every 16 ms", {32 * 1024, 16ms, {}, 0ms, 64 * 1024}, End::Whole},
      {"256 KiB every 128 ms", {256 * 1024, 128ms, {}, 0ms, 0}, End::Whole},
      // Its socket takes new bytes only once it has sent a good part of
      // those it holds, seconds apart: each read's take counts.
      {"128 KiB every 200 ms", {128 * 1024, 200ms, {}, 0ms, 0}, End::Whole},
      {"stops for 5 s after 1 MB",
       {256 * 1024, 64ms, kStopAfter, 5s, kStoppedReadersBuffer},
       End::Reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool stops = c.pace.stop_after.has_value();
    const std::size_t size = stops ? huge_answer() : kAnswer;
    const PacedAnswer got =
        testing::paced_read(port(), paired(port(), stops ? "/huge" : "/big"), c.pace);
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.length, size);
    EXPECT_EQ(got.end, c.end) << testing::end_name(got.end) << " after " << got.received;
    if (c.end == End::Whole) {
      EXPECT_EQ(got.received, size);
      EXPECT_GT(got.took, 1500ms);
    } else {
      EXPECT_LT(got.received, size);
    }
  }
}

// One place, and a paired answer being read in it: a newcomer takes the
// place only once the answer's peer has taken nothing for a while, and then
// the answer is reset; never while it is read steadily.
TEST_F(LongAnswers, AtTheCapAPairedAnswerGivesWayLast) {
  // A paired write gives way once it has not moved for 2 s: what a peer
  // reading steadily takes shows only as its window opens again, on a busy
  // machine more than half a second apart.
  start_with(ServerLimits{1, 1s, 5min, 50ms, 2s, 5min});
  struct Case {
    std::string name;
    Pace pace;
    End end;
  };
  const std::vector<Case> cases = {
      {"a paired answer read at 2 MB/s", {128 * 1024, 64ms, {}, 0ms, 0}, End::Whole},
      {"a paired answer whose peer stops after 1 MB",
       {128 * 1024, 64ms, kStopAfter, 5s, kStoppedReadersBuffer},
       End::Reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PacedAnswer> got;
    const std::string target = c.pace.stop_after ? "/huge" : "/big";
    std::thread download(
        [&] { got = testing::paced_read(port(), paired(port(), target), c.pace); });
    // Once the download's answer is under way, a newcomer asks.
    EXPECT_TRUE(test::eventually([&] {
      for (const testing::ForwardCall& call : service->calls())
        if (call.path == target) return true;
      return false;
    }));
    testing::RawConnection newcomer(port());
    newcomer.send(paired(port(), "/verify-cert"));
    std::optional<testing::TestResponse> res = newcomer.read(std::chrono::seconds(20));
    download.join();
    service->clear();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->end, c.end) << testing::end_name(got->end) << " after " << got->received;
    if (c.end == End::Whole) EXPECT_EQ(got->received, kAnswer);
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::proxy
