#include "call/probe.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call/engine.hpp"
#include "tests/call/rtc/support/turn_server.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using rtc::DescriptionCallback;
using rtc::IceGatheringState;
using rtc::IceServer;
using rtc::OfferOptions;
using rtc::PeerConnection;
using rtc::PeerConnectionDependencies;
using rtc::PeerConnectionFactory;
using rtc::PeerConnectionObserver;
using rtc::RtcConfiguration;
using rtc::SdpType;

// What the fake connections offer: enough of a description to parse.
const std::string kFakeOffer = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

std::string outcome_text(const PathProbeOutcome& o) {
  std::string out;
  for (auto [name, on] :
       {std::pair{"host", o.host}, std::pair{"srflx", o.srflx}, std::pair{"relay_udp", o.relay_udp},
        std::pair{"relay_tcp", o.relay_tcp}, std::pair{"relay_tls", o.relay_tls}})
    if (on) out += std::string(out.empty() ? "" : " ") + name;
  return out.empty() ? "nothing" : out;
}

TEST(ProbeKinds, UrlKinds) {
  struct Case {
    const char* url;
    int kind;
  };
  const Case cases[] = {
      {"stun:stun.example.org:3478", 0},
      {"stuns:stun.example.org", 0},
      {"STUN:upper.example.org", 0},
      {"turn:relay.example.org", 1},
      {"turn:relay.example.org?transport=udp", 1},
      {"turn:relay.example.org:3478?transport=tcp", 2},
      {"TURN:relay.example.org?TRANSPORT=TCP", 2},
      {"turn:relay.example.org?x=1&transport=tcp", 2},
      {"turn:relay.example.org?transport=tcpx", 1},
      {"turn:relay.example.org&transport=tcp", 1},  // no query at all
      {"turns:relay.example.org", 3},
      {"turns:relay.example.org?transport=tcp", 3},
      {"http://relay.example.org", 255},
      {"relay.example.org", 255},
      {"", 255},
      {"stunx:a", 255},
      {"tur:a", 255},
      {":a", 255},
  };
  for (const Case& c : cases) EXPECT_EQ(int{ice_url_kind(c.url)}, c.kind) << c.url;
}

TEST(ProbeKinds, GroupsSplitServersByKindInOrderOfFirstUse) {
  const std::vector<IceServer> servers{
      {{"turns:t.example.org", "http://web", "stun:s.example.org"}, "u", "p"},
      {{"ftp:only.example.org"}, "x", "y"},
      {{"turn:a?transport=tcp", "TURN:b"}, std::nullopt, "c"},
      {{"stun:s2.example.org"}, std::nullopt, std::nullopt},
  };
  const std::vector<IceServerGroup> expected{
      {0, {{{"stun:s.example.org"}, "u", "p"}, {{"stun:s2.example.org"}, {}, {}}}},
      {3, {{{"turns:t.example.org"}, "u", "p"}}},
      {2, {{{"turn:a?transport=tcp"}, {}, "c"}}},
      {1, {{{"TURN:b"}, {}, "c"}}},
  };
  EXPECT_EQ(group_ice_servers_by_kind(servers), expected);
  // Nothing usable still leaves the STUN group, empty.
  EXPECT_EQ(group_ice_servers_by_kind({}), (std::vector<IceServerGroup>{{0, {}}}));
  EXPECT_EQ(group_ice_servers_by_kind({{{"http://x"}, {}, {}}}),
            (std::vector<IceServerGroup>{{0, {}}}));
}

TEST(ProbeKinds, SummaryOfGatheredCandidates) {
  const std::string host = "candidate:1 1 udp 2122260223 127.0.0.1 54321 typ host generation 0";
  const std::string srflx = "candidate:2 1 udp 1686052607 127.0.0.7 3478 typ srflx raddr 0.0.0.0";
  const std::string relay = "candidate:3 1 udp 41885439 127.0.0.9 50000 typ relay raddr x";
  struct Case {
    const char* name;
    std::vector<ProbeCandidates> probes;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"none", {}, "nothing"},
      {"host only", {{0, {host}}}, "host"},
      {"relay through a STUN probe counts for nothing", {{0, {relay}}}, "nothing"},
      {"relay per kind",
       {{1, {relay}}, {2, {relay}}, {3, {relay}}},
       "relay_udp relay_tcp relay_tls"},
      {"srflx and host", {{0, {srflx, host}}}, "host srflx"},
      {"no typ or nothing after it", {{0, {"candidate:1 1 udp 1 x 1 host", "a b typ"}}}, "nothing"},
      {"other types", {{1, {"candidate:1 1 udp 1 x 1 typ prflx"}}}, "nothing"},
      {"unicode white space splits", {{0, {"a\u00A0typ\u3000srflx"}}}, "srflx"},
      {"tabs and runs of blanks", {{2, {"a\t\ttyp  \n relay"}}}, "relay_tcp"},
      {"typ must be a whole token", {{0, {"a xtyp host"}}}, "nothing"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome_text(summarize_probe_candidates(c.probes)), c.expected) << c.name;
}

// A peer connection whose offer and candidates follow a script.
struct Script {
  enum class Offer { Answer, AnswerLater, Fail, DropUnanswered } offer = Offer::Answer;
  std::vector<std::string> candidates;  // emitted when the local offer is set
  bool completes = true;
  std::optional<std::string> set_error;
};

struct FakeLog {
  std::mutex mu;
  std::vector<RtcConfiguration> configurations;
  std::vector<bool> verifiers;  // per connection: a relay certificate check was given
  std::vector<OfferOptions> offers;
  std::vector<std::string> local_offers;
  int closed = 0;
};

class FakeConnection : public PeerConnection {
 public:
  FakeConnection(Script script, std::shared_ptr<PeerConnectionObserver> observer,
                 std::shared_ptr<FakeLog> log)
      : script_(std::move(script)), observer_(std::move(observer)), log_(std::move(log)) {}

  void create_offer(const OfferOptions& options, DescriptionCallback done) override {
    {
      std::lock_guard lock(log_->mu);
      log_->offers.push_back(options);
    }
    switch (script_.offer) {
      case Script::Offer::Answer:
        done(kFakeOffer);
        break;
      case Script::Offer::AnswerLater:
        // From another thread once create_offer has returned, as the
        // binding's signalling thread does.
        answering_ = std::thread([done = std::move(done)] {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          done(kFakeOffer);
        });
        break;
      case Script::Offer::Fail:
        done(std::unexpected(std::string("no codecs")));
        break;
      case Script::Offer::DropUnanswered:
        break;  // the callback goes away unanswered
    }
  }
  std::expected<void, std::string> set_local_description(SdpType type,
                                                         const std::string& sdp) override {
    EXPECT_EQ(type, SdpType::Offer);
    {
      std::lock_guard lock(log_->mu);
      log_->local_offers.push_back(sdp);
    }
    if (script_.set_error) return std::unexpected(*script_.set_error);
    observer_->on_ice_gathering_change(IceGatheringState::Gathering);
    for (const std::string& c : script_.candidates) observer_->on_ice_candidate({"0", c, 0});
    if (script_.completes) observer_->on_ice_gathering_change(IceGatheringState::Complete);
    return {};
  }
  void close() override {
    std::lock_guard lock(log_->mu);
    ++log_->closed;
  }
  ~FakeConnection() override {
    if (answering_.joinable()) answering_.join();
  }

 private:
  Script script_;
  std::shared_ptr<PeerConnectionObserver> observer_;
  std::shared_ptr<FakeLog> log_;
  std::thread answering_;
};

// Hands out connections by the kind of their servers' first URL (the empty
// STUN group gets kind 0).
class FakeFactory : public PeerConnectionFactory {
 public:
  std::map<int, Script> scripts;
  std::optional<std::string> refuse;  // refuse connections of kind 1 with this text
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();

  std::expected<std::shared_ptr<PeerConnection>, std::string> create_peer_connection(
      const RtcConfiguration& configuration, PeerConnectionDependencies dependencies) override {
    const int kind =
        configuration.servers.empty() ? 0 : ice_url_kind(configuration.servers[0].urls[0]);
    {
      std::lock_guard lock(log->mu);
      log->configurations.push_back(configuration);
      log->verifiers.push_back(dependencies.verifier != nullptr);
    }
    if (refuse && kind == 1) return std::unexpected(*refuse);
    return std::make_shared<FakeConnection>(scripts[kind], dependencies.observer, log);
  }
};

const std::string kHost = "candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host";
const std::string kSrflx = "candidate:2 1 udp 1686052607 127.0.0.7 5001 typ srflx";
const std::string kRelay = "candidate:3 1 udp 41885439 127.0.0.9 5002 typ relay";

TEST(ProbeOffer, GathersPerKindAndClosesEveryConnection) {
  FakeFactory factory;
  factory.scripts[0] = {Script::Offer::Answer, {kHost, kSrflx, kRelay}, true, {}};
  factory.scripts[3] = {Script::Offer::AnswerLater, {kHost, kRelay}, true, {}};
  const std::vector<IceServer> servers{{{"stun:s", "turns:t", "gopher:x"}, "u", "p"}};
  auto outcome = create_probe_offer(factory, servers, 10s);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome_text(*outcome), "host srflx relay_tls");
  ASSERT_EQ(factory.log->configurations.size(), 2u);
  EXPECT_EQ(factory.log->configurations[0].servers,
            (std::vector<IceServer>{{{"stun:s"}, "u", "p"}}));
  EXPECT_FALSE(factory.log->configurations[0].relay_only);
  EXPECT_EQ(factory.log->configurations[1].servers,
            (std::vector<IceServer>{{{"turns:t"}, "u", "p"}}));
  // Only the relay reached over TLS gets our certificate check.
  EXPECT_EQ(factory.log->verifiers, (std::vector<bool>{false, true}));
  for (const OfferOptions& o : factory.log->offers) EXPECT_EQ(o.offer_to_receive_audio, 1);
  EXPECT_EQ(factory.log->local_offers, (std::vector<std::string>{kFakeOffer, kFakeOffer}));
  EXPECT_EQ(factory.log->closed, 2);
}

TEST(ProbeOffer, GatheringThatNeverCompletesReportsWhatCameByTheLimit) {
  FakeFactory factory;
  factory.scripts[0] = {Script::Offer::Answer, {kHost}, false, {}};
  factory.scripts[1] = {Script::Offer::Answer, {kRelay}, false, {}};
  auto outcome = create_probe_offer(factory, {{{"turn:r"}, "u", "p"}}, 20ms);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome_text(*outcome), "host relay_udp");
  EXPECT_EQ(factory.log->closed, 2);
}

TEST(ProbeOffer, FailuresEndTheProbeAndReleaseWhatWasMade) {
  struct Case {
    const char* name;
    Script turn;  // the second connection's script
    std::optional<std::string> refuse;
    std::string error;
    int closed;
  };
  const std::vector<Case> cases{
      {"connection refused", {}, "no sockets", "probe peer connection: no sockets", 1},
      {"offer fails", {Script::Offer::Fail, {}, true, {}}, {}, "probe offer: no codecs", 2},
      {"offer dropped unanswered",
       {Script::Offer::DropUnanswered, {}, true, {}},
       {},
       "probe offer timed out",
       2},
      {"local offer refused",
       {Script::Offer::Answer, {}, true, "bad sdp"},
       {},
       "set description: bad sdp",
       2},
  };
  for (const Case& c : cases) {
    FakeFactory factory;
    factory.scripts[0] = {Script::Offer::Answer, {kHost}, true, {}};
    factory.scripts[1] = c.turn;
    factory.refuse = c.refuse;
    auto outcome = create_probe_offer(factory, {{{"stun:s", "turn:r"}, {}, {}}}, 10s);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.error) << c.name;
    EXPECT_EQ(factory.log->closed, c.closed) << c.name;
  }
}

// The in-process binding with no servers: one probe, and nothing but local
// candidates can come of it.
TEST(ProbeOffer, WithoutServersOnlyLocalCandidatesCount) {
  auto outcome = create_probe_offer({}, 5s);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->srflx || outcome->relay_udp || outcome->relay_tcp || outcome->relay_tls);
}

// The in-process binding against the in-test relay: what each transport of
// one TURN server gathers lands in its own kind.
TEST(ProbeOffer, RelaysOfTheInTestServerCountPerTransport) {
  rtc::test::TurnServer server;
  const std::vector<IceServer> servers{
      server.ice_server(rtc::test::TurnServer::Transport::Udp),
      server.ice_server(rtc::test::TurnServer::Transport::Tcp),
  };
  auto outcome = create_probe_offer(servers, 10s);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome_text(*outcome), "host relay_udp relay_tcp");
  EXPECT_EQ(server.counters().allocations, 2);
}

// A root made for the test and a relay certificate it issued for 127.0.0.1,
// as PEM texts.
struct RelayCertificates {
  std::string root;
  std::string leaf;
  std::string leaf_key;
};

std::string pem_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, std::size_t(length));
  BIO_free(bio);
  return text;
}

X509* issue(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  const auto extend = [&](int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  extend(NID_subject_key_identifier, "hash");
  extend(NID_authority_key_identifier, "keyid:always");
  if (ca) {
    extend(NID_basic_constraints, "critical,CA:TRUE");
    extend(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    extend(NID_basic_constraints, "critical,CA:FALSE");
    extend(NID_key_usage, "critical,digitalSignature");
    extend(NID_ext_key_usage, "serverAuth");
    extend(NID_subject_alt_name, "IP:127.0.0.1");
  }
  X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

RelayCertificates relay_certificates() {
  EVP_PKEY* root_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  X509* root = issue(root_key, "Probe Test Root", nullptr, nullptr, true);
  X509* leaf = issue(leaf_key, "relay", root, root_key, false);
  RelayCertificates out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, root);
  out.root = pem_text(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, leaf);
  out.leaf = pem_text(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, leaf_key, nullptr, nullptr, 0, nullptr, nullptr);
  out.leaf_key = pem_text(bio);
  X509_free(leaf);
  X509_free(root);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(root_key);
  return out;
}

// A relay over TLS counts only when our own check trusts its certificate:
// the system's trust store would refuse the test root in either case.
TEST(ProbeOffer, ARelayOverTlsCountsWhenOurCheckTrustsIt) {
  const RelayCertificates certificates = relay_certificates();
  rtc::test::TurnServerOptions options;
  options.tls_chain_pem = certificates.leaf;
  options.tls_key_pem = certificates.leaf_key;
  rtc::test::TurnServer server(options);
  const std::vector<IceServer> servers{server.ice_server(rtc::test::TurnServer::Transport::Tls)};
  auto made = create_call_factory(true);
  ASSERT_TRUE(made) << made.error();
  auto anchors = RelayTrustAnchors::from_pem(certificates.root);
  ASSERT_TRUE(anchors) << anchors.error();

  auto trusted = create_probe_offer(*made->factory, servers, 10s, *anchors);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(outcome_text(*trusted), "host relay_tls");
  EXPECT_EQ(server.counters().allocations, 1);

  auto built_in = create_probe_offer(*made->factory, servers, 10s);
  ASSERT_TRUE(built_in) << built_in.error();
  EXPECT_EQ(outcome_text(*built_in), "host");
  EXPECT_EQ(server.counters().allocations, 1);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
