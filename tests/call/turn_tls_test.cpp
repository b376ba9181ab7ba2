#include "call/turn_tls.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "call/turn_tls_roots.hpp"
#include "tests/call/rtc/support/harness.hpp"
#include "tests/call/rtc/support/turn_server.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using Der = std::vector<std::uint8_t>;
using Chain = std::vector<Der>;

constexpr std::string_view kTarget = "tavrin_call::turn_tls";
constexpr std::string_view kNotTrusted = "call media: the relay's TLS certificate is not trusted";

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

Key ec_key() {
  return Key(EVP_EC_gen("P-256"), KeyFree{});
}

Der der_of(const Cert& cert) {
  unsigned char* out = nullptr;
  const int length = i2d_X509(cert.get(), &out);
  Der der(out, out + length);
  OPENSSL_free(out);
  return der;
}

Der spki_of(const Key& key) {
  unsigned char* out = nullptr;
  const int length = i2d_PUBKEY(key.get(), &out);
  Der der(out, out + length);
  OPENSSL_free(out);
  return der;
}

std::string pem_of(const Cert& cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, std::size_t(length));
  BIO_free(bio);
  return pem;
}

std::string pem_of(const Key& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, std::size_t(length));
  BIO_free(bio);
  return pem;
}

struct CertSpec {
  std::string name;
  Key key;
  const Cert* issuer = nullptr;  // none: self-signed
  const Key* issuer_key = nullptr;
  bool ca = false;
  std::string alt_names;  // "DNS:relay-a,IP:127.0.0.1"
  std::string usage = "serverAuth";
  Clock::time_point not_before = Clock::now() - 24h;
  Clock::time_point not_after = Clock::now() + 30 * 24h;
  const EVP_MD* md = EVP_sha256();
};

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(const CertSpec& spec) {
  static long serial = 1;
  Cert cert(X509_new(), CertFree{});
  X509* c = cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  ASN1_TIME_set(X509_getm_notBefore(c), Clock::to_time_t(spec.not_before));
  ASN1_TIME_set(X509_getm_notAfter(c), Clock::to_time_t(spec.not_after));
  X509_set_pubkey(c, spec.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.name.c_str()), -1, -1, 0);
  X509* issuer = spec.issuer ? spec.issuer->get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer));
  add_extension(c, issuer, NID_subject_key_identifier, "hash");
  add_extension(c, issuer, NID_authority_key_identifier, "keyid:always");
  if (spec.ca) {
    add_extension(c, issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, issuer, NID_key_usage, "critical,digitalSignature");
    add_extension(c, issuer, NID_ext_key_usage, spec.usage);
    if (!spec.alt_names.empty()) add_extension(c, issuer, NID_subject_alt_name, spec.alt_names);
  }
  EVP_PKEY* signer = spec.issuer_key ? spec.issuer_key->get() : spec.key.get();
  EXPECT_GT(X509_sign(c, signer, spec.md), 0);
  return cert;
}

using Edit = std::function<void(CertSpec&)>;

// A CA certificate valid ten years either side of now.
Cert make_ca(std::string name, const Key& key, const Cert* issuer = nullptr,
             const Key* issuer_key = nullptr, const Edit& edit = {}) {
  CertSpec spec;
  spec.name = std::move(name);
  spec.key = key;
  spec.issuer = issuer;
  spec.issuer_key = issuer_key;
  spec.ca = true;
  spec.not_before = Clock::now() - 3650 * 24h;
  spec.not_after = Clock::now() + 3650 * 24h;
  if (edit) edit(spec);
  return make_cert(spec);
}

// root -> intermediate -> leaf, made afresh for each test.
struct TestCa {
  Key root_key = ec_key();
  Cert root = make_ca("Tavrin Test Root", root_key);
  Key intermediate_key = ec_key();
  Cert intermediate = make_ca("Tavrin Test Relays", intermediate_key, &root, &root_key);

  RelayTrustAnchors anchors() const {
    auto made = RelayTrustAnchors::from_pem(pem_of(root));
    EXPECT_TRUE(made.has_value());
    return made.value_or(RelayTrustAnchors{});
  }

  // A leaf for `alt_names` issued by the intermediate, with a new key
  // unless `key` is given; `edit` changes the rest.
  Cert leaf(std::string alt_names, Key key = nullptr, const Edit& edit = {}) const {
    CertSpec spec;
    spec.name = "relay";
    spec.key = key ? key : ec_key();
    spec.issuer = &intermediate;
    spec.issuer_key = &intermediate_key;
    spec.alt_names = std::move(alt_names);
    if (edit) edit(spec);
    return make_cert(spec);
  }
  Chain chain(const Cert& leaf) const { return {der_of(leaf), der_of(intermediate)}; }
};

// ---------------------------------------------------------------------------
// Relay hosts and the verifier

TEST(TurnTls, RelayHostsComeFromTurnsUrlsInOrderAndOnce) {
  struct Case {
    const char* name;
    std::vector<rtc::IceServer> servers;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"host before port and query",
       {{{"turns:relay-a:443?transport=tcp"}, "u", "p"}},
       {"relay-a"}},
      {"a second url for the same host",
       {{{"turns:relay-a:443?transport=tcp", "turns:relay-a"}, "u", "p"}},
       {"relay-a"}},
      {"across servers, in order",
       {{{"stun:s.example.org", "turns:relay-b?transport=tcp"}, {}, {}},
        {{"turn:relay-c:3478", "turns:relay-a:5349", "turns:relay-b"}, "u", "p"}},
       {"relay-b", "relay-a"}},
      {"empty hosts", {{{"turns::443", "turns:?transport=tcp", "turns:", "turns"}, {}, {}}}, {}},
      {"other schemes", {{{"turn:relay-a", "stun:relay-a", "stuns:relay-a"}, {}, {}}}, {}},
      {"an IPv6 literal", {{{"turns:[::1]:5349", "turns:[::1"}, {}, {}}}, {"::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(turns_relay_hosts(c.servers), c.hosts);
  }
}

TEST(TurnTls, AVerifierIsBuiltOnlyForTurnsServers) {
  log::TestSink sink(log::Level::Info);
  EXPECT_EQ(build_relay_certificate_verifier({}), nullptr);
  EXPECT_EQ(build_relay_certificate_verifier(
                {{{"turn:relay-a:3478", "stun:relay-a", "turn:relay-a?transport=tcp"}, "u", "p"}}),
            nullptr);

  TestCa ca;
  const auto verifier = build_relay_certificate_verifier(
      {{{"turn:relay-a", "turns:relay-a:443"}, "u", "p"}}, ca.anchors());
  ASSERT_NE(verifier, nullptr);
  const Chain chain = ca.chain(ca.leaf("DNS:relay-a"));
  EXPECT_TRUE(verifier->verify("relay-a", chain));
  EXPECT_FALSE(verifier->verify("relay-b", ca.chain(ca.leaf("DNS:relay-b"))));
  // The production verifier knows only the public roots.
  EXPECT_FALSE(build_relay_certificate_verifier({{{"turns:relay-a:443"}, "u", "p"}})
                   ->verify("relay-a", chain));
}

// ---------------------------------------------------------------------------
// The chain

TEST(TurnTls, ChainsAreCheckedForPathTimeUsageAlgorithmAndName) {
  TestCa ca;
  TestCa stranger;
  const auto anchors = ca.anchors();
  const auto now = Clock::now();
  const Key leaf_key = ec_key();
  const Cert leaf = ca.leaf("DNS:relay-a,DNS:*.relays.test,IP:127.0.0.1", leaf_key);
  const Der test_key = spki_of(leaf_key);
  const std::vector<Der> distrusted{spki_of(ec_key()), test_key};
  const std::vector<Der> others{spki_of(ec_key())};

  struct Case {
    const char* name;
    Chain chain;
    std::string host;
    Clock::time_point at;
    bool trusted;
    std::vector<Der> distrusted = {};
  };
  const Case cases[] = {
      {"valid", ca.chain(leaf), "relay-a", now, true},
      {"host names match whatever their case", ca.chain(leaf), "RELAY-A", now, true},
      {"an IP literal", ca.chain(leaf), "127.0.0.1", now, true},
      {"a wildcard covers one label", ca.chain(leaf), "r1.relays.test", now, true},
      {"but not two", ca.chain(leaf), "a.r1.relays.test", now, false},
      {"valid for another host", ca.chain(leaf), "relay-b", now, false},
      {"another address", ca.chain(leaf), "127.0.0.2", now, false},
      {"not a server name", ca.chain(leaf), "relay a", now, false},
      {"expired", ca.chain(leaf), "relay-a", now + 60 * 24h, false},
      {"not yet valid", ca.chain(leaf), "relay-a", now - 2 * 24h, false},
      {"unknown root", stranger.chain(stranger.leaf("DNS:relay-a")), "relay-a", now, false},
      {"intermediate missing", {der_of(leaf)}, "relay-a", now, false},
      {"SHA-1 signed leaf",
       ca.chain(ca.leaf("DNS:relay-a", nullptr, [](CertSpec& s) { s.md = EVP_sha1(); })), "relay-a",
       now, false},
      {"SHA-512 with ECDSA",
       ca.chain(ca.leaf("DNS:relay-a", nullptr, [](CertSpec& s) { s.md = EVP_sha512(); })),
       "relay-a", now, false},
      {"ECDSA with SHA-384",
       ca.chain(ca.leaf("DNS:relay-a", nullptr, [](CertSpec& s) { s.md = EVP_sha384(); })),
       "relay-a", now, true},
      {"client certificate",
       ca.chain(ca.leaf("DNS:relay-a", nullptr, [](CertSpec& s) { s.usage = "clientAuth"; })),
       "relay-a", now, false},
      {"distrusted key", ca.chain(leaf), "relay-a", now, false, distrusted},
      {"other distrusted keys", ca.chain(leaf), "relay-a", now, true, others},
      {"no certificate", {}, "relay-a", now, false},
      {"not a certificate",
       {{0x30, 0x03, 0x02, 0x01, 0x01}, der_of(ca.intermediate)},
       "relay-a",
       now,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_relay_chain(c.chain, c.host, c.at, anchors, c.distrusted), c.trusted);
  }
}

TEST(TurnTls, RsaAndEd25519SignaturesWithinTheAcceptedSet) {
  struct Case {
    const char* name;
    Key issuer_key;
    const EVP_MD* md;
    bool trusted;
  };
  const Case cases[] = {
      {"RSA 2048 with SHA-256", Key(EVP_RSA_gen(2048), KeyFree{}), EVP_sha256(), true},
      {"RSA 2048 with SHA-1", Key(EVP_RSA_gen(2048), KeyFree{}), EVP_sha1(), false},
      {"RSA 1024 with SHA-256", Key(EVP_RSA_gen(1024), KeyFree{}), EVP_sha256(), false},
      {"Ed25519", Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), KeyFree{}), nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A root with that key signs the leaf directly.
    const Cert root =
        make_ca("Root", c.issuer_key, nullptr, nullptr, [&](CertSpec& s) { s.md = c.md; });
    CertSpec spec;
    spec.name = "relay";
    spec.key = ec_key();
    spec.issuer = &root;
    spec.issuer_key = &c.issuer_key;
    spec.alt_names = "DNS:relay-a";
    spec.md = c.md;
    const Cert leaf = make_cert(spec);
    const auto anchors = RelayTrustAnchors::from_pem(pem_of(root));
    ASSERT_TRUE(anchors.has_value());
    EXPECT_EQ(verify_relay_chain({der_of(leaf)}, "relay-a", Clock::now(), *anchors), c.trusted);
  }
}

// ---------------------------------------------------------------------------
// The verifier's answer for the relay being contacted

TEST(TurnTls, TheCertificateMustNameTheContactedRelayWhichMustBeOurs) {
  TestCa ca;
  const auto anchors = ca.anchors();
  const std::vector<std::string> hosts{"relay-a", "relay-b"};
  const Cert for_a = ca.leaf("DNS:relay-a");
  const Der intermediate = der_of(ca.intermediate);

  struct Case {
    const char* name;
    std::string contacted;
    Chain chain;
    bool trusted;
    const char* certificates;  // as logged when refused
  };
  const Case cases[] = {
      {"the contacted relay", "relay-a", ca.chain(for_a), true, ""},
      // Valid for one of the call's relays, presented by another of them.
      {"listed but not the contacted host", "relay-b", ca.chain(for_a), false, "2"},
      {"contacted host not listed", "relay-c", ca.chain(ca.leaf("DNS:relay-c")), false, "2"},
      {"absent first entries", "relay-a", {{}, {}, der_of(for_a), intermediate}, true, ""},
      {"an absent entry ends the chain", "relay-a", {der_of(for_a), {}, intermediate}, false, "1"},
      {"nothing presented", "relay-a", {{}, {}}, false, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::TestSink sink(log::Level::Info);
    EXPECT_EQ(verify_relay_certificate(hosts, c.contacted, c.chain, anchors), c.trusted);
    const auto events = sink.events_for(kTarget);
    if (c.trusted) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, kNotTrusted);
    ASSERT_NE(events[0].field("hosts"), nullptr);
    EXPECT_EQ(*events[0].field("hosts"), "relay-a,relay-b");
    ASSERT_NE(events[0].field("certificates"), nullptr);
    EXPECT_EQ(*events[0].field("certificates"), c.certificates);
  }
}

