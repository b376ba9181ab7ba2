#include "app/calls/ringtone.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/log/log.hpp"

namespace tavrin::calls {

namespace {

constexpr std::string_view kRingtoneTarget = "tavrin_lib::ringtone::player";

constexpr std::array<Note, 4> kRingNotes{{
    {0.0f, 659.25f, 0.4f, 0.3f},
    {0.4f, 523.25f, 0.7f, 0.3f},
    {1.3f, 659.25f, 0.4f, 0.3f},
    {1.7f, 523.25f, 0.7f, 0.3f},
}};
constexpr std::array<Note, 2> kWaitingNotes{{
    {0.0f, 440.0f, 0.12f, 0.1f},
    {0.22f, 440.0f, 0.12f, 0.1f},
}};

constexpr std::size_t kRingLoopSamples = 64000;     // 4 s
constexpr std::size_t kWaitingLoopSamples = 80000;  // 5 s

// Truncation toward zero; negative (and NaN) give 0.
std::uint64_t whole_samples(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::span<const Note> tone_notes(Tone tone) {
  if (tone == Tone::Ring) return kRingNotes;
  return kWaitingNotes;
}

std::size_t tone_loop_samples(Tone tone) {
  return tone == Tone::Ring ? kRingLoopSamples : kWaitingLoopSamples;
}

std::uint64_t tone_loop_nanoseconds(Tone tone) {
  return tone_loop_samples(tone) * kRingtoneSampleNanoseconds;
}

NoteWindow note_window(const Note& note) {
  constexpr float rate = static_cast<float>(kRingtoneSampleRate);
  return {whole_samples(note.start_s * rate), whole_samples(note.duration_s * rate)};
}

void mix_note(std::span<float> loop, const Note& note) {
  // Single precision throughout, sine and exponential included, so the
  // loop comes out the same on every machine.
  constexpr float rate = static_cast<float>(kRingtoneSampleRate);
  const NoteWindow window = note_window(note);
  const float omega = note.frequency_hz * 6.2831855f;
  for (std::uint64_t i = 0; i < window.count; ++i) {
    const std::uint64_t at = window.first + i;
    if (at < window.first || at >= loop.size()) continue;
    const float t = static_cast<float>(i) / rate;
    const float phase = omega * t;
    const float wave = std::sin(phase) + 0.25f * std::sin(2.0f * phase);
    const float attack = std::min(static_cast<float>(i) / 160.0f, 1.0f);  // 10 ms rise
    const float decay = std::exp(t / -0.35f);
    const float release = std::min(static_cast<float>(window.count - i) / 480.0f, 1.0f);
    loop[at] += release * (attack * decay) * note.amplitude * wave / 1.25f;
  }
}

std::vector<float> synthesize_tone(Tone tone) {
  std::vector<float> loop(tone_loop_samples(tone), 0.0f);
  for (const Note& note : tone_notes(tone)) mix_note(loop, note);
  return loop;
}

std::int16_t pcm16_of(float sample) {
  if (std::isnan(sample)) return 0;
  float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  scaled = std::clamp(scaled, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(std::trunc(scaled));
}

std::vector<std::int16_t> tone_pcm16(Tone tone) {
  std::vector<float> loop = synthesize_tone(tone);
  std::vector<std::int16_t> out(loop.size());
  std::transform(loop.begin(), loop.end(), out.begin(), pcm16_of);
  return out;
}

// ---------------------------------------------------------------------------
// The pipeline

namespace {

struct GstUnref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
using ElementPtr = std::unique_ptr<GstElement, GstUnref>;
using BusPtr = std::unique_ptr<GstBus, GstUnref>;

// Owns a fresh element outright, whether or not a bin takes it later.
ElementPtr owned(GstElement* element) {
  if (element) gst_object_ref_sink(element);
  return ElementPtr(element);
}

Error gst_error(std::string context, const GError* cause) {
  return Error(cause && cause->message ? cause->message : "unknown GStreamer error")
      .context(std::move(context));
}

// Fed by the source's data requests on a streaming thread; nothing else
// touches it. Freed with the source.
struct Feeder {
  GBytes* loop;
  LoopClock clock;
  ~Feeder() { g_bytes_unref(loop); }
};

void feed_loop(GstAppSrc* source, guint /*length*/, gpointer user_data) {
  auto* feeder = static_cast<Feeder*>(user_data);
  // The block is shared by reference: one loop per buffer, never copied.
  GstBuffer* buffer = gst_buffer_new_wrapped_bytes(feeder->loop);
  GST_BUFFER_PTS(buffer) = feeder->clock.take();
  GST_BUFFER_DURATION(buffer) = feeder->clock.loop_ns;
  gst_app_src_push_buffer(source, buffer);
}

void free_feeder(gpointer user_data) {
  delete static_cast<Feeder*>(user_data);
}

using RingtoneFailedFlag = std::shared_ptr<std::atomic<bool>>;

// Every message stops here, on the thread that posts it; only errors are
// worth a line. An error does not end the playback, but it marks the
// pipeline as failed so the next play of its tone builds a new one
// instead of keeping a silent one.
GstBusSyncReply report_ringtone_playback_error(GstBus* /*bus*/, GstMessage* message,
                                               gpointer user_data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    static_cast<RingtoneFailedFlag*>(user_data)->get()->store(true);
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = error && error->message ? error->message : "";
    log::event(log::Level::Warn, kRingtoneTarget, "ringtone playback failed", {{"error", text}});
    if (error) g_error_free(error);
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

void free_ringtone_failed_flag(gpointer user_data) {
  delete static_cast<RingtoneFailedFlag*>(user_data);
}

struct AliveCount {
  std::shared_ptr<std::atomic<std::size_t>> count;
};

void pipeline_freed(gpointer data, GObject* /*pipeline*/) {
  auto* alive = static_cast<AliveCount*>(data);
  alive->count->fetch_sub(1);
  delete alive;
}

std::string element_name(GstElement* element) {
  gchar* name = gst_object_get_name(GST_OBJECT(element));
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

// The loop as one block of little-endian bytes.
GBytes* loop_block(const std::vector<std::int16_t>& samples) {
  const std::size_t size = samples.size() * 2;
  auto* bytes = static_cast<std::uint8_t*>(g_malloc(size));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return g_bytes_new_take(bytes, size);
}

Result<ElementPtr> make_element(const char* factory, const char* name) {
  ElementPtr element = owned(gst_element_factory_make(factory, name));
  if (!element) {
    return std::unexpected(
        Error(fmt::format("Failed to create element from factory name '{}'", factory)));
  }
  return element;
}

Result<void> set_sink_properties(GstElement* sink, const RingtoneSink& wanted) {
  for (const auto& [key, value] : wanted.properties) {
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(sink), key.c_str())) {
      return std::unexpected(
          Error(fmt::format("the sink '{}' has no property '{}'", wanted.factory, key)));
    }
    gst_util_set_object_arg(G_OBJECT(sink), key.c_str(), value.c_str());
  }
  return {};
}

}  // namespace

// A running pipeline; going away sets it to NULL and lets it go.
struct Ringtone::Playback {
  Tone tone;
  std::uint64_t number;
  ElementPtr pipeline;
  // Set by the bus handler once the pipeline reported an error.
  std::shared_ptr<std::atomic<bool>> failed;

  ~Playback() {
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }
};

Ringtone::Ringtone() : Ringtone(RingtoneSink{}) {}

Ringtone::Ringtone(RingtoneSink sink)
    : sink_(std::move(sink)), alive_(std::make_shared<std::atomic<std::size_t>>(0)) {}

Ringtone::~Ringtone() {
  stop_ringtone_pipeline(*this);
}

std::optional<Ringtone::Playing> Ringtone::playing() const {
  std::lock_guard lock(mu_);
  if (!current_) return std::nullopt;
  return Playing{current_->tone, current_->number};
}

Result<void> start_ringtone_pipeline(Ringtone& player, Tone tone) {
  // Held for the whole start, so a stop waits for a start in progress.
  std::lock_guard lock(player.mu_);
  if (player.current_ && player.current_->tone == tone && !player.current_->failed->load()) {
    return {};
  }
  player.current_.reset();

  std::vector<std::int16_t> samples = tone_pcm16(tone);

  GError* init_error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &init_error)) {
    Error error = gst_error("gst init", init_error);
    if (init_error) g_error_free(init_error);
    return std::unexpected(std::move(error));
  }

  GBytes* block = loop_block(samples);
  samples = {};
  std::unique_ptr<Feeder> feeder(new Feeder{block, LoopClock{tone_loop_nanoseconds(tone), 0}});

  ElementPtr pipeline = owned(gst_pipeline_new("ringtone"));
  if (!pipeline) return std::unexpected(Error("Failed to create the ringtone pipeline"));
  player.alive_->fetch_add(1);
  g_object_weak_ref(G_OBJECT(pipeline.get()), pipeline_freed, new AliveCount{player.alive_});

  Result<ElementPtr> source = make_element("appsrc", "ringtone-source");
  if (!source) return std::unexpected(source.error());
  Result<ElementPtr> convert = make_element("audioconvert", "ringtone-convert");
  if (!convert) return std::unexpected(convert.error());
  Result<ElementPtr> resample = make_element("audioresample", "ringtone-resample");
  if (!resample) return std::unexpected(resample.error());
  Result<ElementPtr> sink = make_element(player.sink_.factory.c_str(), "ringtone-sink");
  if (!sink) return std::unexpected(sink.error());
  if (Result<void> set = set_sink_properties(sink->get(), player.sink_); !set) {
    return std::unexpected(set.error());
  }

  GstCaps* caps =
      gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT,
                          static_cast<int>(kRingtoneSampleRate), "channels", G_TYPE_INT, 1,
                          "layout", G_TYPE_STRING, "interleaved", nullptr);
  g_object_set(source->get(), "caps", caps, "format", GST_FORMAT_TIME, nullptr);
  gst_caps_unref(caps);

  std::array<GstElement*, 4> chain{source->get(), convert->get(), resample->get(), sink->get()};
  for (GstElement* element : chain) {
    if (!gst_bin_add(GST_BIN(pipeline.get()), element)) {
      return std::unexpected(Error("Failed to add elements"));
    }
  }
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (!gst_element_link(chain[i], chain[i + 1])) {
      return std::unexpected(
          Error(fmt::format("Failed to link elements '{}' and '{}'", element_name(chain[i]),
                            element_name(chain[i + 1]))));
    }
  }

  GstAppSrcCallbacks callbacks{};
  callbacks.need_data = feed_loop;
  gst_app_src_set_callbacks(GST_APP_SRC(source->get()), &callbacks, feeder.release(), free_feeder);
  BusPtr bus(gst_element_get_bus(pipeline.get()));
  auto failed = std::make_shared<std::atomic<bool>>(false);
  gst_bus_set_sync_handler(bus.get(), report_ringtone_playback_error,
                           new RingtoneFailedFlag(failed), free_ringtone_failed_flag);

  auto playback = std::make_unique<Ringtone::Playback>(tone, ++player.pipelines_built_,
                                                       std::move(pipeline), std::move(failed));
  if (gst_element_set_state(playback->pipeline.get(), GST_STATE_PLAYING) ==
      GST_STATE_CHANGE_FAILURE) {
    // The playback's end puts the pipeline back to NULL and frees it.
    return std::unexpected(
        Error("ringtone pipeline did not start: Element failed to change its state"));
  }
  player.current_ = std::move(playback);
  return {};
}

void stop_ringtone_pipeline(Ringtone& player) {
  std::lock_guard lock(player.mu_);
  player.current_.reset();
}

}  // namespace tavrin::calls
