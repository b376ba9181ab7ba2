// Transport-wide congestion control: the receiver records when each
// transport-sequenced packet arrived and reports it back; the sender turns
// those reports into an estimate of the bit rate the path carries, from the
// trend of queueing delay (growing delay means a full queue) and from loss.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "call/rtc/rtp.hpp"

namespace tavrin::call::rtc {

// Receive side: arrival times of transport sequence numbers since the last
// report.
class FeedbackRecorder {
 public:
  void on_packet(std::uint16_t transport_sequence, std::int64_t arrival_us);
  // Reports for everything recorded since the last call; empty when nothing
  // arrived.
  std::vector<rtcp::TransportFeedback> take_feedback(std::uint32_t sender_ssrc,
                                                     std::uint32_t media_ssrc);

 private:
  rtp::SequenceUnwrapper unwrapper_;
  std::map<std::int64_t, std::int64_t> arrivals_;  // sequence -> arrival
  std::optional<std::int64_t> next_to_report_;
  std::uint8_t feedback_count_ = 0;
};

struct BitrateBounds {
  int min_bps = 30'000;
  int start_bps = 300'000;
  int max_bps = 10'000'000;
};

// Send side: the estimate and what it is based on.
class SendSideEstimator {
 public:
  explicit SendSideEstimator(BitrateBounds bounds = {});
  void set_bounds(BitrateBounds bounds);

  void on_packet_sent(std::uint16_t transport_sequence, std::size_t bytes, std::int64_t send_us);
  void on_feedback(const rtcp::TransportFeedback& feedback, std::int64_t now_us);
  void on_rtt(double rtt_ms) { rtt_ms_ = rtt_ms; }

  int target_bps() const { return target_; }
  std::optional<int> acknowledged_bps() const { return acknowledged_; }
  double loss_fraction() const { return loss_; }
  // "bandwidth" while the estimate holds the senders back.
  bool limited() const { return limited_; }

 private:
  struct Sent {
    std::size_t bytes = 0;
    std::int64_t send_us = 0;
  };
  struct Group {
    std::int64_t first_send_us = 0;
    std::int64_t last_send_us = 0;
    std::int64_t last_arrival_us = 0;
    std::size_t bytes = 0;
  };
  enum class Usage { Normal, Over, Under };

  void on_group(const Group& g);
  void update_delay_estimate(std::int64_t now_us);
  void update_target(std::int64_t now_us);

  BitrateBounds bounds_;
  rtp::SequenceUnwrapper send_unwrapper_;
  rtp::SequenceUnwrapper feedback_unwrapper_;
  std::map<std::int64_t, Sent> history_;
  std::optional<std::uint32_t> last_reference_;  // 24-bit reference time, for unwrapping
  std::int64_t reference_base_us_ = 0;

  // Delay trend over packet groups.
  std::optional<Group> current_group_;
  std::optional<Group> previous_group_;
  std::deque<std::pair<double, double>> trend_samples_;  // (arrival ms, smoothed delay ms)
  double accumulated_delay_ = 0;
  double smoothed_delay_ = 0;
  std::optional<double> first_arrival_ms_;
  int num_deltas_ = 0;
  double threshold_ = 12.5;
  std::optional<std::int64_t> last_threshold_update_us_;
  double previous_trend_ = 0;
  double time_over_using_ = -1;
  int overuse_counter_ = 0;
  Usage usage_ = Usage::Normal;
  std::optional<double> last_group_delta_ms_;

  // Rates.
  std::deque<std::pair<std::int64_t, std::size_t>> acked_;  // (arrival us, bytes)
  std::optional<int> acknowledged_;
  int delay_based_ = 0;
  int loss_based_ = 0;
  int target_ = 0;
  std::optional<std::int64_t> last_update_us_;
  std::optional<int> last_decrease_bps_;
  double loss_ = 0;
  struct LossSample {
    std::int64_t at_us = 0;
    int received = 0;
    int lost = 0;
  };
  std::deque<LossSample> losses_;
  std::optional<std::int64_t> last_loss_decrease_us_;
  double rtt_ms_ = 100;
  bool limited_ = false;
};

}  // namespace tavrin::call::rtc