// ---------------------------------------------------------------------------
// The roots built in

TEST(TurnTls, TheEmbeddedRootsAllLoad) {
  const std::string_view pem = embedded_tls_roots_pem();
  std::size_t blocks = 0;
  for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++blocks;
  }
  EXPECT_GE(blocks, 100u);
  EXPECT_EQ(RelayTrustAnchors::built_in().size(), blocks);
  EXPECT_FALSE(RelayTrustAnchors::from_pem("no certificate here").has_value());
}

// ---------------------------------------------------------------------------
// Through a peer connection's TURN-over-TLS client

TEST(TurnTls, APeerConnectionGathersARelayOnlyThroughATrustedRelay) {
  TestCa ca;
  const Key leaf_key = ec_key();
  const Cert leaf = ca.leaf("IP:127.0.0.2", leaf_key);

  rtc::test::TurnServerOptions options;
  options.tls_chain_pem = pem_of(leaf) + pem_of(ca.intermediate);
  options.tls_key_pem = pem_of(leaf_key);
  rtc::test::TurnServer server(options);
  const rtc::IceServer tls_server = server.ice_server(rtc::test::TurnServer::Transport::Tls);
  // The same relay's port on 127.0.0.2, where nothing listens.
  rtc::IceServer also_listed = tls_server;
  also_listed.urls = {"turns:127.0.0.2" + tls_server.urls[0].substr(tls_server.urls[0].rfind(':'))};

  // The listener at 127.0.0.1 presents a certificate for 127.0.0.2.
  struct Case {
    const char* name;
    std::vector<rtc::IceServer> servers;
    bool test_anchors;
    std::size_t relays;
  };
  const Case cases[] = {
      {"a certificate for another of the call's relays", {tls_server, also_listed}, true, 0},
      {"production roots", {tls_server}, false, 0},
  };
  auto factory = rtc::test::make_factory();
  ASSERT_NE(factory, nullptr);
  const auto gather = [&](const std::vector<rtc::IceServer>& servers,
                          std::shared_ptr<rtc::CertificateVerifier> verifier) {
    rtc::RtcConfiguration config;
    config.servers = servers;
    config.relay_only = true;
    auto peer = rtc::test::Peer::make(factory, config, std::move(verifier));
    auto offer = rtc::test::await_description(*peer.pc, true, rtc::test::receive_audio());
    EXPECT_TRUE(offer.has_value());
    EXPECT_TRUE(peer.pc->set_local_description(rtc::SdpType::Offer, offer.value_or("")));
    EXPECT_TRUE(peer.observer->wait_for([&] { return peer.observer->gathering_complete(); }));
    std::size_t relays = 0;
    for (const auto& c : peer.observer->candidates()) {
      if (c.candidate.find(" typ relay ") != std::string::npos) ++relays;
    }
    peer.pc->close();
    return relays;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::TestSink sink(log::Level::Info);
    auto verifier = c.test_anchors ? build_relay_certificate_verifier(c.servers, ca.anchors())
                                   : build_relay_certificate_verifier(c.servers);
    ASSERT_NE(verifier, nullptr);
    EXPECT_EQ(gather(c.servers, verifier), c.relays);
    EXPECT_FALSE(sink.events_for(kTarget).empty());
  }
  EXPECT_EQ(server.counters().allocations, 0);

  // Now a certificate naming the relay itself.
  rtc::test::TurnServerOptions good;
  const Key good_key = ec_key();
  good.tls_chain_pem = pem_of(ca.leaf("IP:127.0.0.1", good_key)) + pem_of(ca.intermediate);
  good.tls_key_pem = pem_of(good_key);
  rtc::test::TurnServer trusted(good);
  const std::vector<rtc::IceServer> servers{
      trusted.ice_server(rtc::test::TurnServer::Transport::Tls)};
  EXPECT_EQ(gather(servers, build_relay_certificate_verifier(servers, ca.anchors())), 1u);
  EXPECT_EQ(trusted.counters().allocations, 1);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
