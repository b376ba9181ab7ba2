// One connection's transport against a peer whose ICE answers but whose DTLS
// never speaks: how long its handshake waits before it gives up.
#include "call/rtc/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A transport that knows its peer and speaks first, and a peer that gathers
// but is never told of it: it answers the checks, so the path stays alive,
// while its DTLS, never started, keeps the flights it gets unanswered.
class Unheard {
 public:
  explicit Unheard(TransportTimings timings) : loop_(*EventLoop::start()) {
    auto ours = DtlsIdentity::generate();
    auto theirs = DtlsIdentity::generate();
    if (!ours || !theirs) return;
    fingerprint_ = (*theirs)->fingerprint();
    Transport::Events heard;
    heard.candidate = [this](const Candidate& c) { peer_candidates_.push_back(c); };
    heard.gathering = [this](IceGatheringState s) {
      peer_gathered_ = s == IceGatheringState::Complete;
    };
    Transport::Events speaking;
    speaking.dtls_state = [this](DtlsState s) {
      if (s == DtlsState::Connecting) started_ = Clock::now();
      if (s == DtlsState::Failed) failed_ = Clock::now();
    };
    loop_->invoke([&] {
      peer_ = Transport::create(*loop_, {}, nullptr, timings, *theirs, false, std::move(heard));
      transport_ =
          Transport::create(*loop_, {}, nullptr, timings, *ours, true, std::move(speaking));
      peer_->gather("peer", "password-of-the-peer-0123");
      transport_->gather("ours", "password-of-ours-01234567");
    });
  }
  ~Unheard() {
    loop_->invoke([&] {
      if (transport_) transport_->close();
      if (peer_) peer_->close();
      transport_.reset();
      peer_.reset();
    });
    loop_->stop();
  }
  bool ready() const { return fingerprint_.has_value(); }

  // Tells our transport of the peer once it has gathered, then waits (at
  // most `limit`, only so that a fault ends) for its handshake to fail; how
  // long after it began.
  std::optional<Clock::duration> handshake_given_up(std::chrono::milliseconds limit) {
    if (!wait_until([&] { return peer_gathered_; }, 5s)) return std::nullopt;
    loop_->invoke([&] {
      transport_->set_remote("peer", "password-of-the-peer-0123", {*fingerprint_},
                             DtlsRole::Client);
      for (const auto& c : peer_candidates_) transport_->add_remote_candidate(c);
    });
    if (!wait_until([&] { return failed_.has_value(); }, limit) || !started_) return std::nullopt;
    return *failed_ - *started_;
  }
  IceConnectionState ice_state() {
    return loop_->invoke([&] { return transport_->ice_state(); });
  }

 private:
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!loop_->invoke(done)) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::shared_ptr<EventLoop> loop_;
  std::optional<sdp::Fingerprint> fingerprint_;
  // Loop thread only.
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Transport> peer_;
  std::vector<Candidate> peer_candidates_;
  bool peer_gathered_ = false;
  std::optional<Clock::time_point> started_;
  std::optional<Clock::time_point> failed_;
};

// Resends at once, so that the wait is the consent limit's alone; both
// limits are well short of a call's 30 s, which a schedule made without the
// transport's own timings would wait. Consent checks come often enough that
// the path never looks lost meanwhile.
TEST(TransportDtls, AnUnansweredHandshakeIsGivenUpAtTheTransportsOwnConsentLimit) {
  for (const auto failed_after : {400ms, 1500ms}) {
    SCOPED_TRACE(std::to_string(failed_after.count()) + " ms");
    TransportTimings timings;
    timings.dtls_rto = 1ms;
    timings.dtls_max_rto = 1ms;
    timings.consent_interval = 50ms;
    timings.disconnected_after = 200ms;
    timings.failed_after = failed_after;
    Unheard ends(timings);
    ASSERT_TRUE(ends.ready());
    const auto given_up = ends.handshake_given_up(failed_after + 5s);
    ASSERT_TRUE(given_up.has_value()) << "the handshake was not given up within 5 s of the limit";
    // Less the resends' own milliseconds, and OpenSSL's rounding: it calls
    // a wait with less than 15 ms left over.
    EXPECT_GT(*given_up, failed_after - 30ms);
    // DTLS gave up on a path ICE still calls alive, not with it.
    EXPECT_EQ(ends.ice_state(), IceConnectionState::Connected);
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc
