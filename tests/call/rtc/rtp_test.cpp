// RTP, RTCP and dependency-descriptor coding, and what outside bytes of any
// shape do to the readers.
#include "call/rtc/rtp.hpp"

#include <gtest/gtest.h>

#include <random>

#include "call/rtc/candidate.hpp"
#include "call/rtc/dependency_descriptor.hpp"
#include "call/rtc/sdp.hpp"
#include "call/rtc/stun.hpp"

namespace tavrin::call::rtc {
namespace {
namespace TAVRIN_UNITY_ID {

TEST(Rtp, PacketsSurviveTheRoundTripWithTheirExtensions) {
  struct Case {
    const char* name;
    rtp::ExtensionMap map;
    std::size_t descriptor_bytes;
    bool two_byte;
  };
  const Case cases[] = {
      {"no extensions", {}, 0, false},
      {"one-byte form", {4, 3, 11}, 3, false},
      // A descriptor with a structure can outgrow 16 bytes.
      {"two-byte form", {4, 3, 11}, 40, true},
      {"ids above 14", {4, 3, 200}, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtp::Packet p;
    p.marker = true;
    p.payload_type = 96;
    p.sequence = 65535;
    p.timestamp = 0xDEADBEEF;
    p.ssrc = 0x01020304;
    p.mid = "1";
    p.transport_sequence = 777;
    p.dependency_descriptor.assign(c.descriptor_bytes, 0xA5);
    p.payload = {1, 2, 3, 4, 5};
    const auto bytes = rtp::write(p, c.map);
    if (c.map.mid != 0) {
      EXPECT_EQ(bytes[12] == 0xBE && bytes[13] == 0xDE, !c.two_byte);
    }
    EXPECT_EQ(rtp::header_size(p, c.map) + p.payload.size(), bytes.size());
    const auto back = rtp::parse(bytes, c.map);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->marker);
    EXPECT_EQ(back->payload_type, 96);
    EXPECT_EQ(back->sequence, 65535);
    EXPECT_EQ(back->timestamp, 0xDEADBEEF);
    EXPECT_EQ(back->ssrc, 0x01020304u);
    EXPECT_EQ(back->payload, p.payload);
    if (c.map.mid != 0) {
      EXPECT_EQ(back->mid, "1");
      EXPECT_EQ(back->transport_sequence, 777);
      EXPECT_EQ(back->dependency_descriptor, p.dependency_descriptor);
    }
  }
}

TEST(Rtp, MalformedPacketsAreRefused) {
  rtp::Packet p;
  p.payload = {9, 9, 9, 9};
  p.mid = "0";
  const rtp::ExtensionMap map{4, 0, 0};
  const auto good = rtp::write(p, map);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"too short", {0x80, 96, 0, 1}});
  auto version = good;
  version[0] = 0x40;
  cases.push_back({"version 1", version});
  auto csrcs = good;
  csrcs[0] |= 0x0F;  // fifteen CSRCs that are not there
  cases.push_back({"csrc count past the end", csrcs});
  auto extension = good;
  extension[15] = 0xFF;  // extension length far past the end
  cases.push_back({"extension past the end", extension});
  auto element = good;
  element[16] = 0x4F;  // one-byte element of 16 bytes in a 4-byte block
  cases.push_back({"element past its block", element});
  auto padding = good;
  padding[0] |= 0x20;
  padding.back() = 200;
  cases.push_back({"padding longer than the payload", padding});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(rtp::parse(c.bytes, map).has_value());
  }
}

TEST(Rtp, SequenceNumbersUnwrapAcrossTheirWrap) {
  rtp::SequenceUnwrapper u;
  EXPECT_EQ(u.unwrap(65534), 65534);
  EXPECT_EQ(u.unwrap(65535), 65535);
  EXPECT_EQ(u.unwrap(0), 65536);
  EXPECT_EQ(u.unwrap(65535), 65535);  // late, before the wrap
  EXPECT_EQ(u.unwrap(2), 65538);
  EXPECT_TRUE(rtp::newer(1, 65535));
  EXPECT_FALSE(rtp::newer(65535, 1));
}

TEST(Rtcp, CompoundReportsRoundTrip) {
  rtcp::SenderReport sr;
  sr.ssrc = 11;
  sr.ntp = 0x0123456789ABCDEFull;
  sr.rtp_timestamp = 42;
  sr.packet_count = 7;
  sr.octet_count = 700;
  sr.blocks.push_back({22, 64, -5, 70000, 3, 0x11223344, 65536});
  rtcp::ReceiverReport rr;
  rr.ssrc = 12;
  rr.blocks.push_back({23, 0, 1000, 1, 2, 3, 4});
  std::vector<std::uint8_t> out;
  rtcp::write(sr, out);
  rtcp::write(rr, out);
  rtcp::write(rtcp::Sdes{11, "cname-x"}, out);
  rtcp::write(rtcp::Bye{{11, 12}}, out);
  rtcp::write(rtcp::Pli{1, 2}, out);
  rtcp::Fir fir;
  fir.sender_ssrc = 1;
  fir.entries.push_back({3, 9});
  rtcp::write(fir, out);
  const auto messages = rtcp::parse(out);
  ASSERT_EQ(messages.size(), 6u);
  const auto& sr2 = std::get<rtcp::SenderReport>(messages[0]);
  EXPECT_EQ(sr2.ntp, sr.ntp);
  ASSERT_EQ(sr2.blocks.size(), 1u);
  EXPECT_EQ(sr2.blocks[0].cumulative_lost, -5);
  EXPECT_EQ(sr2.blocks[0].fraction_lost, 64);
  EXPECT_EQ(sr2.blocks[0].last_sender_report, 0x11223344u);
  EXPECT_EQ(std::get<rtcp::ReceiverReport>(messages[1]).blocks[0].cumulative_lost, 1000);
  EXPECT_EQ(std::get<rtcp::Sdes>(messages[2]).cname, "cname-x");
  EXPECT_EQ(std::get<rtcp::Bye>(messages[3]).ssrcs, (std::vector<std::uint32_t>{11, 12}));
  EXPECT_EQ(std::get<rtcp::Pli>(messages[4]).media_ssrc, 2u);
  EXPECT_EQ(std::get<rtcp::Fir>(messages[5]).entries[0].sequence, 9);
}

TEST(Rtcp, NackListsAcrossTheWrapKeepEverySequence) {
  rtcp::Nack nack{1, 2, {65534, 65535, 0, 3, 40, 41}};
  std::vector<std::uint8_t> out;
  rtcp::write(nack, out);
  const auto messages = rtcp::parse(out);
  ASSERT_EQ(messages.size(), 1u);
  auto got = std::get<rtcp::Nack>(messages[0]).sequences;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::uint16_t>{0, 3, 40, 41, 65534, 65535}));
}

TEST(Rtcp, TransportFeedbackKeepsArrivalsAndLosses) {
  rtcp::TransportFeedback f;
  f.sender_ssrc = 5;
  f.base_sequence = 65530;
  f.reference_time_us = 64000 * 100;
  const std::int64_t base = f.reference_time_us;
  // Small and large gaps, a negative one, a run of losses and a long run.
  const std::vector<std::optional<std::int64_t>> arrivals = {
      base + 250,   base + 1000,  std::nullopt, base + 90000, base + 80000,
      std::nullopt, std::nullopt, std::nullopt, base + 90250};
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    f.packets.push_back({static_cast<std::uint16_t>(f.base_sequence + i), arrivals[i]});
  }
  for (int i = 0; i < 40; ++i) {
    f.packets.push_back({static_cast<std::uint16_t>(f.base_sequence + f.packets.size()),
                         base + 90250 + 250 * (i + 1)});
  }
  std::vector<std::uint8_t> out;
  rtcp::write(f, out);
  EXPECT_EQ(out.size() % 4, 0u);
  const auto messages = rtcp::parse(out);
  ASSERT_EQ(messages.size(), 1u);
  const auto& back = std::get<rtcp::TransportFeedback>(messages[0]);
  ASSERT_EQ(back.packets.size(), f.packets.size());
  for (std::size_t i = 0; i < f.packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back.packets[i].sequence, f.packets[i].sequence);
    ASSERT_EQ(back.packets[i].arrival_us.has_value(), f.packets[i].arrival_us.has_value());
    if (f.packets[i].arrival_us) {
      EXPECT_EQ(*back.packets[i].arrival_us, *f.packets[i].arrival_us);
    }
  }
}

TEST(Rtcp, MalformedMessagesEndTheReadingWithoutHarm) {
  std::vector<std::uint8_t> good;
  rtcp::write(rtcp::Pli{1, 2}, good);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t messages;
  };
  std::vector<Case> cases;
  auto length = good;
  length[3] = 200;
  cases.push_back({"length past the end", length, 0});
  auto after = good;
  after.insert(after.end(), {0x80, 200, 0, 50});  // an SR that is not there
  cases.push_back({"a good one, then a truncated one", after, 1});
  std::vector<std::uint8_t> sdes = {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 40, 'a', 'b'};
  cases.push_back({"an SDES item past its packet", sdes, 0});
  std::vector<std::uint8_t> tcc = {0x8F, 205, 0, 4, 0,    0,    0, 1, 0, 0,
                                   0,    2,   0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  cases.push_back({"feedback announcing more than it holds", tcc, 0});
  std::vector<std::uint8_t> report = {0x9F, 201, 0, 1, 0, 0, 0, 1};
  cases.push_back({"report blocks that are not there", report, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtcp::parse(c.bytes).size(), c.messages);
  }
}

TEST(DependencyDescriptor, FramesAndTheirStructureRoundTrip) {
  const dd::Structure structure = dd::single_layer_structure(1280, 720);
  dd::Descriptor key;
  key.start_of_frame = true;
  key.frame_number = 65535;
  key.template_id = 0;
  key.structure = structure;
  const auto key_bytes = dd::write(key);
  const auto key_back = dd::read(key_bytes, nullptr);
  ASSERT_TRUE(key_back.has_value());
  ASSERT_TRUE(key_back->structure.has_value());
  EXPECT_EQ(key_back->structure->templates.size(), 2u);
  EXPECT_EQ(key_back->structure->resolutions, (std::vector<std::pair<int, int>>{{1280, 720}}));
  EXPECT_TRUE(key_back->start_of_frame);
  EXPECT_FALSE(key_back->end_of_frame);
  EXPECT_EQ(key_back->frame_number, 65535);
  EXPECT_TRUE(dd::fdiffs_of(*key_back, *key_back->structure).empty());

  dd::Descriptor delta;
  delta.end_of_frame = true;
  delta.frame_number = 0;
  delta.template_id = 1;
  const auto delta_bytes = dd::write(delta);
  EXPECT_EQ(delta_bytes.size(), 3u);
  const auto delta_back = dd::read(delta_bytes, &*key_back->structure);
  ASSERT_TRUE(delta_back.has_value());
  EXPECT_EQ(dd::fdiffs_of(*delta_back, structure), std::vector<int>{1});

  dd::Descriptor custom = delta;
  custom.custom_fdiffs = std::vector<int>{1, 3, 300};
  const auto custom_back = dd::read(dd::write(custom), &structure);
  ASSERT_TRUE(custom_back.has_value());
  EXPECT_EQ(dd::fdiffs_of(*custom_back, structure), (std::vector<int>{1, 3, 300}));

  // Extended fields without any structure to read them by, and a template
  // the structure does not have.
  EXPECT_FALSE(dd::read(dd::write(custom), nullptr).has_value());
  dd::Descriptor unknown = custom;
  unknown.template_id = 9;
  EXPECT_FALSE(dd::read(dd::write(unknown), &structure).has_value());
  auto truncated = key_bytes;
  truncated.resize(6);
  EXPECT_FALSE(dd::read(truncated, nullptr).has_value());
}

// Every reader of outside bytes takes any bytes at all without harm; the
// sanitizer build runs this too.
TEST(Malformed, RandomBytesNeverHurtTheReaders) {
  std::mt19937 random(20240611);
  const rtp::ExtensionMap map{4, 3, 11};
  const dd::Structure structure = dd::single_layer_structure(640, 360);
  std::vector<std::uint8_t> seed_rtp;
  {
    rtp::Packet p;
    p.mid = "0";
    p.transport_sequence = 1;
    p.dependency_descriptor = dd::write(dd::Descriptor{true, true, 0, 1, structure, {}});
    p.payload.assign(30, 7);
    seed_rtp = rtp::write(p, map);
  }
  std::vector<std::uint8_t> seed_rtcp;
  {
    rtcp::TransportFeedback f;
    f.packets = {{0, 1000}, {1, std::nullopt}, {2, 5000}};
    rtcp::write(f, seed_rtcp);
    rtcp::write(rtcp::Nack{1, 2, {5, 6}}, seed_rtcp);
  }
  for (int round = 0; round < 4000; ++round) {
    // Half the time a valid message with some bytes changed, else noise.
    std::vector<std::uint8_t> bytes;
    const int shape = round % 4;
    if (shape == 0) {
      bytes = seed_rtp;
    } else if (shape == 1) {
      bytes = seed_rtcp;
    } else {
      bytes.resize(random() % 200);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    }
    if (shape < 2 && !bytes.empty()) {
      for (int flips = 0; flips < 3; ++flips) {
        bytes[random() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
      }
      bytes.resize(random() % (bytes.size() + 1));
    }
    (void)rtp::parse(bytes, map);
    (void)rtcp::parse(bytes);
    (void)dd::read(bytes, &structure);
    (void)dd::read(bytes, nullptr);
    (void)stun::parse(bytes);
    const std::string text(bytes.begin(), bytes.end());
    (void)sdp::parse("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=video 9 X 96\r\na=" + text);
    (void)parse_candidate("candidate:" + text);
  }
  SUCCEED();
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::rtc
