// The ring tone player: two short melodies synthesised in memory and looped
// through a GStreamer pipeline until stopped. The synthesis is pure and
// lives here too so its sample layout can be checked without audio.
//
// One `Ringtone` is registered as application state; the page commands
// play and stop it. Starting and stopping can wait for the audio output
// (opening a sound server, joining a streaming thread): call them from the
// blocking pool, never from the GUI thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace tavrin::calls {

enum class Tone : std::uint8_t {
  Ring,     // an incoming call
  Waiting,  // our outgoing call waits for the peer
};

}  // namespace tavrin::calls

template <>
inline constexpr auto tavrin::json::words_of<tavrin::calls::Tone> =
    tavrin::json::words<tavrin::calls::Tone>({{tavrin::calls::Tone::Ring, "ring"},
                                              {tavrin::calls::Tone::Waiting, "waiting"}});

namespace tavrin::calls {

inline constexpr std::uint32_t kRingtoneSampleRate = 16000;
// One sample at 16 kHz.
inline constexpr std::uint64_t kRingtoneSampleNanoseconds = 62500;

struct Note {
  float start_s;
  float frequency_hz;
  float duration_s;
  float amplitude;
};

// Where a note lands in the loop, in samples.
struct NoteWindow {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  friend bool operator==(const NoteWindow&, const NoteWindow&) = default;
};

std::span<const Note> tone_notes(Tone tone);
std::size_t tone_loop_samples(Tone tone);
// samples x 62,500 ns: 4 s for the ring, 5 s for the waiting tone.
std::uint64_t tone_loop_nanoseconds(Tone tone);

NoteWindow note_window(const Note& note);
// Adds the note into `loop`; samples past the loop's end are dropped.
void mix_note(std::span<float> loop, const Note& note);
// The tone's whole loop as floats (silence between the notes).
std::vector<float> synthesize_tone(Tone tone);
// Clamped to [-1, 1], scaled by 32767 and truncated toward zero.
std::int16_t pcm16_of(float sample);
// The loop as the pipeline plays it: signed 16-bit, one channel, 16 kHz.
std::vector<std::int16_t> tone_pcm16(Tone tone);

// Time stamps of the loop buffers pushed one after the other.
struct LoopClock {
  std::uint64_t loop_ns = 0;
  std::uint64_t next_pts_ns = 0;
  // The time stamp of this push; the next one follows one loop later.
  std::uint64_t take() {
    std::uint64_t pts = next_pts_ns;
    next_pts_ns += loop_ns;
    return pts;
  }
};

// The audio output the pipeline ends in. Properties are set from text as
// on a gst-launch line (tests play into a clocked fakesink).
struct RingtoneSink {
  std::string factory = "autoaudiosink";
  std::vector<std::pair<std::string, std::string>> properties;
};

class Ringtone {
 public:
  Ringtone();
  explicit Ringtone(RingtoneSink sink);
  // Stops what still plays.
  ~Ringtone();
  Ringtone(const Ringtone&) = delete;
  Ringtone& operator=(const Ringtone&) = delete;

  struct Playing {
    Tone tone;
    // Counts the pipelines this player built, from 1: a restart shows as a
    // new number.
    std::uint64_t pipeline_number;
  };
  std::optional<Playing> playing() const;

  // Pipelines built by this player and not yet freed. A stopped pipeline
  // is silent at once but may be freed a moment later, on a GStreamer
  // thread that still held it.
  std::size_t pipelines_alive() const { return alive_->load(); }

  struct Playback;

 private:
  friend Result<void> start_ringtone_pipeline(Ringtone& player, Tone tone);
  friend void stop_ringtone_pipeline(Ringtone& player);

  RingtoneSink sink_;
  mutable std::mutex mu_;
  std::unique_ptr<Playback> current_;
  std::uint64_t pipelines_built_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> alive_;
};

// Plays `tone` in a loop. The same tone already playing goes on untouched,
// unless its pipeline reported an error: then it is rebuilt. Another tone
// is stopped first. On failure nothing plays.
Result<void> start_ringtone_pipeline(Ringtone& player, Tone tone);
// Stops and frees the playing pipeline, if any.
void stop_ringtone_pipeline(Ringtone& player);

}  // namespace tavrin::calls
