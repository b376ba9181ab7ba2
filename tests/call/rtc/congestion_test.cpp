// The send-side estimate against simulated links: feedback from the
// receive side's recorder drives it, on a simulated clock.
#include "call/rtc/congestion.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

struct Link {
  double capacity_bps = 0;
  double loss = 0;
  std::int64_t propagation_us = 10'000;
  std::int64_t queue_limit_us = 300'000;
};

struct Outcome {  // over the last third of the run
  double average_bps = 0;
  int lowest_bps = 0;
  int highest_bps = 0;
};

// Sends at whatever the estimate says, through the link, for `seconds`.
Outcome run(const Link& link, BitrateBounds bounds, int seconds) {
  SendSideEstimator estimator(bounds);
  FeedbackRecorder recorder;
  std::mt19937 random(7);
  const std::size_t size = 1200;
  std::int64_t now = 0;
  std::int64_t link_free = 0;
  std::uint16_t sequence = 0;
  std::int64_t next_feedback = 50'000;
  std::deque<std::pair<std::int64_t, std::vector<rtcp::TransportFeedback>>> in_flight;
  const std::int64_t end = std::int64_t{seconds} * 1'000'000;
  double sum = 0;
  int samples = 0;
  int lowest = estimator.target_bps();
  int highest = 0;
  while (now < end) {
    estimator.on_packet_sent(sequence, size, now);
    const bool lost = std::uniform_real_distribution<double>(0, 1)(random) < link.loss;
    const std::int64_t start = std::max(now, link_free);
    if (!lost && start - now <= link.queue_limit_us) {
      link_free = start + static_cast<std::int64_t>(size * 8 * 1e6 / link.capacity_bps);
      recorder.on_packet(sequence, link_free + link.propagation_us);
    }
    ++sequence;
    now += static_cast<std::int64_t>(size * 8 * 1e6 / estimator.target_bps());
    while (now >= next_feedback) {
      in_flight.emplace_back(next_feedback + link.propagation_us, recorder.take_feedback(1, 0));
      next_feedback += 50'000;
    }
    while (!in_flight.empty() && in_flight.front().first <= now) {
      for (const auto& f : in_flight.front().second) {
        // Through the writer and reader, as on the wire.
        std::vector<std::uint8_t> bytes;
        rtcp::write(f, bytes);
        for (const auto& m : rtcp::parse(bytes)) {
          estimator.on_feedback(std::get<rtcp::TransportFeedback>(m), in_flight.front().first);
        }
      }
      in_flight.pop_front();
    }
    if (now > end * 2 / 3) {
      sum += estimator.target_bps();
      ++samples;
      lowest = std::min(lowest, estimator.target_bps());
      highest = std::max(highest, estimator.target_bps());
    }
  }
  return Outcome{samples > 0 ? sum / samples : 0, lowest, highest};
}

TEST(SendSideEstimate, SettlesBelowABottleneckItStartedAbove) {
  struct Case {
    const char* name;
    double capacity;
    int start;
    double loss = 0;
  };
  const Case cases[] = {
      {"start at twice the link", 500'000, 1'000'000},
      {"start at four times the link", 1'000'000, 4'000'000},
      // The loss holds the senders back at times, and lets them go again.
      {"start at twice a link that loses one in twenty", 500'000, 1'000'000, 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    link.capacity_bps = c.capacity;
    link.loss = c.loss;
    const auto outcome = run(link, BitrateBounds{30'000, c.start, 10'000'000}, 20);
    EXPECT_LT(outcome.average_bps, c.capacity * 1.02) << outcome.average_bps;
    EXPECT_GT(outcome.average_bps, c.capacity * 0.5) << outcome.average_bps;
    // A probe passes the link by a little before its queue shows; a rate
    // that was never sent is no step to take.
    EXPECT_LT(outcome.highest_bps, c.capacity * 1.2) << outcome.highest_bps;
  }
}

TEST(SendSideEstimate, GrowsOnAnIdlePathAndBacksOffUnderHeavyLoss) {
  Link open;
  open.capacity_bps = 50'000'000;
  const auto grown = run(open, BitrateBounds{30'000, 300'000, 10'000'000}, 10);
  EXPECT_GT(grown.average_bps, 400'000) << grown.average_bps;

  Link lossy = open;
  lossy.loss = 0.25;
  const auto backed = run(lossy, BitrateBounds{30'000, 2'000'000, 10'000'000}, 10);
  EXPECT_LT(backed.average_bps, 1'000'000) << backed.average_bps;
}

TEST(FeedbackRecorder, ReportsEachSequenceOnceAndLossesAsSuch) {
  FeedbackRecorder recorder;
  for (std::uint16_t s : {10, 11, 13}) recorder.on_packet(s, 1'000'000 + s * 1000);
  const auto first = recorder.take_feedback(1, 2);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].packets.size(), 4u);
  EXPECT_EQ(first[0].base_sequence, 10);
  EXPECT_FALSE(first[0].packets[2].arrival_us.has_value());
  EXPECT_TRUE(recorder.take_feedback(1, 2).empty());
  // 12 arrives late: already reported lost, not reported again.
  recorder.on_packet(12, 1'020'000);
  recorder.on_packet(14, 1'030'000);
  const auto second = recorder.take_feedback(1, 2);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].base_sequence, 14);
  EXPECT_EQ(second[0].packets.size(), 1u);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc
