#include "call/sframe.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "base/json/reader.hpp"
#include "tests/call/test_util.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using test::bytes_of;
using test::from_hex;
using Kind = SframeError::Kind;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

const json::Value& vectors() {
  static json::Value v = [] {
    auto text = test::fixture("rfc9605-test-vectors.json");
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().text());
    return parsed ? *parsed : json::Value();
  }();
  return v;
}

// The named list of the published vectors; empty when the file is missing.
const json::Array& vector_list(std::string_view key) {
  static const json::Array none;
  const json::Value* list = vectors().find(key);
  return list && list->if_array() ? *list->if_array() : none;
}

std::uint64_t u64_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr) return 0;
  if (auto u = m->if_u64()) return *u;
  if (auto i = m->if_i64()) return static_cast<std::uint64_t>(*i);
  return 0;
}

Bytes hex_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->if_string() ? from_hex(*m->if_string()) : Bytes{};
}

TEST(SframeHeader, MatchesRfcEncodingsBothWays) {
  const json::Array& headers = vector_list("header");
  ASSERT_GT(headers.size(), 200u);
  for (const json::Value& h : headers) {
    std::uint64_t kid = u64_of(h, "kid"), ctr = u64_of(h, "ctr");
    Bytes encoded = hex_of(h, "encoded");
    EXPECT_EQ(sframe_header(kid, ctr), encoded) << kid << " " << ctr;
    auto parsed = parse_sframe_header(encoded);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, (SframeHeader{kid, ctr, encoded.size()}));
  }
}

TEST(SframeHeader, ShortestForms) {
  struct Case {
    std::uint64_t kid, ctr;
    const char* hex;
  };
  for (auto c : {Case{5, 0, "50"}, Case{300, 9, "98012c09"}, Case{7, 7, "77"}, Case{8, 8, "880808"},
                 Case{kMax, 0, "f0ffffffffffffffff"}}) {
    EXPECT_EQ(sframe_header(c.kid, c.ctr), from_hex(c.hex)) << c.hex;
  }
}

TEST(SframeHeader, TruncatedHeadersAreRefused) {
  for (const char* hex : {"", "80", "08", "9001", "1f00000000000000"}) {
    EXPECT_FALSE(parse_sframe_header(from_hex(hex)).has_value()) << hex;
  }
}

// Suites 4 and 5 are the AES-GCM suites; the vectors carry metadata, which
// goes into the AAD after the header.
TEST(SframeVectors, ReproduceAesGcmSuites) {
  int checked = 0;
  ASSERT_FALSE(vector_list("sframe").empty());
  for (const json::Value& v : vector_list("sframe")) {
    std::uint64_t id = u64_of(v, "cipher_suite");
    if (id != 4 && id != 5) continue;
    ++checked;
    SCOPED_TRACE(id);
    auto suite = id == 4 ? SframeSuite::Aes128GcmSha256 : SframeSuite::Aes256GcmSha512;
    std::uint64_t kid = u64_of(v, "kid"), ctr = u64_of(v, "ctr");
    Bytes base_key = hex_of(v, "base_key"), metadata = hex_of(v, "metadata");

    SframeKeyMaterial m = derive_sframe_key_and_salt(suite, kid, base_key);
    EXPECT_EQ(m.secret, hex_of(v, "sframe_secret"));
    EXPECT_EQ(m.key, hex_of(v, "sframe_key"));
    EXPECT_EQ(Bytes(m.salt.begin(), m.salt.end()), hex_of(v, "sframe_salt"));
    auto nonce = sframe_nonce(m.salt, ctr);
    EXPECT_EQ(Bytes(nonce.begin(), nonce.end()), hex_of(v, "nonce"));
    Bytes aad = sframe_header(kid, ctr);
    aad.insert(aad.end(), metadata.begin(), metadata.end());
    EXPECT_EQ(aad, hex_of(v, "aad"));
    EXPECT_EQ(seal_sframe(suite, m, kid, ctr, metadata, hex_of(v, "pt")), hex_of(v, "ct"));

    // A receiver holding the base key in the KID's slot opens the vector's frame.
    SframeContext receiver(suite, bytes_of("call"));
    ASSERT_TRUE(receiver.set_key(kid & 0xF, base_key, 0).has_value());
    auto opened = receiver.unprotect(metadata, hex_of(v, "ct"));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, hex_of(v, "pt"));
  }
  EXPECT_EQ(checked, 2);
}

class SframePair : public ::testing::TestWithParam<SframeSuite> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(alice.set_key(1, key, 1).has_value());
    ASSERT_TRUE(bob.set_key(1, key, 2).has_value());
  }
  Bytes key = bytes_of("shared call key of epoch one");
  Bytes payload = bytes_of("an encoded frame");
  SframeContext alice{GetParam(), bytes_of("call")};
  SframeContext bob{GetParam(), bytes_of("call")};
};

TEST_P(SframePair, RoundTripsWithCountersAndKidLayout) {
  for (std::uint64_t n = 0; n < 3; ++n) {
    auto frame = alice.protect(2, {}, payload);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->size(), payload.size() + parse_sframe_header(*frame)->size + 16);
    auto h = parse_sframe_header(*frame);
    EXPECT_EQ(h->ctr, n);
    EXPECT_EQ(h->kid & 0xF, 1u);            // epoch slot
    EXPECT_EQ((h->kid >> 4) & 0xFFFF, 1u);  // own index
    EXPECT_EQ((h->kid >> 20) & 0xF, 2u);    // stream kind
    EXPECT_EQ(h->kid >> 24, SframeContextProbe::sender_tag(alice));
    auto opened = bob.unprotect({}, *frame);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, payload);
  }
  // An empty payload is still sealed and opens to nothing.
  auto empty = alice.protect(0, {}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(bob.unprotect({}, *empty), Bytes{});
}

TEST_P(SframePair, AlteredOrShortFramesFailAuthentication) {
  Bytes frame = *alice.protect(0, {}, payload);
  std::size_t header = parse_sframe_header(frame)->size;
  // The counter byte sits at the end of the header once CTR >= 8; here CTR 0
  // is in the first byte, so flip bit 0 of it, then a ciphertext and a tag byte.
  for (std::size_t at : {std::size_t{0}, header + 1, frame.size() - 1}) {
    Bytes bad = frame;
    bad[at] ^= 0x01;
    EXPECT_EQ(bob.unprotect({}, bad).error().kind, Kind::AuthenticationFailed) << at;
  }
  EXPECT_EQ(bob.unprotect(bytes_of("other"), frame).error().kind, Kind::AuthenticationFailed);
  for (std::size_t keep : {header, header + 15}) {
    Bytes cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(keep));
    EXPECT_EQ(bob.unprotect({}, cut).error().kind, Kind::AuthenticationFailed) << keep;
  }
  for (const char* hex : {"", "80", "08"}) {
    EXPECT_EQ(bob.unprotect({}, from_hex(hex)).error(), (SframeError{Kind::MalformedFrame, 0}));
  }
  // The untouched frame still opens: failures store nothing and change nothing.
  EXPECT_EQ(bob.unprotect({}, frame), payload);
}

INSTANTIATE_TEST_SUITE_P(Suites, SframePair,
                         ::testing::Values(SframeSuite::Aes128GcmSha256,
                                           SframeSuite::Aes256GcmSha512));

TEST(SframeKeys, UnknownAndOwnKeys) {
  Bytes key = bytes_of("k");
  SframeContext a(SframeSuite::Aes128GcmSha256, {});
  EXPECT_EQ(a.protect(0, {}, bytes_of("x")).error(), (SframeError{Kind::UnknownKey, 0}));

  ASSERT_TRUE(a.set_key(4, key, 7).has_value());
  Bytes mine = *a.protect(0, {}, bytes_of("x"));
  std::uint64_t kid = parse_sframe_header(mine)->kid;
  // Our own frame back: the KID was derived for sending.
  EXPECT_EQ(a.unprotect({}, mine).error(), (SframeError{Kind::OwnKey, kid}));

  // Another context with the same own index: refused by the index bits.
  SframeContext twin(SframeSuite::Aes128GcmSha256, {});
  ASSERT_TRUE(twin.set_key(4, key, 7).has_value());
  EXPECT_EQ(twin.unprotect({}, mine).error(), (SframeError{Kind::OwnKey, kid}));

  // A receiver without a base key in slot 4.
  SframeContext other(SframeSuite::Aes128GcmSha256, {});
  ASSERT_TRUE(other.set_key(5, key, 8).has_value());
  EXPECT_EQ(other.unprotect({}, mine).error(), (SframeError{Kind::UnknownKey, kid}));
}

TEST(SframeKeys, CounterExhaustionKeepsTheCounter) {
  SframeContext a(SframeSuite::Aes128GcmSha256, {});
  SframeContext b(SframeSuite::Aes128GcmSha256, {});
  ASSERT_TRUE(a.set_key(0, bytes_of("k"), 1).has_value());
  ASSERT_TRUE(b.set_key(0, bytes_of("k"), 2).has_value());
  std::uint64_t kid = parse_sframe_header(*a.protect(1, {}, bytes_of("x")))->kid;
  ASSERT_TRUE(SframeContextProbe::set_counter(a, kid, kMax - 1));

  Bytes last = *a.protect(1, {}, bytes_of("last"));
  EXPECT_EQ(parse_sframe_header(last)->ctr, kMax - 1);
  EXPECT_EQ(b.unprotect({}, last), bytes_of("last"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(a.protect(1, {}, bytes_of("x")).error(), (SframeError{Kind::CounterExhausted, kid}));
    EXPECT_EQ(SframeContextProbe::counter(a, kid), kMax);
  }
}

TEST(SframeKeys, RekeyingKeepsOrDropsDerivedKeys) {
  SframeContext a(SframeSuite::Aes128GcmSha256, {});
  SframeContext b(SframeSuite::Aes128GcmSha256, {});
  Bytes k1 = bytes_of("first"), k2 = bytes_of("second");
  ASSERT_TRUE(a.set_key(1, k1, 1).has_value());
  ASSERT_TRUE(b.set_key(1, k1, 2).has_value());
  a.protect(0, {}, bytes_of("x"));
  a.protect(0, {}, bytes_of("x"));

  // The identical key again keeps the counter.
  ASSERT_TRUE(a.set_key(1, k1, 1).has_value());
  EXPECT_EQ(parse_sframe_header(*a.protect(0, {}, bytes_of("x")))->ctr, 2u);

  // A different key in the slot restarts at CTR 0 under the new key: the
  // receiver still on the old key cannot read it until it installs the new one.
  ASSERT_TRUE(a.set_key(1, k2, 1).has_value());
  Bytes fresh = *a.protect(0, {}, bytes_of("y"));
  EXPECT_EQ(parse_sframe_header(fresh)->ctr, 0u);
  EXPECT_EQ(b.unprotect({}, fresh).error().kind, Kind::AuthenticationFailed);
  ASSERT_TRUE(b.set_key(1, k2, 2).has_value());
  EXPECT_EQ(b.unprotect({}, fresh), bytes_of("y"));

  // Epoch 17 shares slot 1 with epoch 1: readers on epoch 1 fail until they move.
  SframeContext c(SframeSuite::Aes128GcmSha256, {});
  ASSERT_TRUE(c.set_key(17, k2, 3).has_value());
  Bytes later = *c.protect(0, {}, bytes_of("z"));
  SframeContext d(SframeSuite::Aes128GcmSha256, {});
  ASSERT_TRUE(d.set_key(1, k1, 4).has_value());
  EXPECT_EQ(d.unprotect({}, later).error().kind, Kind::AuthenticationFailed);
  ASSERT_TRUE(d.set_key(17, k2, 4).has_value());
  EXPECT_EQ(d.unprotect({}, later), bytes_of("z"));
  EXPECT_EQ(d.current_epoch(), 17u);
}

TEST(SframeKeys, SetKeyRefusesEmptyKeyAndWideOwnIndex) {
  SframeContext a(SframeSuite::Aes128GcmSha256, {});
  EXPECT_FALSE(a.set_key(1, {}, 1).has_value());
  EXPECT_FALSE(a.set_key(1, bytes_of("k"), 65536).has_value());
  EXPECT_EQ(a.current_epoch(), std::nullopt);
  EXPECT_TRUE(a.set_key(1, bytes_of("k"), 65535).has_value());
}

TEST(SframeKeys, ContextsOfOneParticipantSendUnderDifferentKids) {
  std::set<std::uint64_t> kids;
  for (int i = 0; i < 64; ++i) {
    SframeContext c(SframeSuite::Aes128GcmSha256, {});
    ASSERT_TRUE(c.set_key(3, bytes_of("k"), 9).has_value());
    std::uint64_t kid = parse_sframe_header(*c.protect(1, {}, bytes_of("x")))->kid;
    EXPECT_LT(kid >> 24, 1ULL << 40);
    kids.insert(kid);
  }
  EXPECT_EQ(kids.size(), 64u);
}

TEST(SframeKeys, ReceiveCacheStoresOnlyAuthenticatedKidsAndStaysBounded) {
  Bytes key = bytes_of("group key");
  SframeContext rx(SframeSuite::Aes128GcmSha256, {});
  ASSERT_TRUE(rx.set_key(2, key, 1).has_value());
  SframeContext tx(SframeSuite::Aes128GcmSha256, {});
  ASSERT_TRUE(tx.set_key(2, key, 5).has_value());

  // A made-up KID in a live slot: refused and not kept.
  Bytes forged = sframe_header(0x123452, 0);
  forged.resize(forged.size() + 40, 0xAB);
  EXPECT_EQ(rx.unprotect({}, forged).error().kind, Kind::AuthenticationFailed);
  EXPECT_FALSE(SframeContextProbe::has_key(rx, 0x123452));
  EXPECT_EQ(SframeContextProbe::receive_key_count(rx), 0u);

  // Many genuine senders: the cache keeps the most recently used ones.
  auto frame_from = [&](std::uint64_t tag) {
    SframeContextProbe::set_sender_tag(tx, tag);
    return *tx.protect(0, {}, bytes_of("hi"));
  };
  Bytes first = frame_from(0);
  std::uint64_t first_kid = parse_sframe_header(first)->kid;
  for (std::uint64_t tag = 0; tag < 300; ++tag) {
    ASSERT_EQ(rx.unprotect({}, frame_from(tag)), bytes_of("hi"));
    ASSERT_EQ(rx.unprotect({}, first), bytes_of("hi"));  // keeps tag 0 recent
  }
  EXPECT_EQ(SframeContextProbe::receive_key_count(rx), SframeContext::kMaxReceiveKeys);
  EXPECT_TRUE(SframeContextProbe::has_key(rx, first_kid));
  EXPECT_FALSE(SframeContextProbe::has_key(rx, parse_sframe_header(frame_from(1))->kid));
  // An evicted sender is derived again on its next frame.
  EXPECT_EQ(rx.unprotect({}, frame_from(1)), bytes_of("hi"));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
