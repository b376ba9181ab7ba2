#include "app/calls/ringtone.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "base/log/log.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

struct ToneLayout {
  Tone tone;
  std::size_t loop_samples;
  std::uint64_t loop_ns;
  std::vector<NoteWindow> windows;
};

const std::vector<ToneLayout>& layouts() {
  static const std::vector<ToneLayout> all = {
      {Tone::Ring, 64000, 4'000'000'000, {{0, 6400}, {6400, 11200}, {20800, 6400}, {27200, 11200}}},
      {Tone::Waiting, 80000, 5'000'000'000, {{0, 1920}, {3520, 1920}}},
  };
  return all;
}

// The note as a plain double-precision formula, window given from outside.
double reference_sample(const Note& note, std::uint64_t count, std::uint64_t i) {
  const double t = static_cast<double>(i) / 16000.0;
  const double phase = note.frequency_hz * 2.0 * M_PI * t;
  const double wave = std::sin(phase) + 0.25 * std::sin(2.0 * phase);
  const double attack = std::min(static_cast<double>(i) / 160.0, 1.0);
  const double decay = std::exp(-t / 0.35);
  const double release = std::min(static_cast<double>(count - i) / 480.0, 1.0);
  return release * attack * decay * note.amplitude * wave / 1.25;
}

TEST(RingtoneSynthesis, NotesLandInTheirSampleWindows) {
  for (const ToneLayout& layout : layouts()) {
    SCOPED_TRACE(static_cast<int>(layout.tone));
    EXPECT_EQ(tone_loop_samples(layout.tone), layout.loop_samples);
    EXPECT_EQ(tone_loop_nanoseconds(layout.tone), layout.loop_ns);
    std::span<const Note> notes = tone_notes(layout.tone);
    ASSERT_EQ(notes.size(), layout.windows.size());
    for (std::size_t n = 0; n < notes.size(); ++n) {
      EXPECT_EQ(note_window(notes[n]), layout.windows[n]) << "note " << n;
    }
  }
  // Truncation, not rounding; a negative start counts as the loop's start.
  EXPECT_EQ(note_window({0.00009f, 440.0f, 0.00012f, 1.0f}), (NoteWindow{1, 1}));
  EXPECT_EQ(note_window({-1.0f, 440.0f, -0.5f, 1.0f}), (NoteWindow{0, 0}));
}

TEST(RingtoneSynthesis, LoopFollowsTheNotesAndIsSilentElsewhere) {
  for (const ToneLayout& layout : layouts()) {
    SCOPED_TRACE(static_cast<int>(layout.tone));
    std::vector<float> loop = synthesize_tone(layout.tone);
    ASSERT_EQ(loop.size(), layout.loop_samples);
    std::span<const Note> notes = tone_notes(layout.tone);

    std::vector<double> expected(loop.size(), 0.0);
    std::vector<bool> sounding(loop.size(), false);
    for (std::size_t n = 0; n < notes.size(); ++n) {
      const NoteWindow& w = layout.windows[n];
      for (std::uint64_t i = 0; i < w.count; ++i) {
        expected[w.first + i] += reference_sample(notes[n], w.count, i);
        sounding[w.first + i] = true;
      }
      EXPECT_EQ(loop[w.first], 0.0f) << "the attack starts from nothing, note " << n;
    }
    float peak = 0.0f;
    std::size_t worst = 0;
    double worst_diff = 0.0;
    for (std::size_t s = 0; s < loop.size(); ++s) {
      if (!sounding[s]) {
        ASSERT_EQ(loop[s], 0.0f) << "sample " << s << " lies between the notes";
        continue;
      }
      peak = std::max(peak, std::fabs(loop[s]));
      const double diff = std::fabs(loop[s] - expected[s]);
      if (diff > worst_diff) worst_diff = diff, worst = s;
    }
    EXPECT_LT(worst_diff, 2e-4) << "at sample " << worst;
    // No note exceeds its amplitude, and the tones are audible.
    EXPECT_LE(peak, notes[0].amplitude);
    EXPECT_GT(peak, 0.5f * notes[0].amplitude);
  }
}

TEST(RingtoneSynthesis, EnvelopeRisesOverTenMillisecondsAndFallsOverThirty) {
  // A slow note keeps the float phase exact enough for relative checks.
  const Note note{0.0f, 137.5f, 0.1f, 1.0f};
  const std::uint64_t count = 1600;
  std::vector<float> loop(count, 0.0f);
  mix_note(loop, note);
  EXPECT_EQ(loop[0], 0.0f);
  for (std::uint64_t i : {1u, 2u, 80u, 159u, 160u, 161u, 800u, 1119u, 1120u, 1121u, 1598u, 1599u}) {
    const double want = reference_sample(note, count, i);
    ASSERT_GT(std::fabs(want), 1e-4) << i;
    EXPECT_NEAR(loop[i] / want, 1.0, 1e-3) << "sample " << i;
  }
}

TEST(RingtoneSynthesis, NotesMixByAddingAndStopAtTheLoopEnd) {
  const Note note{0.0f, 137.5f, 0.1f, 0.5f};
  std::vector<float> once(1600, 0.0f);
  mix_note(once, note);
  std::vector<float> twice(1600, 0.0f);
  mix_note(twice, note);
  mix_note(twice, note);
  for (std::size_t i = 0; i < once.size(); ++i) ASSERT_EQ(twice[i], 2.0f * once[i]) << i;

  // A note running past the end is cut there, its samples unshifted.
  std::vector<float> short_loop(1000, 0.0f);
  mix_note(short_loop, {0.05f, 137.5f, 0.1f, 0.5f});  // starts at sample 800
  std::vector<float> late(2400, 0.0f);
  mix_note(late, {0.05f, 137.5f, 0.1f, 0.5f});
  for (std::size_t i = 0; i < short_loop.size(); ++i) ASSERT_EQ(short_loop[i], late[i]) << i;
}

TEST(RingtoneSynthesis, SamplesClampScaleAndTruncate) {
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {
      {0.0f, 0},     {1.0f, 32767},     {-1.0f, -32767},     {3.5f, 32767},  {-3.5f, -32767},
      {0.5f, 16383}, {-0.5f, -16383},   {0.00003f, 0},       {-0.00003f, 0}, {0.3f, 9830},
      {NAN, 0},      {INFINITY, 32767}, {-INFINITY, -32767},
  };
  for (const Case& c : cases) EXPECT_EQ(pcm16_of(c.in), c.out) << c.in;

  std::vector<std::int16_t> ring = tone_pcm16(Tone::Ring);
  std::vector<float> floats = synthesize_tone(Tone::Ring);
  ASSERT_EQ(ring.size(), floats.size());
  for (std::size_t i = 0; i < ring.size(); i += 97) ASSERT_EQ(ring[i], pcm16_of(floats[i])) << i;
}

TEST(RingtoneSynthesis, LoopBuffersFollowOneAnother) {
  for (const ToneLayout& layout : layouts()) {
    LoopClock clock{tone_loop_nanoseconds(layout.tone)};
    for (std::uint64_t k = 0; k < 4; ++k) EXPECT_EQ(clock.take(), k * layout.loop_ns);
  }
}

// ---------------------------------------------------------------------------
// The player, into sinks that need no sound card.

RingtoneSink clocked_fakesink() {
  return {"fakesink", {{"sync", "true"}}};
}

// Pipelines still allocated once GStreamer's own threads let go of stopped
// ones (bounded wait, no timing asserted).
std::size_t settled_pipelines(const Ringtone& player, std::size_t want) {
  for (int i = 0; i < 500 && player.pipelines_alive() != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return player.pipelines_alive();
}

TEST(RingtonePlayer, PlayKeepsTheSameToneAndReplacesAnother) {
  Ringtone player(clocked_fakesink());
  EXPECT_FALSE(player.playing());
  stop_ringtone_pipeline(player);  // idle: nothing to do
  EXPECT_FALSE(player.playing());

  struct Step {
    std::optional<Tone> play;  // none: stop
    std::optional<Tone> tone;
    std::uint64_t pipeline;  // 0: idle
  } steps[] = {
      {Tone::Ring, Tone::Ring, 1},       {Tone::Ring, Tone::Ring, 1},  // not restarted
      {Tone::Waiting, Tone::Waiting, 2}, {Tone::Waiting, Tone::Waiting, 2},
      {Tone::Ring, Tone::Ring, 3},       {std::nullopt, std::nullopt, 0},
      {std::nullopt, std::nullopt, 0},   {Tone::Waiting, Tone::Waiting, 4},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(i);
    if (step.play) {
      Result<void> started = start_ringtone_pipeline(player, *step.play);
      ASSERT_TRUE(started) << started.error().chain_text();
    } else {
      stop_ringtone_pipeline(player);
    }
    std::optional<Ringtone::Playing> now = player.playing();
    if (!step.tone) {
      EXPECT_FALSE(now);
      EXPECT_EQ(settled_pipelines(player, 0), 0u);
      continue;
    }
    ASSERT_TRUE(now);
    EXPECT_EQ(now->tone, *step.tone);
    EXPECT_EQ(now->pipeline_number, step.pipeline);
    // One pipeline at a time: the replaced one is released.
    EXPECT_EQ(settled_pipelines(player, 1), 1u);
  }
}

TEST(RingtonePlayer, FailedStartsLeaveNothingPlaying) {
  struct Case {
    RingtoneSink sink;
    std::string error;
    bool logged;  // the refusal also reaches the bus
  } cases[] = {
      {{"no-such-ringtone-sink", {}},
       "Failed to create element from factory name 'no-such-ringtone-sink'",
       false},
      {{"fakesink", {{"no-such-property", "1"}}},
       "the sink 'fakesink' has no property 'no-such-property'",
       false},
      {{"appsink", {{"caps", "video/x-raw"}}},
       "Failed to link elements 'ringtone-resample' and 'ringtone-sink'",
       false},
      {{"fakesink", {{"state-error", "ready-to-paused"}}},
       "ringtone pipeline did not start: Element failed to change its state",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    log::TestSink log(log::Level::Warn);
    Ringtone player(c.sink);
    Result<void> started = start_ringtone_pipeline(player, Tone::Ring);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().chain_text(), c.error);
    EXPECT_FALSE(player.playing());
    EXPECT_EQ(settled_pipelines(player, 0), 0u);
    auto warnings = log.events_for("tavrin_lib::ringtone::player");
    EXPECT_EQ(!warnings.empty(), c.logged);
    for (const auto& w : warnings) {
      EXPECT_EQ(w.message, "ringtone playback failed");
      EXPECT_NE(w.field("error"), nullptr);
    }
    stop_ringtone_pipeline(player);
  }
}

// Warnings of the player once there are `want` of them (bounded wait).
std::vector<log::RecordedEvent> settled_warnings(const log::TestSink& log, std::size_t want) {
  std::vector<log::RecordedEvent> warnings = log.events_for("tavrin_lib::ringtone::player");
  for (int i = 0; i < 1000 && warnings.size() < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    warnings = log.events_for("tavrin_lib::ringtone::player");
  }
  return warnings;
}

TEST(RingtonePlayer, ErrorsWhilePlayingAreLoggedAndTheNextPlayRebuildsThePipeline) {
  log::TestSink log(log::Level::Warn);
  // The sink prerolls, so the start succeeds, then refuses to play: the
  // failure reaches the bus after the start answered.
  Ringtone player({"fakesink", {{"sync", "true"}, {"state-error", "paused-to-playing"}}});
  Result<void> started = start_ringtone_pipeline(player, Tone::Waiting);
  ASSERT_TRUE(started) << started.error().chain_text();

  std::vector<log::RecordedEvent> warnings = settled_warnings(log, 1);
  // One error message, one line; the failed playback is still held.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].message, "ringtone playback failed");
  ASSERT_NE(warnings[0].field("error"), nullptr);
  EXPECT_FALSE(warnings[0].field("error")->empty());
  ASSERT_TRUE(player.playing());
  EXPECT_EQ(player.playing()->pipeline_number, 1u);

  // A play of the same tone does not keep the silent pipeline: it builds a
  // new one in its place, and does so again after each failure.
  for (std::uint64_t number : {2u, 3u}) {
    SCOPED_TRACE(number);
    ASSERT_TRUE(start_ringtone_pipeline(player, Tone::Waiting));
    ASSERT_TRUE(player.playing());
    EXPECT_EQ(player.playing()->tone, Tone::Waiting);
    EXPECT_EQ(player.playing()->pipeline_number, number);
    EXPECT_EQ(settled_pipelines(player, 1), 1u);
    ASSERT_EQ(settled_warnings(log, number).size(), number);
  }

  stop_ringtone_pipeline(player);
  EXPECT_FALSE(player.playing());
  EXPECT_EQ(settled_pipelines(player, 0), 0u);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
