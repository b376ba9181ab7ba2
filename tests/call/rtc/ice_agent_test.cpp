// Two ICE agents on one loop, wired by in-memory ports: role conflicts,
// peer-reflexive discovery, consent expiry, unauthenticated checks, and a
// DTLS handshake over them whose first flight comes before its peer is ready.
#include "call/rtc/ice_agent.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "call/rtc/dtls.hpp"

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using stun::Endpoint;

Endpoint endpoint(const char* address, std::uint16_t port) {
  Endpoint e;
  e.family = AF_INET;
  inet_pton(AF_INET, address, e.address.data());
  e.port = port;
  return e;
}

class Wire;

// A port whose datagrams reach the agent owning the destination address.
class WirePort final : public IcePort {
 public:
  WirePort(Wire& wire, Endpoint base) : wire_(wire), base_(base) {}
  bool send_to(const Endpoint& to, std::span<const std::uint8_t> bytes) override;
  const Endpoint& base() const override { return base_; }
  bool closed() const override { return false; }
  std::atomic<bool> silent{false};  // drops all it sends
  std::atomic<int> sent{0};
  std::atomic<int> answers{0};  // of what it sent, the answers to checks

 private:
  Wire& wire_;
  Endpoint base_;
};

class Wire {
 public:
  explicit Wire(std::shared_ptr<EventLoop> loop) : loop_(std::move(loop)) {}
  void attach(std::shared_ptr<WirePort> port, std::shared_ptr<IceAgent> agent) {
    ends_[port->base()] = {port, agent};
  }
  void carry(const Endpoint& from, const Endpoint& to, std::vector<std::uint8_t> bytes) {
    loop_->post([this, from, to, bytes = std::move(bytes)] {
      auto found = ends_.find(to);
      if (found == ends_.end()) return;
      auto agent = found->second.second.lock();
      if (agent) agent->on_packet(*found->second.first, from, bytes);
    });
  }

 private:
  std::shared_ptr<EventLoop> loop_;
  std::map<Endpoint, std::pair<std::shared_ptr<WirePort>, std::weak_ptr<IceAgent>>> ends_;
};

bool WirePort::send_to(const Endpoint& to, std::span<const std::uint8_t> bytes) {
  ++sent;
  if (bytes.size() >= 2) {
    const int type = bytes[0] << 8 | bytes[1];
    if (type == stun::method::kBindingSuccess || type == stun::method::kBindingError) ++answers;
  }
  if (silent) return true;
  wire_.carry(base_, to, {bytes.begin(), bytes.end()});
  return true;
}

struct Side {
  std::shared_ptr<IceAgent> agent;
  std::shared_ptr<WirePort> port;
  LocalCandidate candidate;
  std::string ufrag;
  std::string password;
  std::vector<IceConnectionState> states;
};

class TwoAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    loop = *EventLoop::start();
    wire = std::make_unique<Wire>(loop);
  }
  void TearDown() override {
    loop->invoke([&] {
      for (Side* s : {&a, &b}) {
        if (s->agent) s->agent->close();
        s->agent.reset();
      }
    });
    loop->stop();
  }

  void make(Side& s, const char* address, std::uint16_t port, bool controlling,
            TransportTimings timings, std::string ufrag, std::string password,
            std::function<void()> selected = {}, PacketHandler data = {}) {
    s.port = std::make_shared<WirePort>(*wire, endpoint(address, port));
    s.ufrag = std::move(ufrag);
    s.password = std::move(password);
    loop->invoke([&] {
      s.agent = std::make_shared<IceAgent>(
          *loop, timings, controlling,
          IceAgent::Events{.state = [&s](IceConnectionState st) { s.states.push_back(st); },
                           .selected = std::move(selected),
                           .data = std::move(data),
                           .generation_selected = {}});
      wire->attach(s.port, s.agent);
      const int generation = s.agent->begin_local_generation(s.ufrag, s.password);
      s.candidate.candidate.foundation = address;
      s.candidate.candidate.address = s.port->base();
      s.candidate.candidate.priority = candidate_priority(kHostTypePreference, 65535);
      s.candidate.port = s.port;
      s.agent->add_local_candidate(generation, s.candidate);
      s.agent->local_gathering_complete(generation);
    });
  }

  // `a` learns `b`'s credentials and candidate; `b` learns `a`'s credentials
  // and, when told, its candidate.
  void introduce(bool b_knows_a) {
    loop->invoke([&] {
      a.agent->set_remote_credentials(b.ufrag, b.password);
      b.agent->set_remote_credentials(a.ufrag, a.password);
      a.agent->add_remote_candidate(b.candidate.candidate);
      if (b_knows_a) b.agent->add_remote_candidate(a.candidate.candidate);
    });
  }

  IceConnectionState state(Side& s) {
    return loop->invoke([&] { return s.agent->state(); });
  }
  // A generous bound, only so that a fault fails instead of hanging.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (loop->invoke(done)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool wait_state(Side& s, IceConnectionState wanted, std::chrono::milliseconds limit = 5s) {
    return wait_until([&] { return s.agent->state() == wanted; }, limit);
  }

  static TransportTimings quick() {
    TransportTimings t;
    t.check_pacing = 10ms;
    t.check_rto = 20ms;
    t.consent_interval = 50ms;
    t.disconnected_after = 300ms;
    t.failed_after = 900ms;
    return t;
  }

  std::shared_ptr<EventLoop> loop;
  std::unique_ptr<Wire> wire;
  Side a;
  Side b;
};

TEST_F(TwoAgents, BothControllingResolveTheConflictAndConnect) {
  make(a, "127.0.0.1", 1000, true, quick(), "aaaa", "password-of-a-0123456789");
  make(b, "127.0.0.2", 2000, true, quick(), "bbbb", "password-of-b-0123456789");
  introduce(true);
  ASSERT_TRUE(wait_state(a, IceConnectionState::Connected));
  ASSERT_TRUE(wait_state(b, IceConnectionState::Connected));
  const bool a_controls = loop->invoke([&] { return a.agent->controlling(); });
  const bool b_controls = loop->invoke([&] { return b.agent->controlling(); });
  EXPECT_NE(a_controls, b_controls);
  // The one left controlling nominated a pair.
  Side& controller = a_controls ? a : b;
  const auto pairs = loop->invoke([&] { return controller.agent->pairs(); });
  EXPECT_TRUE(std::any_of(pairs.begin(), pairs.end(),
                          [](const IcePairInfo& p) { return p.nominated && p.selected; }));
}

TEST_F(TwoAgents, AnUnsignalledPeerIsLearntFromItsChecks) {
  make(a, "127.0.0.1", 1000, true, quick(), "aaaa", "password-of-a-0123456789");
  make(b, "127.0.0.2", 2000, false, quick(), "bbbb", "password-of-b-0123456789");
  introduce(false);
  ASSERT_TRUE(wait_state(a, IceConnectionState::Connected));
  ASSERT_TRUE(wait_state(b, IceConnectionState::Connected));
  const auto pairs = loop->invoke([&] { return b.agent->pairs(); });
  ASSERT_FALSE(pairs.empty());
  EXPECT_EQ(pairs.front().remote.type, CandidateType::Prflx);
  EXPECT_EQ(pairs.front().remote.address, a.port->base());
}

TEST_F(TwoAgents, SilenceTakesConsentAwayAndThenTheConnection) {
  make(a, "127.0.0.1", 1000, true, quick(), "aaaa", "password-of-a-0123456789");
  make(b, "127.0.0.2", 2000, false, quick(), "bbbb", "password-of-b-0123456789");
  introduce(true);
  ASSERT_TRUE(wait_state(a, IceConnectionState::Connected));
  std::vector<std::uint8_t> media = {0x80, 96, 0, 1};
  EXPECT_TRUE(loop->invoke([&] { return a.agent->send(media); }));
  b.port->silent = true;
  EXPECT_TRUE(wait_state(a, IceConnectionState::Disconnected));
  EXPECT_TRUE(wait_state(a, IceConnectionState::Failed));
  // Without consent nothing more may be sent.
  EXPECT_FALSE(loop->invoke([&] { return a.agent->send(media); }));
  const auto states = loop->invoke([&] { return a.states; });
  EXPECT_EQ(states, (std::vector<IceConnectionState>{
                        IceConnectionState::Checking, IceConnectionState::Connected,
                        IceConnectionState::Disconnected, IceConnectionState::Failed}));
}

// A check that does not prove our password is not answered and proves
// nothing of its address; a right one lets in what that address sends to
// the port the check reached, and nothing else. What a check proves is kept
// with the address when it comes before the peer's credentials, and with
// the pair when there is one.
TEST_F(TwoAgents, ChecksWithoutTheRightIntegrityGetNoAnswer) {
  const struct {
    const char* name;
    bool b_has_a_pair;
  } setups[] = {{"before the peer's credentials", false}, {"with a pair", true}};
  std::uint16_t port_base = 1000;
  std::vector<const IcePort*> delivered;  // loop thread only
  for (const auto& setup : setups) {
    SCOPED_TRACE(setup.name);
    make(a, "127.0.0.1", port_base, true, quick(), "aaaa", "password-of-a-0123456789");
    make(b, "127.0.0.2", port_base, false, quick(), "bbbb", "password-of-b-0123456789", {},
         [&](IcePort& port, const Endpoint&, std::span<const std::uint8_t>) {
           delivered.push_back(&port);
         });
    // A second port of b's, a candidate of the same generation.
    auto other = std::make_shared<WirePort>(*wire, endpoint("127.0.0.2", port_base + 1));
    port_base += 10;
    a.port->silent = true;  // b's own checks go unanswered
    loop->invoke([&] {
      wire->attach(other, b.agent);
      LocalCandidate second = b.candidate;
      second.candidate.address = other->base();
      second.port = other;
      b.agent->add_local_candidate(/*generation=*/1, second);
      if (setup.b_has_a_pair) {
        b.agent->set_remote_credentials(a.ufrag, a.password);
        b.agent->add_remote_candidate(a.candidate.candidate);
      }
    });
    const auto check = [](std::string_view key) {
      stun::MessageBuilder m(stun::method::kBindingRequest, stun::random_transaction());
      m.add_text(stun::attr::kUsername, "bbbb:aaaa");
      m.add_u32(stun::attr::kPriority, 1);
      return m.finish({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, true);
    };
    // Unsigned, and signed with the wrong password.
    const std::vector<std::vector<std::uint8_t>> bad = {check(""),
                                                        check("not-the-password-of-b-00")};
    const Endpoint from_a = a.port->base();
    const auto arrive = [&](WirePort& port, const Endpoint& from,
                            const std::vector<std::uint8_t>& bytes) {
      loop->invoke([&] { b.agent->on_packet(port, from, bytes); });
    };
    const std::vector<std::uint8_t> rtp = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    const auto let_in = [&](WirePort& port, const Endpoint& from) {
      loop->invoke([&] { delivered.clear(); });
      arrive(port, from, rtp);
      return loop->invoke([&] { return !delivered.empty(); });
    };

    for (WirePort* port : {b.port.get(), other.get()}) {
      SCOPED_TRACE("bad checks on port " + std::to_string(port->base().port));
      for (const auto& c : bad) arrive(*port, from_a, c);
      EXPECT_EQ(port->answers.load(), 0);
      EXPECT_FALSE(let_in(*port, from_a));
    }

    arrive(*b.port, from_a, check(b.password));
    EXPECT_EQ(b.port->answers.load(), 1);
    // Once the address is known, bad checks on another port still prove
    // nothing there.
    for (const auto& c : bad) arrive(*other, from_a, c);
    EXPECT_EQ(other->answers.load(), 0);

    Endpoint a_elsewhere = from_a;
    ++a_elsewhere.port;
    const struct {
      const char* name;
      WirePort* port;
      Endpoint from;
      bool let_in;
    } cases[] = {
        {"the checked port, from the checked address", b.port.get(), from_a, true},
        {"another port of ours", other.get(), from_a, false},
        {"another port of the checked host", b.port.get(), a_elsewhere, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(let_in(*c.port, c.from), c.let_in);
    }
  }
}

// A DTLS endpoint over one side's agent, started as the transport starts
// it: once the agent has a pair and the role is known.
struct Secured {
  std::shared_ptr<DtlsIdentity> identity = *DtlsIdentity::generate();
  std::shared_ptr<DtlsTransport> dtls;
  std::optional<DtlsRole> role;
  DtlsState state = DtlsState::New;
  int client_hellos = 0;  // first flights sent, the first time and again

  // Resends a minute apart: within the test, a second flight can only
  // mean the first was lost, never that the loop was slow.
  void wire_to(EventLoop& loop, Side& side) {
    dtls = std::make_shared<DtlsTransport>(
        loop, identity,
        DtlsTransport::Events{.send =
                                  [this, &side](std::span<const std::uint8_t> datagram) {
                                    if (datagram.size() > 13 && datagram[0] == 22 &&
                                        datagram[13] == 1) {
                                      ++client_hellos;
                                    }
                                    side.agent->send(datagram);
                                  },
                              .state = [this](DtlsState s) { state = s; },
                              .keys = {}},
        DtlsRetransmission{60s, 60s});
  }
  void maybe_start(Side& side) {
    if (role && side.agent->has_selected()) dtls->start(*role);
  }
};

// The answerer has the offerer's credentials before the offerer has the
// answer: its checks, answered before the offerer can pair them, connect it
// first, and its first DTLS flight reaches the offerer early. That flight
// is the peer's (its address proved it knows our password) and must reach
// DTLS, which keeps it until it starts.
TEST_F(TwoAgents, AFirstFlightBeforeThePeerHasTheAnswerIsNotLost) {
  struct Case {
    const char* name;
    // When the offerer learns the answer: before the flight leaves (it then
    // has a pair the peer's checks have not reached yet), or after it came.
    bool answer_before_flight;
  };
  const Case cases[] = {{"no pair yet", false}, {"a pair whose check is still out", true}};
  std::uint16_t port = 3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Secured offerer;
    Secured answerer;
    const auto offerer_learns_answer = [&] {
      a.agent->set_remote_credentials(b.ufrag, b.password);
      a.agent->add_remote_candidate(b.candidate.candidate);
      offerer.dtls->set_remote_fingerprints({answerer.identity->fingerprint()});
      offerer.role = DtlsRole::Server;
      offerer.maybe_start(a);
    };
    make(
        a, "127.0.0.1", port, true, quick(), "aaaa", "password-of-a-0123456789",
        [&] { offerer.maybe_start(a); },
        [&](IcePort&, const Endpoint&, std::span<const std::uint8_t> bytes) {
          offerer.dtls->on_packet(bytes);
        });
    make(
        b, "127.0.0.2", port + 1, false, quick(), "bbbb", "password-of-b-0123456789",
        [&] {
          if (c.answer_before_flight) offerer_learns_answer();
          answerer.maybe_start(b);
        },
        [&](IcePort&, const Endpoint&, std::span<const std::uint8_t> bytes) {
          answerer.dtls->on_packet(bytes);
        });
    port += 2;
    loop->invoke([&] {
      offerer.wire_to(*loop, a);
      answerer.wire_to(*loop, b);
      b.agent->set_remote_credentials(a.ufrag, a.password);
      b.agent->add_remote_candidate(a.candidate.candidate);
      answerer.dtls->set_remote_fingerprints({offerer.identity->fingerprint()});
      answerer.role = DtlsRole::Client;
    });
    ASSERT_TRUE(wait_until([&] { return answerer.client_hellos == 1; }));
    loop->invoke([] {});  // the flight on the wire arrives
    if (!c.answer_before_flight) loop->invoke(offerer_learns_answer);
    EXPECT_TRUE(wait_until([&] {
      return offerer.state == DtlsState::Connected && answerer.state == DtlsState::Connected;
    })) << "offerer "
        << int(loop->invoke([&] { return offerer.state; })) << ", answerer "
        << int(loop->invoke([&] { return answerer.state; }));
    EXPECT_EQ(loop->invoke([&] { return answerer.client_hellos; }), 1);
    loop->invoke([&] {
      offerer.dtls->close();
      answerer.dtls->close();
      a.agent->close();
      b.agent->close();
    });
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc
