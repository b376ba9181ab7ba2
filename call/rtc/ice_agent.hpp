// Full ICE (RFC 8445) for one bundled component on the network loop:
// connectivity checks on the pairs of local and remote candidates, roles
// and their conflicts, peer-reflexive candidates, nomination, and consent
// freshness (RFC 7675) on the pair in use. An ICE restart starts a new
// generation of credentials and pairs while the old pair carries on.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "call/rtc/candidate.hpp"
#include "call/rtc/event_loop.hpp"
#include "call/rtc/gatherer.hpp"
#include "call/rtc/peer_connection.hpp"

namespace tavrin::call::rtc {

enum class IcePairState : std::uint8_t { Frozen, Waiting, InProgress, Succeeded, Failed };

// What statistics show of one pair.
struct IcePairInfo {
  std::string local_id;
  std::string remote_id;
  Candidate local;
  std::string local_relay_protocol;
  Candidate remote;
  IcePairState state = IcePairState::Frozen;
  bool nominated = false;
  bool selected = false;
  std::optional<double> rtt_seconds;
  std::uint64_t requests_sent = 0;
  std::uint64_t responses_received = 0;
  std::uint64_t requests_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
};

class IceAgent : public std::enable_shared_from_this<IceAgent> {
 public:
  struct Events {
    std::function<void(IceConnectionState)> state;
    // The pair media leaves on changed (also to none).
    std::function<void()> selected;
    // A non-STUN packet from a remote address checks have validated.
    PacketHandler data;
    // A new generation has its pair; older ports may go.
    std::function<void(int generation)> generation_selected;
  };
  IceAgent(EventLoop& loop, TransportTimings timings, bool controlling, Events events);
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  // Local credentials of a new generation; its candidates follow.
  int begin_local_generation(std::string ufrag, std::string password);
  void add_local_candidate(int generation, const LocalCandidate& candidate);
  void local_gathering_complete(int generation);
  // A new remote generation starts whenever the credentials change.
  void set_remote_credentials(const std::string& ufrag, const std::string& password);
  // False when the candidate is refused (bad form, too many).
  bool add_remote_candidate(const Candidate& candidate);
  void set_controlling(bool controlling);
  bool controlling() const { return controlling_; }

  // Everything that arrives on the ports.
  void on_packet(IcePort& port, const stun::Endpoint& from, std::span<const std::uint8_t> bytes);
  // Sends on the selected pair; false when there is none or consent is gone.
  bool send(std::span<const std::uint8_t> bytes);

  IceConnectionState state() const { return state_; }
  bool has_selected() const { return selected_ != nullptr; }
  std::vector<IcePairInfo> pairs() const;
  void close();

 private:
  struct Remote {
    Candidate candidate;
    int generation = 0;
    bool peer_reflexive = false;
    // Local ports an authenticated check from this address reached, also
    // before we could pair it (the peer's checks may come before its
    // credentials): what it sends there is the peer's.
    std::vector<std::weak_ptr<IcePort>> checked_in;
    bool checked_in_on(const IcePort* port) const;
  };
  struct Pair {
    LocalCandidate local;
    int local_generation = 0;
    std::size_t remote = 0;  // index into remotes_
    std::uint64_t priority = 0;
    IcePairState state = IcePairState::Frozen;
    bool nominated = false;
    bool nominating = false;        // our check carries USE-CANDIDATE
    bool remote_nominated = false;  // their check carried USE-CANDIDATE
    bool validated_in = false;      // an authenticated check arrived on it
    stun::TransactionId transaction{};
    int sends = 0;
    EventLoop::TimerId retransmit = 0;
    std::optional<double> rtt_seconds;
    EventLoop::Clock::time_point sent_at{};
    EventLoop::Clock::time_point last_heard{};
    EventLoop::Clock::time_point last_consent{};
    IcePairInfo counters;
    std::vector<std::uint8_t> request;
  };

  void rebuild_pairs();
  Pair* add_pair(const LocalCandidate& local, int generation, std::size_t remote);
  void schedule_checks();
  void on_tick();
  void start_check(Pair& pair, bool nominate);
  void send_check(Pair& pair);
  void on_request(IcePort& port, const stun::Endpoint& from, std::span<const std::uint8_t> raw,
                  const stun::Message& m);
  void on_response(IcePort& port, const stun::Endpoint& from, std::span<const std::uint8_t> raw,
                   const stun::Message& m);
  void pair_succeeded(Pair& pair);
  void maybe_nominate();
  void update_selection();
  void set_state(IceConnectionState state);
  void on_monitor();
  void schedule_consent();
  std::uint32_t local_priority_for_prflx(const LocalCandidate& local) const;
  Pair* find_pair(const IcePort* port, const stun::Endpoint& remote);
  std::optional<std::size_t> find_remote(const stun::Endpoint& address) const;
  const std::string* local_password_for(std::string_view ufrag, int* generation) const;
  void recompute_priorities();
  std::string candidate_id(const Candidate& c, bool local) const;

  EventLoop& loop_;
  TransportTimings timings_;
  bool controlling_ = true;
  std::uint64_t tie_breaker_ = 0;
  Events events_;
  bool closed_ = false;

  struct Generation {
    int number = 0;
    std::string ufrag;
    std::string password;
    std::vector<LocalCandidate> candidates;
    bool gathering_complete = false;
  };
  std::vector<Generation> local_;  // oldest first; at most two
  int remote_generation_ = 0;
  std::string remote_ufrag_;
  std::string remote_password_;
  std::map<int, std::pair<std::string, std::string>> remote_credentials_;
  std::vector<Remote> remotes_;
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::deque<Pair*> triggered_;
  std::map<stun::TransactionId, Pair*> transactions_;
  Pair* selected_ = nullptr;
  IceConnectionState state_ = IceConnectionState::New;
  EventLoop::TimerId tick_ = 0;
  EventLoop::TimerId monitor_ = 0;
  EventLoop::TimerId consent_ = 0;
  EventLoop::TimerId nominate_timer_ = 0;
  std::optional<EventLoop::Clock::time_point> first_success_;
  EventLoop::Clock::time_point checks_started_{};
};

}  // namespace tavrin::call::rtc
