// The receive side of an Opus stream: play-out after a short hold, gaps
// filled from redundancy or concealed, late and broken packets left out,
// and the hold bounded.
#include "call/media/jitter_buffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "call/media/opus_codec.hpp"

namespace tavrin::call::media {
namespace {
namespace TAVRIN_UNITY_ID {

// 20 ms Opus packets of a 440 Hz tone, with in-band redundancy.
std::vector<std::vector<std::uint8_t>> tone_packets(int count) {
  OpusSettings settings;
  auto encoder = OpusEncoder::create(settings);
  encoder->set_expected_loss(20);
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::int16_t> pcm(960);
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < 960; ++i) {
      pcm[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * (p * 960 + i) / 48000.0));
    }
    out.push_back(encoder->encode(pcm.data(), 960));
  }
  return out;
}

struct Played {
  double rms = 0;
  JitterStats stats;
};

// Inserts the packets not in `lost` as they would arrive in real time and
// pulls 10 ms at a time; answers the loudness of what was played once
// started, and the statistics.
Played play(const std::vector<std::vector<std::uint8_t>>& packets, std::set<int> lost) {
  AudioJitterBuffer buffer;
  std::int16_t out[480];
  double energy = 0;
  int samples = 0;
  std::int64_t now = 1000;
  for (std::size_t p = 0; p < packets.size(); ++p) {
    if (!lost.contains(static_cast<int>(p))) {
      buffer.insert(static_cast<std::uint16_t>(p), static_cast<std::uint32_t>(p * 960), packets[p],
                    now);
    }
    for (int tick = 0; tick < 2; ++tick) {
      buffer.pull(out, 480, now);
      now += 10;
      if (p > 10) {
        for (short s : out) energy += double(s) * s;
        samples += 480;
      }
    }
  }
  return Played{samples > 0 ? std::sqrt(energy / samples) : 0, buffer.stats()};
}

TEST(AudioJitterBuffer, PlaysWhatArrivesAndFillsWhatDoesNot) {
  const auto packets = tone_packets(60);
  struct Case {
    const char* name;
    std::set<int> lost;
    bool recovered;  // from the next packet's redundancy
    bool concealed;
  };
  const Case cases[] = {
      {"nothing lost", {}, false, false},
      {"one lost: its redundancy rides in the next", {30}, true, false},
      {"two in a row lost: the first cannot be rebuilt", {30, 31}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Played played = play(packets, c.lost);
    EXPECT_GT(played.rms, 2000);  // the tone, not silence
    EXPECT_EQ(played.stats.fec_recovered > 0, c.recovered);
    EXPECT_EQ(played.stats.concealed_samples > 0, c.concealed);
    EXPECT_GT(played.stats.total_samples_received, 40u * 960);
    EXPECT_GT(played.stats.jitter_buffer_emitted_count, 0u);
  }
}

TEST(AudioJitterBuffer, LateBrokenAndExcessPacketsAreLeftOut) {
  const auto packets = tone_packets(10);
  AudioJitterBuffer buffer;
  std::int16_t out[480];
  for (int p = 0; p < 10; ++p) {
    buffer.insert(static_cast<std::uint16_t>(p), static_cast<std::uint32_t>(p * 960), packets[p],
                  0);
  }
  for (int i = 0; i < 12; ++i) buffer.pull(out, 480, 0);
  const auto before = buffer.stats().packets_discarded;
  // Its play time has passed.
  buffer.insert(0, 0, packets[0], 0);
  // Not Opus at all, and empty.
  const std::vector<std::uint8_t> garbage(40, 0xFF);
  buffer.insert(11, 11 * 960, garbage, 0);
  buffer.insert(12, 12 * 960, {}, 0);
  EXPECT_EQ(buffer.stats().packets_discarded, before + 3);

  // A stream that never plays out holds a bounded number of packets.
  AudioJitterBuffer flooded;
  for (int p = 0; p < 500; ++p) {
    flooded.insert(static_cast<std::uint16_t>(p), static_cast<std::uint32_t>(p * 960), packets[0],
                   0);
  }
  EXPECT_EQ(flooded.stats().packets_discarded, 300u);
}

TEST(OpusSettings, ReadFromTheRemoteFormatParameters) {
  struct Case {
    const char* parameters;
    int channels;
    int bitrate;
    bool fec;
    bool dtx;
  };
  const Case cases[] = {
      {"minptime=10;useinbandfec=1", 1, 32000, true, false},
      {"stereo=1; sprop-stereo=1", 2, 64000, true, false},
      {"useinbandfec=0;usedtx=1;maxaveragebitrate=20000", 1, 20000, false, true},
      {"maxaveragebitrate=999999999", 1, 510000, true, false},
      {"maxaveragebitrate=x;stereo", 1, 32000, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters);
    const auto s = opus_settings_from_parameters(c.parameters);
    EXPECT_EQ(s.channels, c.channels);
    EXPECT_EQ(s.bitrate_bps, c.bitrate);
    EXPECT_EQ(s.inband_fec, c.fec);
    EXPECT_EQ(s.dtx, c.dtx);
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::call::media
