#include "call/ogg_opus.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/call/test_util.hpp"
#include "tests/support/tool_util.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

// A 20 ms CELT fullband frame (TOC config 31, code 0) holding silence.
const Bytes kVoice20ms = {0xF8, 0xFF, 0xFE};

std::vector<Bytes> voice_packets(std::size_t n) {
  return std::vector<Bytes>(n, kVoice20ms);
}

struct Page {
  std::uint8_t type;
  std::uint64_t granule;
  std::uint32_t sequence;
  std::vector<std::uint8_t> lacing;
  bool crc_ok;
};

std::uint64_t le(const Bytes& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// Walks the pages; fails the test on a malformed layout.
std::vector<Page> pages_of(const Bytes& file) {
  std::vector<Page> pages;
  std::size_t at = 0;
  while (at < file.size()) {
    EXPECT_EQ(std::string(file.begin() + at, file.begin() + at + 4), "OggS");
    std::size_t nseg = file[at + 26];
    Page p{file[at + 5], le(file, at + 6, 8), static_cast<std::uint32_t>(le(file, at + 18, 4)),
           Bytes(file.begin() + at + 27, file.begin() + at + 27 + nseg), false};
    std::size_t body = 0;
    for (auto l : p.lacing) body += l;
    std::size_t end = at + 27 + nseg + body;
    Bytes copy(file.begin() + at, file.begin() + end);
    std::uint32_t stored = static_cast<std::uint32_t>(le(copy, 22, 4));
    for (int i = 0; i < 4; ++i) copy[22 + i] = 0;
    p.crc_ok = ogg_crc32(copy) == stored;
    EXPECT_EQ(le(file, at + 14, 4), 0x5EEDu);
    pages.push_back(std::move(p));
    at = end;
  }
  return pages;
}

TEST(OpusPacket, SamplesFromTheTocByte) {
  struct Case {
    Bytes packet;
    std::uint32_t samples;
  };
  const Case cases[] = {
      {{}, 0},
      {{0x78}, 960},         // hybrid, 20 ms, one frame
      {{0xFB, 0x03}, 2880},  // CELT 20 ms, code 3, three frames
      {{0x1B, 0x02}, 5760},  // SILK 60 ms, code 3, two frames
      {{0x1B}, 0},           // code 3 without its count byte
      {{0x00}, 480},         // SILK 10 ms
      {{0x09}, 1920},        // SILK 40 ms, two frames (code 1)
      {{0x72}, 960},         // hybrid 10 ms, code 2
      {{0x80}, 120},         // CELT 2.5 ms
      {kVoice20ms, 960},
  };
  for (const Case& c : cases) EXPECT_EQ(opus_packet_samples(c.packet), c.samples);
}

TEST(OggOpus, ChecksumIsTheOggVariant) {
  EXPECT_EQ(ogg_crc32(test::bytes_of("123456789")), 0x89A1897Fu);
}

TEST(OggOpus, PagesFollowThePacketAndSegmentLimits) {
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    // Audio pages: (packets, granule); header pages are checked for all.
    std::vector<std::pair<std::size_t, std::uint64_t>> audio;
  };
  std::vector<Bytes> with_empty = voice_packets(3);
  with_empty.insert(with_empty.begin() + 1, Bytes{});
  const Case cases[] = {
      {"120 packets of 20 ms", voice_packets(120), {{50, 48312}, {50, 96312}, {20, 115512}}},
      {"a single packet", voice_packets(1), {{1, 1272}}},
      {"no packets", {}, {{0, 312}}},
      {"empty packets are skipped", with_empty, {{3, 3192}}},
      {"the segment limit starts a new page",
       {Bytes(255 * 100, 0xF8), Bytes(255 * 100, 0xF8), Bytes(255 * 100, 0xF8)},
       {{2, 312 + 2 * 960}, {1, 312 + 3 * 960}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = write_ogg_opus(c.packets, 1, 0x5EED);
    auto pages = pages_of(file);
    ASSERT_EQ(pages.size(), 2 + c.audio.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].sequence, i);
      EXPECT_TRUE(pages[i].crc_ok) << i;
      EXPECT_LE(pages[i].lacing.size(), 255u);
      EXPECT_EQ(pages[i].type, i == 0 ? 2 : i + 1 == pages.size() ? 4 : 0) << i;
    }
    EXPECT_EQ(pages[0].granule, 0u);
    EXPECT_EQ(pages[0].lacing, Bytes{19});
    EXPECT_EQ(pages[1].lacing, Bytes{22});
    for (std::size_t i = 0; i < c.audio.size(); ++i) {
      const Page& p = pages[2 + i];
      std::size_t packets = 0;
      for (auto l : p.lacing) packets += l < 255;
      EXPECT_EQ(packets, c.audio[i].first) << i;
      EXPECT_EQ(p.granule, c.audio[i].second) << i;
    }
  }
}

