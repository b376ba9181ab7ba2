// DTLS on its own: when a flight nobody answers is sent again.
#include "call/rtc/dtls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

// Each send is asked, as it leaves, how long its flight will wait for an
// answer: the schedule itself, not how fast the loop kept it.
TEST(DtlsRetransmission, AnUnansweredFlightIsSentAgainAtDoublingGapsUpToTheLongest) {
  auto loop = *EventLoop::start();
  auto identity = DtlsIdentity::generate();
  ASSERT_TRUE(identity.has_value()) << identity.error();
  std::vector<std::chrono::microseconds> waits;  // loop thread only
  DtlsTransport* sending = nullptr;
  auto client = std::make_shared<DtlsTransport>(
      *loop, *identity,
      DtlsTransport::Events{.send =
                                [&](std::span<const std::uint8_t>) {
                                  waits.push_back(sending->retransmission_wait().value_or(0us));
                                },
                            .state = {},
                            .keys = {}},
      DtlsRetransmission{50ms, 200ms});
  sending = client.get();
  loop->invoke([&] { client->start(DtlsRole::Client); });
  const std::vector<std::chrono::microseconds> expected = {50ms, 100ms, 200ms, 200ms, 200ms};
  const auto until = std::chrono::steady_clock::now() + 5s;  // only so that a fault ends
  while (loop->invoke([&] { return waits.size(); }) < expected.size() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  const auto got = loop->invoke([&] {
    client->close();
    return waits;
  });
  loop->stop();
  EXPECT_GE(got.size(), expected.size());
  for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
    SCOPED_TRACE("send " + std::to_string(i + 1));
    // What is left of the gap a moment after it began.
    EXPECT_LE(got[i].count(), std::chrono::microseconds(expected[i]).count());
    EXPECT_GT(got[i].count(), std::chrono::microseconds(expected[i] / 2).count());
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc
