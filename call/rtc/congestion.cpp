#include "call/rtc/congestion.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin::call::rtc {
namespace {

constexpr std::size_t kMaxRecorded = 8192;
constexpr std::int64_t kMaxStatusesPerReport = 1000;
constexpr std::size_t kMaxHistory = 8192;
constexpr std::int64_t kHistoryUs = 3'000'000;
constexpr std::int64_t kGroupUs = 5'000;  // packets sent this close form one group
constexpr std::size_t kTrendWindow = 20;
constexpr double kTrendGain = 4.0;
constexpr double kOveruseTimeMs = 10.0;
constexpr std::int64_t kRateWindowUs = 1'000'000;

}  // namespace

// ---------------------------------------------------------------------------
// FeedbackRecorder

void FeedbackRecorder::on_packet(std::uint16_t transport_sequence, std::int64_t arrival_us) {
  const std::int64_t u = unwrapper_.unwrap(transport_sequence);
  if (next_to_report_ && u < *next_to_report_) return;  // reported as lost already
  arrivals_.emplace(u, arrival_us);
  while (arrivals_.size() > kMaxRecorded) arrivals_.erase(arrivals_.begin());
}

std::vector<rtcp::TransportFeedback> FeedbackRecorder::take_feedback(std::uint32_t sender_ssrc,
                                                                     std::uint32_t media_ssrc) {
  std::vector<rtcp::TransportFeedback> out;
  if (arrivals_.empty()) return out;
  const std::int64_t end = arrivals_.rbegin()->first;
  std::int64_t begin = next_to_report_.value_or(arrivals_.begin()->first);
  begin = std::max(begin, end - kMaxStatusesPerReport + 1);
  if (begin > end) return out;
  rtcp::TransportFeedback f;
  f.sender_ssrc = sender_ssrc;
  f.media_ssrc = media_ssrc;
  f.base_sequence = static_cast<std::uint16_t>(begin & 0xFFFF);
  f.feedback_count = feedback_count_++;
  std::optional<std::int64_t> first_arrival;
  for (std::int64_t s = begin; s <= end; ++s) {
    rtcp::TransportFeedback::Status status;
    status.sequence = static_cast<std::uint16_t>(s & 0xFFFF);
    auto found = arrivals_.find(s);
    if (found != arrivals_.end()) {
      status.arrival_us = found->second;
      if (!first_arrival || found->second < *first_arrival) first_arrival = found->second;
    }
    f.packets.push_back(status);
  }
  // The reference is a multiple of 64 ms at or before the first arrival,
  // wrapped to its 24 bits on the wire.
  const std::int64_t reference = (*first_arrival / 64000) * 64000;
  f.reference_time_us = reference;
  out.push_back(std::move(f));
  next_to_report_ = end + 1;
  arrivals_.erase(arrivals_.begin(), arrivals_.upper_bound(end));
  return out;
}

// ---------------------------------------------------------------------------
// SendSideEstimator

SendSideEstimator::SendSideEstimator(BitrateBounds bounds) {
  set_bounds(bounds);
  delay_based_ = loss_based_ = target_ =
      std::clamp(bounds_.start_bps, bounds_.min_bps, bounds_.max_bps);
}

void SendSideEstimator::set_bounds(BitrateBounds bounds) {
  bounds.min_bps = std::max(bounds.min_bps, 10'000);
  bounds.max_bps = std::max(bounds.max_bps, bounds.min_bps);
  bounds_ = bounds;
  if (target_ != 0) {
    delay_based_ = std::clamp(delay_based_, bounds_.min_bps, bounds_.max_bps);
    loss_based_ = std::clamp(loss_based_, bounds_.min_bps, bounds_.max_bps);
    target_ = std::min(delay_based_, loss_based_);
  }
}

void SendSideEstimator::on_packet_sent(std::uint16_t transport_sequence, std::size_t bytes,
                                       std::int64_t send_us) {
  const std::int64_t u = send_unwrapper_.unwrap(transport_sequence);
  history_[u] = Sent{bytes, send_us};
  while (!history_.empty() && (history_.size() > kMaxHistory ||
                               history_.begin()->second.send_us < send_us - kHistoryUs)) {
    history_.erase(history_.begin());
  }
}

void SendSideEstimator::on_feedback(const rtcp::TransportFeedback& feedback, std::int64_t now_us) {
  const auto last_sent = send_unwrapper_.last();
  if (!last_sent || feedback.packets.empty()) return;
  // The 24-bit reference time, unwrapped onto one growing axis.
  const auto reference = static_cast<std::uint32_t>(feedback.reference_time_us / 64000) & 0xFFFFFF;
  if (!last_reference_) {
    reference_base_us_ = static_cast<std::int64_t>(reference) * 64000;
  } else {
    std::int32_t step = static_cast<std::int32_t>((reference - *last_reference_) & 0xFFFFFF);
    if (step >= 0x800000) step -= 0x1000000;
    reference_base_us_ += static_cast<std::int64_t>(step) * 64000;
  }
  last_reference_ = reference;
  const std::int64_t shift = reference_base_us_ - feedback.reference_time_us;

  int received = 0;
  int lost = 0;
  for (const auto& status : feedback.packets) {
    // The sent packet whose low bits match, closest before the newest sent.
    const std::int64_t u =
        *last_sent -
        static_cast<std::uint16_t>(static_cast<std::uint16_t>(*last_sent) - status.sequence);
    auto sent = history_.find(u);
    if (sent == history_.end()) continue;
    if (!status.arrival_us) {
      ++lost;
      continue;
    }
    ++received;
    const std::int64_t arrival = *status.arrival_us + shift;
    acked_.emplace_back(arrival, sent->second.bytes);
    const std::int64_t send_us = sent->second.send_us;
    if (current_group_ && send_us - current_group_->first_send_us <= kGroupUs) {
      current_group_->last_send_us = std::max(current_group_->last_send_us, send_us);
      current_group_->last_arrival_us = std::max(current_group_->last_arrival_us, arrival);
      current_group_->bytes += sent->second.bytes;
    } else {
      if (current_group_) on_group(*current_group_);
      current_group_ = Group{send_us, send_us, arrival, sent->second.bytes};
    }
  }
  // Loss over the last second of reports, not per report: a report covers
  // too few packets to say much alone.
  if (received + lost > 0) losses_.push_back({now_us, received, lost});
  while (!losses_.empty() && losses_.front().at_us < now_us - kRateWindowUs) losses_.pop_front();
  int window_received = 0;
  int window_lost = 0;
  for (const auto& l : losses_) {
    window_received += l.received;
    window_lost += l.lost;
  }
  if (window_received + window_lost >= 20) {
    loss_ = static_cast<double>(window_lost) / (window_received + window_lost);
  }
  while (!acked_.empty() && acked_.front().first < acked_.back().first - kRateWindowUs) {
    acked_.pop_front();
  }
  if (acked_.size() >= 2) {
    const std::int64_t span = acked_.back().first - acked_.front().first;
    if (span >= 300'000) {
      std::size_t bytes = 0;
      for (const auto& [t, b] : acked_) bytes += b;
      acknowledged_ =
          static_cast<int>(static_cast<double>(bytes) * 8e6 / static_cast<double>(span));
    }
  }
  update_target(now_us);
}

void SendSideEstimator::on_group(const Group& g) {
  if (!previous_group_) {
    previous_group_ = g;
    return;
  }
  const double send_delta = (g.last_send_us - previous_group_->last_send_us) / 1000.0;
  const double arrival_delta = (g.last_arrival_us - previous_group_->last_arrival_us) / 1000.0;
  previous_group_ = g;
  if (send_delta < 0 || arrival_delta < -100) return;  // reordered; not a trend
  const double delay = arrival_delta - send_delta;
  const double arrival_ms = g.last_arrival_us / 1000.0;
  if (!first_arrival_ms_) first_arrival_ms_ = arrival_ms;
  num_deltas_ = std::min(num_deltas_ + 1, 1000);
  accumulated_delay_ += delay;
  smoothed_delay_ = 0.9 * smoothed_delay_ + 0.1 * accumulated_delay_;
  trend_samples_.emplace_back(arrival_ms - *first_arrival_ms_, smoothed_delay_);
  if (trend_samples_.size() > kTrendWindow) trend_samples_.pop_front();
  if (trend_samples_.size() < kTrendWindow) return;
  // The slope of delay over time: how fast queues are filling.
  double mean_x = 0;
  double mean_y = 0;
  for (const auto& [x, y] : trend_samples_) {
    mean_x += x;
    mean_y += y;
  }
  mean_x /= static_cast<double>(trend_samples_.size());
  mean_y /= static_cast<double>(trend_samples_.size());
  double numerator = 0;
  double denominator = 0;
  for (const auto& [x, y] : trend_samples_) {
    numerator += (x - mean_x) * (y - mean_y);
    denominator += (x - mean_x) * (x - mean_x);
  }
  const double trend = denominator > 0 ? numerator / denominator : 0;
  const double modified = std::min(num_deltas_, 60) * trend * kTrendGain;
  if (modified > threshold_) {
    time_over_using_ = time_over_using_ < 0 ? send_delta / 2 : time_over_using_ + send_delta;
    ++overuse_counter_;
    if (time_over_using_ > kOveruseTimeMs && overuse_counter_ > 1 && trend >= previous_trend_) {
      time_over_using_ = 0;
      overuse_counter_ = 0;
      usage_ = Usage::Over;
    }
  } else if (modified < -threshold_) {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    usage_ = Usage::Under;
  } else {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    usage_ = Usage::Normal;
  }
  previous_trend_ = trend;
  // The threshold follows the trend's size, so that a noisy path does not
  // read as congestion and a quiet one notices soon.
  const double magnitude = std::abs(modified);
  if (magnitude <= threshold_ + 15) {
    const std::int64_t now = g.last_arrival_us;
    const double elapsed = last_threshold_update_us_
                               ? std::min(100.0, (now - *last_threshold_update_us_) / 1000.0)
                               : 0;
    const double k = magnitude < threshold_ ? 0.039 : 0.0087;
    threshold_ = std::clamp(threshold_ + k * (magnitude - threshold_) * elapsed, 6.0, 600.0);
    last_threshold_update_us_ = now;
  }
}

void SendSideEstimator::update_target(std::int64_t now_us) {
  const double dt = last_update_us_ ? std::min(1.0, (now_us - *last_update_us_) / 1e6) : 0;
  last_update_us_ = now_us;
  limited_ = false;
  switch (usage_) {
    case Usage::Over: {
      const int basis = acknowledged_.value_or(delay_based_);
      const int decreased = static_cast<int>(0.85 * basis);
      if (decreased < delay_based_) {
        delay_based_ = decreased;
        last_decrease_bps_ = decreased;
      }
      limited_ = true;
      // One decrease per detection: the queue needs time to drain.
      usage_ = Usage::Normal;
      accumulated_delay_ = smoothed_delay_ = 0;
      trend_samples_.clear();
      num_deltas_ = 0;
      break;
    }
    case Usage::Normal: {
      // No growth while the loss-based part holds the senders below this
      // one: a rate not sent shows nothing of the path. Once the loss clears
      // the target comes back to this figure at once, so it has to be one
      // the senders followed.
      if (loss_based_ < delay_based_) break;
      const int before = delay_based_;
      const bool near = last_decrease_bps_ && delay_based_ > 0.9 * *last_decrease_bps_ &&
                        delay_based_ < 1.5 * *last_decrease_bps_;
      if (near) {
        // Close to where the path gave out: about one packet per round trip.
        const double response_s = (rtt_ms_ + 100) / 1000.0;
        delay_based_ += static_cast<int>(1200 * 8 * dt / response_s);
      } else {
        delay_based_ = static_cast<int>(delay_based_ * std::pow(1.08, dt));
      }
      // Growth stops far above what actually got through; a sender that
      // does not use all it may is no reason to lower the estimate.
      if (acknowledged_) {
        const int ceiling = static_cast<int>(1.5 * *acknowledged_ + 10'000);
        if (delay_based_ > ceiling) delay_based_ = std::max(before, ceiling);
      }
      break;
    }
    case Usage::Under:
      break;  // queues drain; hold
  }
  if (loss_ > 0.10) {
    // At most once per round trip and a bit, so one burst counts once.
    const std::int64_t spacing = static_cast<std::int64_t>((300 + rtt_ms_) * 1000);
    if (!last_loss_decrease_us_ || now_us - *last_loss_decrease_us_ >= spacing) {
      loss_based_ = static_cast<int>(std::min<double>(loss_based_, target_) * (1 - 0.5 * loss_));
      last_loss_decrease_us_ = now_us;
    }
    limited_ = true;
  } else if (loss_ < 0.02) {
    loss_based_ =
        static_cast<int>(std::max<double>(loss_based_, delay_based_) * std::pow(1.08, dt));
  }
  delay_based_ = std::clamp(delay_based_, bounds_.min_bps, bounds_.max_bps);
  loss_based_ = std::clamp(loss_based_, bounds_.min_bps, bounds_.max_bps);
  target_ = std::min(delay_based_, loss_based_);
}

}  // namespace tavrin::call::rtc