TEST(OggOpus, HeadersAndLacingBytes) {
  Bytes file = write_ogg_opus(std::vector<Bytes>{Bytes(255, 0xF8)}, 2, 0x5EED);
  auto head = opus_head(2);
  EXPECT_EQ(Bytes(file.begin() + 28, file.begin() + 47), Bytes(head.begin(), head.end()));
  EXPECT_EQ(Bytes(head.begin(), head.end()), (Bytes{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2,
                                                    0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0}));
  std::string tags(file.begin() + 47 + 28, file.begin() + 47 + 28 + 22);
  EXPECT_EQ(tags, std::string("OpusTags\x06\0\0\0tavrin\0\0\0\0", 22));
  EXPECT_EQ(pages_of(file)[2].lacing, (Bytes{255, 0}));
}

TEST(OggOpus, ReadersAcceptTheFile) {
  if (!tavrin::test::have_tool("opusinfo") || !tavrin::test::have_tool("ffprobe")) {
    GTEST_SKIP() << "opusinfo or ffprobe is not installed";
  }
  Bytes file = write_ogg_opus(voice_packets(120), 1, 0x5EED);
  tavrin::test::ToolRun info = tavrin::test::run_tool("opusinfo", file, "opus");
  EXPECT_EQ(info.exit_code, 0) << info.output;
  EXPECT_NE(info.output.find("Pre-skip: 312"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Packet duration:   20.0ms (max),   20.0ms (avg),   20.0ms (min)"),
            std::string::npos)
      << info.output;
  // The granule counts from the pre-skip on: the last one is 312 + 120 x 960.
  // opusinfo starts the stream at the first page's start (312) and then drops
  // the pre-skip; ffprobe starts it at 312 samples.
  EXPECT_NE(info.output.find("Playback length: 0m:02.393s"), std::string::npos) << info.output;
  EXPECT_EQ(info.output.find("WARNING"), std::string::npos) << info.output;
  EXPECT_EQ(info.output.find("ERROR"), std::string::npos) << info.output;

  auto probe = tavrin::test::ffprobe_streams(file, "opus");
  ASSERT_TRUE(probe.has_value());
  EXPECT_NE(probe->find("codec_name=opus"), std::string::npos) << *probe;
  EXPECT_NE(probe->find("channels=1"), std::string::npos) << *probe;
  EXPECT_NE(probe->find("nb_streams=1"), std::string::npos) << *probe;
  EXPECT_NE(probe->find("duration_ts=115512"), std::string::npos) << *probe;
  EXPECT_NE(probe->find("start_pts=312"), std::string::npos) << *probe;

  // A changed byte breaks its page's checksum, which the reader notices.
  Bytes bad = file;
  bad[bad.size() - 10] ^= 0x40;
  tavrin::test::ToolRun broken = tavrin::test::run_tool("opusinfo", bad, "opus");
  EXPECT_NE(broken.output.find("WARNING"), std::string::npos) << broken.output;
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
