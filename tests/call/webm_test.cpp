#include "call/webm.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include "tests/call/test_util.hpp"
#include "tests/support/tool_util.hpp"

namespace tavrin::call {
namespace {
namespace TAVRIN_UNITY_ID {

using test::from_hex;

// Frames of a real 32 x 24 VP8 stream (libvpx): a key frame and a delta frame.
const Bytes kVp8Key = from_hex(
    "d002009d012a2000180000470885858885848802020275aa03f8020821083d00feff4d12fffc5857f1615fc5857ff1"
    "6"
    "15ffcfcceedc5fce600");
const Bytes kVp8Delta = from_hex("b1010001101000180018582ff400087000");
// A 20 ms CELT frame of silence.
const Bytes kOpus20ms = {0xF8, 0xFF, 0xFE};

// A parsed element: its ID, where its ID starts, and its content.
struct Element {
  std::uint32_t id = 0;
  std::size_t offset = 0;
  Bytes content;
  std::vector<Element> children;

  const Element* child(std::uint32_t want) const {
    for (const Element& c : children) {
      if (c.id == want) return &c;
    }
    return nullptr;
  }
  std::vector<const Element*> all(std::uint32_t want) const {
    std::vector<const Element*> out;
    for (const Element& c : children) {
      if (c.id == want) out.push_back(&c);
    }
    return out;
  }
  std::uint64_t uint() const {
    std::uint64_t v = 0;
    for (auto b : content) v = (v << 8) | b;
    return v;
  }
  double real() const { return std::bit_cast<double>(uint()); }
  std::string text() const { return std::string(content.begin(), content.end()); }
};

bool is_master(std::uint32_t id) {
  switch (id) {
    case 0x1A45DFA3:
    case 0x18538067:
    case 0x114D9B74:
    case 0x4DBB:
    case 0x1549A966:
    case 0x1654AE6B:
    case 0xAE:
    case 0xE0:
    case 0xE1:
    case 0x1F43B675:
    case 0x1C53BB6B:
    case 0xBB:
    case 0xB7:
      return true;
    default:
      return false;
  }
}

// Parses EBML elements in [from, to); offsets are relative to `base`.
std::vector<Element> parse(const Bytes& b, std::size_t from, std::size_t to, std::size_t base) {
  std::vector<Element> out;
  std::size_t at = from;
  while (at < to) {
    Element e;
    e.offset = at - base;
    int idlen = std::countl_zero(static_cast<std::uint8_t>(b[at])) + 1;
    for (int i = 0; i < idlen; ++i) e.id = (e.id << 8) | b[at++];
    int szlen = std::countl_zero(static_cast<std::uint8_t>(b[at])) + 1;
    std::uint64_t size = b[at++] & (0xFF >> szlen);
    for (int i = 1; i < szlen; ++i) size = (size << 8) | b[at++];
    EXPECT_LE(at + size, to) << std::hex << e.id;
    if (at + size > to) return out;
    e.content.assign(b.begin() + at, b.begin() + at + size);
    if (is_master(e.id)) e.children = parse(b, at, at + size, e.id == 0x18538067 ? at : base);
    at += size;
    out.push_back(std::move(e));
  }
  return out;
}

struct Parsed {
  std::vector<Element> top;
  const Element* segment = nullptr;
  std::size_t segment_data_start = 0;
};

Parsed parse_file(const Bytes& file) {
  Parsed p;
  p.top = parse(file, 0, file.size(), 0);
  EXPECT_EQ(p.top.size(), 2u);
  if (p.top.size() == 2) p.segment = &p.top[1];
  return p;
}

// (track, time from the file start, key) of every block, in file order.
struct BlockInfo {
  std::uint64_t track;
  std::int64_t time;
  bool key;
  friend bool operator==(const BlockInfo&, const BlockInfo&) = default;
};

std::vector<BlockInfo> blocks_of(const Element& segment) {
  std::vector<BlockInfo> out;
  for (const Element* c : segment.all(0x1F43B675)) {
    std::int64_t start = static_cast<std::int64_t>(c->child(0xE7)->uint());
    for (const Element* b : c->all(0xA3)) {
      const Bytes& d = b->content;
      auto rel = static_cast<std::int16_t>((d[1] << 8) | d[2]);
      out.push_back({d[0] & 0x7Fu, start + rel, d[3] == 0x80});
    }
  }
  return out;
}

std::vector<RecordedFrame> audio_run(std::int64_t from, std::int64_t to) {
  std::vector<RecordedFrame> a;
  for (std::int64_t t = from; t < to; t += 20) a.push_back({kOpus20ms, t, true});
  return a;
}

TEST(Webm, LayoutPositionsAndTracks) {
  std::vector<RecordedFrame> video = {{kVp8Key, 1000, true}, {kVp8Delta, 1033, false}};
  auto audio = audio_run(700, 1100);
  Bytes file = write_webm(video, audio, 1);
  Parsed p = parse_file(file);
  ASSERT_NE(p.segment, nullptr);

  const Element& ebml = p.top[0];
  EXPECT_EQ(ebml.child(0x4282)->text(), "webm");
  EXPECT_EQ(ebml.child(0x4287)->uint(), 4u);
  EXPECT_EQ(ebml.child(0x4285)->uint(), 2u);
  const Element& seg = *p.segment;
  ASSERT_GE(seg.children.size(), 4u);
  EXPECT_EQ(seg.children[0].id, 0x114D9B74u);
  EXPECT_EQ(seg.children[1].id, 0x1549A966u);
  EXPECT_EQ(seg.children[2].id, 0x1654AE6Bu);
  EXPECT_EQ(seg.children.back().id, 0x1C53BB6Bu);

  // Seek positions point at the ID of their target.
  std::map<std::uint64_t, std::size_t> at;
  for (const Element& e : seg.children) at.emplace(e.id, e.offset);
  for (const Element* seek : seg.children[0].all(0x4DBB)) {
    EXPECT_EQ(seek->child(0x53AB)->content.size(), 4u);
    EXPECT_EQ(seek->child(0x53AC)->content.size(), 8u);
    EXPECT_EQ(at.at(seek->child(0x53AB)->uint()), seek->child(0x53AC)->uint());
  }
  // Cues: one per cluster, pointing at it, on the video track.
  auto clusters = seg.all(0x1F43B675);
  auto cues = seg.children.back().all(0xBB);
  ASSERT_EQ(cues.size(), clusters.size());
  for (std::size_t i = 0; i < cues.size(); ++i) {
    EXPECT_EQ(cues[i]->child(0xB3)->uint(), clusters[i]->child(0xE7)->uint());
    EXPECT_EQ(cues[i]->child(0xB7)->child(0xF7)->uint(), 1u);
    EXPECT_EQ(cues[i]->child(0xB7)->child(0xF1)->uint(), clusters[i]->offset);
  }

  const Element& info = seg.children[1];
  EXPECT_EQ(info.child(0x2AD7B1)->uint(), 1'000'000u);
  EXPECT_EQ(info.child(0x4D80)->text(), "tavrin");
  // Last block at 1080 - 700 = 380 ms, plus the 20 ms of the last audio packet.
  EXPECT_EQ(info.child(0x4489)->real(), 400.0);

  auto entries = seg.children[2].all(0xAE);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->child(0x86)->text(), "V_VP8");
  EXPECT_EQ(entries[0]->child(0xE0)->child(0xB0)->uint(), 32u);
  EXPECT_EQ(entries[0]->child(0xE0)->child(0xBA)->uint(), 24u);
  EXPECT_EQ(entries[1]->child(0x86)->text(), "A_OPUS");
  EXPECT_EQ(entries[1]->child(0x63A2)->content.size(), 19u);
  EXPECT_EQ(entries[1]->child(0x56AA)->content, (Bytes{0x63, 0x2E, 0xA0}));
  EXPECT_EQ(entries[1]->child(0x56BB)->content, (Bytes{0x04, 0xC4, 0xB4, 0x00}));
  EXPECT_EQ(entries[1]->child(0xE1)->child(0xB5)->real(), 48000.0);

  // The key frame opens the file at 0 although the audio began 300 ms earlier.
  auto blocks = blocks_of(seg);
  ASSERT_EQ(blocks.size(), 22u);
  EXPECT_EQ(blocks[0], (BlockInfo{1, 0, true}));
  EXPECT_EQ(blocks[1], (BlockInfo{2, 0, true}));
  EXPECT_NE(std::find(blocks.begin(), blocks.end(), BlockInfo{1, 333, false}), blocks.end());
}

TEST(Webm, ChoosesFramesAndClusters) {
  // Blocks are written as (track, time, key); clusters by their start times.
  struct Case {
    const char* name;
    std::vector<RecordedFrame> video, audio;
    std::vector<BlockInfo> blocks;
    std::vector<std::uint64_t> clusters;
    std::size_t tracks;
  };
  Bytes no_start_code = kVp8Key;
  no_start_code[3] = 0;
  const Case cases[] = {
      {"key frames without a start code are skipped",
       {{no_start_code, 0, true},
        {kVp8Delta, 33, false},
        {kVp8Key, 66, true},
        {kVp8Delta, 99, false}},
       {},
       {{1, 0, true}, {1, 33, false}},
       {0},
       2},
      {"no usable key frame: audio only",
       {{no_start_code, 0, true}, {kVp8Delta, 10, false}},
       audio_run(50, 90),
       {{2, 0, true}, {2, 20, true}},
       {0},
       1},
      {"equal times put video first; a key frame opens a cluster",
       {{kVp8Key, 100, true}, {kVp8Delta, 200, false}, {kVp8Key, 1300, true}},
       {{kOpus20ms, 100, true}, {kOpus20ms, 1300, true}, {Bytes{}, 1400, true}},
       {{1, 0, true}, {2, 0, true}, {1, 100, false}, {1, 1200, true}, {2, 1200, true}},
       {0, 1200},
       2},
      {"five seconds without a key frame open a cluster",
       {},
       {{kOpus20ms, 0, true},
        {kOpus20ms, 4999, true},
        {kOpus20ms, 5000, true},
        {kOpus20ms, 9990, true},
        {kOpus20ms, 10020, true}},
       {{2, 0, true}, {2, 4999, true}, {2, 5000, true}, {2, 9990, true}, {2, 10020, true}},
       {0, 5000, 10020},
       1},
      {"no frames at all", {}, {}, {}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse_file(write_webm(c.video, c.audio, 1));
    ASSERT_NE(p.segment, nullptr);
    EXPECT_EQ(blocks_of(*p.segment), c.blocks);
    std::vector<std::uint64_t> starts;
    for (const Element* cl : p.segment->all(0x1F43B675)) starts.push_back(cl->child(0xE7)->uint());
    EXPECT_EQ(starts, c.clusters);
    auto entries = p.segment->child(0x1654AE6B)->all(0xAE);
    ASSERT_EQ(entries.size(), c.tracks);
    EXPECT_EQ(entries.back()->child(0xD7)->uint(), 2u);  // audio stays track 2
    for (const Element* cue : p.segment->child(0x1C53BB6B)->all(0xBB)) {
      EXPECT_EQ(cue->child(0xB7)->child(0xF7)->uint(), c.tracks == 2 ? 1u : 2u);
    }
  }
  Parsed empty = parse_file(write_webm({}, {}, 1));
  EXPECT_EQ(empty.segment->child(0x1549A966)->child(0x4489)->real(), 0.0);
  EXPECT_TRUE(empty.segment->child(0x1C53BB6B)->content.empty());
}

TEST(Webm, SizesUseTheShortestVintButNeverAllOnes) {
  // A SimpleBlock of 127 bytes: 4 bytes of block header plus 123 of data.
  std::vector<RecordedFrame> audio = {{Bytes(123, 0xF8), 0, true}};
  Bytes file = write_webm({}, audio, 1);
  const Bytes needle = {0xA3, 0x40, 0x7F, 0x82};
  EXPECT_NE(std::search(file.begin(), file.end(), needle.begin(), needle.end()), file.end());
  std::vector<RecordedFrame> smaller = {{Bytes(122, 0xF8), 0, true}};
  Bytes file2 = write_webm({}, smaller, 1);
  const Bytes needle2 = {0xA3, 0xFE, 0x82};
  EXPECT_NE(std::search(file2.begin(), file2.end(), needle2.begin(), needle2.end()), file2.end());
}

TEST(Webm, SortIsStableByTimeThenTrack) {
  Bytes a = {1}, b = {2}, c = {3}, d = {4};
  std::vector<WebmBlock> blocks;
  for (int round = 0; round < 8; ++round) {  // more than 20 entries
    blocks.push_back({10, 2, true, a});
    blocks.push_back({10, 1, true, b});
    blocks.push_back({5, 2, true, c});
    blocks.push_back({10, 2, true, d});
  }
  sort_webm_frames(blocks);
  std::string order;
  for (const WebmBlock& w : blocks) order += static_cast<char>('0' + w.data[0]);
  EXPECT_EQ(order,
            "33333333"
            "22222222"
            "1414141414141414");
}

TEST(Webm, ReadersAcceptTheFile) {
  if (!tavrin::test::have_tool("mkvinfo") || !tavrin::test::have_tool("ffprobe")) {
    GTEST_SKIP() << "mkvinfo or ffprobe is not installed";
  }
  std::vector<RecordedFrame> video;
  for (int i = 0; i < 60; ++i) {
    video.push_back({i % 30 == 0 ? kVp8Key : kVp8Delta, 1000 + i * 33, i % 30 == 0});
  }
  auto audio = audio_run(1000, 3000);
  Bytes file = write_webm(video, audio, 1);

  tavrin::test::ToolRun info = tavrin::test::run_tool("mkvinfo", file, "webm");
  EXPECT_EQ(info.exit_code, 0) << info.output;
  EXPECT_NE(info.output.find("Document type: webm"), std::string::npos) << info.output;
  // Last block at 1980 ms plus 20 ms of audio.
  EXPECT_NE(info.output.find("Duration: 00:00:02.000000000"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Codec ID: V_VP8"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Codec ID: A_OPUS"), std::string::npos) << info.output;
  EXPECT_EQ(info.output.find("Error"), std::string::npos) << info.output;

  auto probe = tavrin::test::ffprobe_streams(file, "webm");
  ASSERT_TRUE(probe.has_value());
  EXPECT_NE(probe->find("nb_streams=2"), std::string::npos) << *probe;
  EXPECT_NE(probe->find("codec_name=vp8"), std::string::npos) << *probe;
  EXPECT_NE(probe->find("codec_name=opus"), std::string::npos) << *probe;
  EXPECT_NE(probe->find("width=32"), std::string::npos) << *probe;
  EXPECT_NE(probe->find("duration=2.000000"), std::string::npos) << *probe;
  EXPECT_EQ(probe->find("rror"), std::string::npos) << *probe;

  // Audio only: one stream.
  auto audio_only = tavrin::test::ffprobe_streams(write_webm({}, audio, 1), "webm");
  EXPECT_NE(audio_only->find("nb_streams=1"), std::string::npos) << *audio_only;
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call
