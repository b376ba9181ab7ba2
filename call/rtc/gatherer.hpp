// ICE candidate gathering on the network loop: host candidates from the
// local addresses, server-reflexive ones from STUN servers and relayed ones
// from TURN servers over UDP, TCP or TLS. The ports it opens stay open for
// the checks and the media that follow, until the gatherer is closed.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "call/rtc/candidate.hpp"
#include "call/rtc/ports.hpp"

namespace tavrin::call::rtc {

struct LocalCandidate {
  Candidate candidate;
  std::shared_ptr<IcePort> port;
};

class Gatherer : public std::enable_shared_from_this<Gatherer> {
 public:
  struct Events {
    std::function<void(const LocalCandidate&)> candidate;
    std::function<void()> complete;
    PacketHandler packet;  // what arrives on the ports and is not gathering's own
  };
  Gatherer(EventLoop& loop, GatherPlan plan, std::shared_ptr<CertificateVerifier> verifier,
           TurnTimings timings, Events events);
  ~Gatherer();
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;

  void start();
  // Releases every port and allocation; no event follows.
  void close();
  bool complete() const { return complete_; }
  const std::vector<std::shared_ptr<TurnClient>>& relays() const { return relays_; }

 private:
  struct Binding {
    std::shared_ptr<UdpPort> port;
    std::size_t server = 0;
    stun::Endpoint target;
    stun::TransactionId id{};
    std::vector<std::uint8_t> request;
    std::size_t sends = 0;
    EventLoop::TimerId timer = 0;
    bool done = false;
  };

  void open_ports();
  void begin_servers();
  void start_server(std::size_t index, const std::vector<stun::Endpoint>& addresses);
  void send_binding(std::size_t index);
  void on_binding_answer(std::size_t index, const stun::Message& m);
  void add_candidate(CandidateType type, const stun::Endpoint& address,
                     const std::optional<stun::Endpoint>& related, int type_preference,
                     int local_preference, std::uint32_t foundation, std::shared_ptr<IcePort> port);
  void settle();
  int local_preference_of(const IcePort* port) const;

  EventLoop& loop_;
  GatherPlan plan_;
  std::shared_ptr<CertificateVerifier> verifier_;
  TurnTimings timings_;
  Events events_;
  std::vector<std::shared_ptr<UdpPort>> ports_;
  std::vector<int> preferences_;
  std::vector<Binding> bindings_;
  std::vector<std::shared_ptr<TurnClient>> relays_;
  int pending_ = 0;  // resolutions and allocations under way
  bool complete_ = false;
  bool closed_ = false;
  EventLoop::TimerId deadline_ = 0;
  std::set<std::string> emitted_;
};

}  // namespace tavrin::call::rtc
