// DTLS on its own: when a flight nobody answers is sent again, and when the
// handshake gives it up.
#include "call/rtc/dtls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;

// A client that nobody answers. Each send is asked, as it leaves, how long
// its flight will wait for an answer: the schedule itself, not how fast the
// loop kept it.
class Unanswered {
 public:
  explicit Unanswered(DtlsRetransmission schedule)
      : loop_(*EventLoop::start()), identity_(DtlsIdentity::generate()) {
    if (!identity_) return;
    client_ = std::make_shared<DtlsTransport>(
        *loop_, *identity_,
        DtlsTransport::Events{.send =
                                  [this](std::span<const std::uint8_t>) {
                                    waits_.push_back(client_->retransmission_wait().value_or(0us));
                                  },
                              .state = [this](DtlsState s) { state_ = s; },
                              .keys = {}},
        schedule);
  }
  bool ready() const { return identity_.has_value(); }
  // Starts the client and waits until `done` holds on the loop thread (at
  // most 5 s, only so that a fault ends); the waits of its sends.
  std::vector<std::chrono::microseconds> run_until(
      const std::function<bool(std::size_t sends, DtlsState)>& done) {
    loop_->invoke([&] { client_->start(DtlsRole::Client); });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!loop_->invoke([&] { return done(waits_.size(), state_); }) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    auto got = loop_->invoke([&] {
      client_->close();
      return waits_;
    });
    loop_->stop();
    return got;
  }

 private:
  std::shared_ptr<EventLoop> loop_;
  std::expected<std::shared_ptr<DtlsIdentity>, std::string> identity_;
  std::shared_ptr<DtlsTransport> client_;
  std::vector<std::chrono::microseconds> waits_;  // loop thread only
  DtlsState state_ = DtlsState::New;              // loop thread only
};

TEST(DtlsRetransmission, AnUnansweredFlightIsSentAgainAtDoublingGapsUpToTheLongest) {
  Unanswered client(DtlsRetransmission{50ms, 200ms});
  ASSERT_TRUE(client.ready());
  const std::vector<std::chrono::microseconds> expected = {50ms, 100ms, 200ms, 200ms, 200ms};
  const auto got =
      client.run_until([&](std::size_t sends, DtlsState) { return sends >= expected.size(); });
  EXPECT_GE(got.size(), expected.size());
  for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
    SCOPED_TRACE("send " + std::to_string(i + 1));
    // What is left of the gap a moment after it began.
    EXPECT_LE(got[i].count(), std::chrono::microseconds(expected[i]).count());
    EXPECT_GT(got[i].count(), std::chrono::microseconds(expected[i] / 2).count());
  }
}

// The waits after each send of a flight, and their sum: how long a flight
// nobody answers is waited for before the handshake gives up.
TEST(DtlsRetransmission, AnUnansweredFlightIsGivenUpNoSoonerThanIceGivesUpItsPath) {
  using Waits = std::vector<std::chrono::milliseconds>;
  const TransportTimings call;
  struct Case {
    const char* name;
    DtlsRetransmission schedule;
    Waits waits;  // after the first send and each of the kDtlsResends
  } cases[] = {
      // The resends keep their times; the wait after the last one lasts
      // until ICE's consent limit.
      {"a call's",
       dtls_retransmission(call),
       {100ms, 200ms, 400ms, 800ms, 1600ms, 3s, 3s, 3s, 3s, 3s, 3s, 3s, 5900ms}},
      // A schedule that waits longer on its own is left as it is.
      {"OpenSSL's own",
       {1s, 60s, 30s},
       {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s, 60s, 60s, 60s}},
      {"without a floor",
       {50ms, 200ms, 0ms},
       {50ms, 100ms, 200ms, 200ms, 200ms, 200ms, 200ms, 200ms, 200ms, 200ms, 200ms, 200ms, 200ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.waits.size(), static_cast<std::size_t>(kDtlsResends + 1));
    std::chrono::microseconds total(0);
    for (int n = 0; n <= kDtlsResends; ++n) {
      SCOPED_TRACE("after send " + std::to_string(n + 1));
      EXPECT_EQ(dtls_wait(c.schedule, n), c.waits[static_cast<std::size_t>(n)]);
      total += c.waits[static_cast<std::size_t>(n)];
    }
    EXPECT_EQ(dtls_give_up_time(c.schedule), total);
  }
}

// A transport's schedule is made of its own timings: the handshake waits
// until the transport's consent limit, or until its resends had their time
// when that is later.
TEST(DtlsRetransmission, ATransportsScheduleIsGivenUpAtItsOwnConsentLimit) {
  struct Case {
    const char* name;
    TransportTimings timings;
    std::chrono::microseconds give_up;
  } cases[] = {
      {"a call's", {}, 30s},
      {"a longer consent limit", {.failed_after = 60s}, 60s},
      {"a consent limit within the resends", {.failed_after = 10s}, 27100ms},
      {"shrunk", {.dtls_rto = 1ms, .dtls_max_rto = 1ms, .failed_after = 300ms}, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dtls_give_up_time(dtls_retransmission(c.timings)), c.give_up);
  }
}

// The transport keeps that schedule to the end: each resend counted, the
// long last wait after the last one, and then the handshake fails.
TEST(DtlsRetransmission, AFlightIsSentAgainAsOftenAsOpenSslCountsAndThenTheHandshakeFails) {
  // Resends at once (OpenSSL takes a wait under 15 ms as over); the last
  // wait is long enough to stand out from them.
  const DtlsRetransmission schedule{1ms, 1ms, 200ms};
  Unanswered client(schedule);
  ASSERT_TRUE(client.ready());
  const auto got =
      client.run_until([](std::size_t, DtlsState state) { return state == DtlsState::Failed; });
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kDtlsResends + 1));
  for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_LE(got[i], 1ms) << "send " << i + 1;
  const auto last = dtls_wait(schedule, kDtlsResends);
  EXPECT_EQ(last, 188ms);
  EXPECT_LE(got.back(), last);
  EXPECT_GT(got.back(), last / 2);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc
