#include "call/rtc/transport.hpp"

#include <algorithm>

namespace tavrin::call::rtc {

std::shared_ptr<Transport> Transport::create(EventLoop& loop, GatherPlan plan,
                                             std::shared_ptr<CertificateVerifier> verifier,
                                             TransportTimings timings,
                                             std::shared_ptr<DtlsIdentity> identity,
                                             bool controlling, Events events) {
  std::shared_ptr<Transport> t(
      new Transport(loop, std::move(plan), std::move(verifier), timings, std::move(events)));
  std::weak_ptr<Transport> weak = t;
  t->ice_ = std::make_shared<IceAgent>(loop, timings, controlling,
                                       IceAgent::Events{
                                           .state =
                                               [weak](IceConnectionState s) {
                                                 auto self = weak.lock();
                                                 if (self && self->events_.ice_state)
                                                   self->events_.ice_state(s);
                                               },
                                           .selected =
                                               [weak] {
                                                 if (auto self = weak.lock())
                                                   self->maybe_start_dtls();
                                               },
                                           .data =
                                               [weak](IcePort& port, const stun::Endpoint& from,
                                                      std::span<const std::uint8_t> bytes) {
                                                 if (auto self = weak.lock())
                                                   self->on_data(port, from, bytes);
                                               },
                                           .generation_selected =
                                               [weak](int generation) {
                                                 auto self = weak.lock();
                                                 if (!self) return;
                                                 // Older gatherings' ports are not needed any more.
                                                 std::erase_if(self->generations_,
                                                               [generation](Generation& g) {
                                                                 if (g.number >= generation)
                                                                   return false;
                                                                 g.gatherer->close();
                                                                 return true;
                                                               });
                                               },
                                       });
  t->dtls_ = std::make_shared<DtlsTransport>(
      loop, std::move(identity),
      DtlsTransport::Events{
          .send =
              [weak](std::span<const std::uint8_t> datagram) {
                if (auto self = weak.lock()) self->ice_->send(datagram);
              },
          .state =
              [weak](DtlsState s) {
                auto self = weak.lock();
                if (!self) return;
                // A failed or ended session carries no more media.
                if (s == DtlsState::Failed || s == DtlsState::Closed) self->srtp_.reset();
                if (self->events_.dtls_state) self->events_.dtls_state(s);
              },
          .keys =
              [weak](const SrtpKeys& keys) {
                auto self = weak.lock();
                if (!self) return;
                auto session = SrtpSession::create(keys);
                if (!session) return;
                self->srtp_ = std::move(*session);
                if (self->events_.secure) self->events_.secure();
              },
      },
      dtls_retransmission(timings));
  return t;
}

Transport::Transport(EventLoop& loop, GatherPlan plan,
                     std::shared_ptr<CertificateVerifier> verifier, TransportTimings timings,
                     Events events)
    : loop_(loop),
      plan_(std::move(plan)),
      verifier_(std::move(verifier)),
      timings_(timings),
      events_(std::move(events)) {}

Transport::~Transport() {
  close();
}

void Transport::gather(const std::string& ufrag, const std::string& password) {
  if (closed_) return;
  std::weak_ptr<Transport> weak = weak_from_this();
  const int number = ice_->begin_local_generation(ufrag, password);
  auto gatherer = std::make_shared<Gatherer>(
      loop_, plan_, verifier_, TurnTimings{timings_.permission_refresh, timings_.channel_refresh},
      Gatherer::Events{
          .candidate =
              [weak, number](const LocalCandidate& c) {
                auto self = weak.lock();
                if (!self || self->closed_) return;
                self->ice_->add_local_candidate(number, c);
                if (self->events_.candidate) self->events_.candidate(c.candidate);
              },
          .complete =
              [weak, number] {
                auto self = weak.lock();
                if (!self || self->closed_) return;
                self->ice_->local_gathering_complete(number);
                if (self->events_.gathering) self->events_.gathering(IceGatheringState::Complete);
              },
          .packet =
              [weak](IcePort& port, const stun::Endpoint& from,
                     std::span<const std::uint8_t> bytes) {
                auto self = weak.lock();
                if (self && !self->closed_) self->ice_->on_packet(port, from, bytes);
              },
      });
  generations_.push_back(Generation{number, gatherer});
  if (events_.gathering) events_.gathering(IceGatheringState::Gathering);
  gatherer->start();
}

void Transport::set_remote(const std::string& ufrag, const std::string& password,
                           std::vector<sdp::Fingerprint> fingerprints, DtlsRole role) {
  if (closed_) return;
  ice_->set_remote_credentials(ufrag, password);
  if (!dtls_role_) dtls_role_ = role;
  dtls_->set_remote_fingerprints(std::move(fingerprints));
  maybe_start_dtls();
}

bool Transport::add_remote_candidate(const Candidate& candidate) {
  if (closed_) return false;
  return ice_->add_remote_candidate(candidate);
}

void Transport::set_controlling(bool controlling) {
  if (!closed_) ice_->set_controlling(controlling);
}

void Transport::maybe_start_dtls() {
  if (closed_ || !dtls_role_ || !ice_->has_selected() || dtls_->started()) return;
  dtls_->start(*dtls_role_);
}

void Transport::on_data(IcePort& /*port*/, const stun::Endpoint& /*from*/,
                        std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::uint8_t first = bytes[0];
  if (first >= 20 && first <= 63) {
    dtls_->on_packet(bytes);
    return;
  }
  if (first < 128 || first > 191 || !srtp_ || bytes.size() < 8) return;
  scratch_.assign(bytes.begin(), bytes.end());
  // RTCP packet types 192-223 sit where RTP keeps marker and payload type.
  const bool rtcp = bytes[1] >= 192 && bytes[1] <= 223;
  if (rtcp) {
    if (!srtp_->unprotect_rtcp(scratch_)) return;
    if (events_.rtcp) events_.rtcp(scratch_);
  } else {
    if (!srtp_->unprotect_rtp(scratch_)) return;
    if (events_.rtp) events_.rtp(scratch_);
  }
}

bool Transport::send_rtp(std::vector<std::uint8_t>& packet) {
  if (closed_ || !srtp_ || !srtp_->protect_rtp(packet)) return false;
  return ice_->send(packet);
}

bool Transport::send_rtcp(std::vector<std::uint8_t>& packet) {
  if (closed_ || !srtp_ || !srtp_->protect_rtcp(packet)) return false;
  return ice_->send(packet);
}

IceConnectionState Transport::ice_state() const {
  return ice_->state();
}

DtlsState Transport::dtls_state() const {
  return dtls_->state();
}

std::vector<IcePairInfo> Transport::pairs() const {
  return ice_->pairs();
}

std::string Transport::dtls_cipher() const {
  return dtls_->cipher();
}

std::string Transport::srtp_cipher() const {
  return dtls_->srtp_profile_name();
}

std::vector<std::shared_ptr<TurnClient>> Transport::relays() const {
  std::vector<std::shared_ptr<TurnClient>> out;
  for (const auto& g : generations_) {
    for (const auto& r : g.gatherer->relays()) out.push_back(r);
  }
  return out;
}

void Transport::close() {
  if (closed_) return;
  closed_ = true;
  events_ = {};
  ice_->close();
  dtls_->close();
  srtp_.reset();
  for (auto& g : generations_) g.gatherer->close();
  generations_.clear();
}

}  // namespace tavrin::call::rtc
