#include "call/rtc/audio_device.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "call/rtc/tracks.hpp"

namespace tavrin::call::rtc {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kFailed = -1;
constexpr std::uint32_t kMaxVolume = 255;

void copy_name(const std::string& text, char out[AudioDeviceModule::kNameSize]) {
  std::memset(out, 0, AudioDeviceModule::kNameSize);
  std::memcpy(out, text.data(), std::min(text.size(), AudioDeviceModule::kNameSize - 1));
}

// Calls `tick` every 10 ms on a thread of its own until stopped.
class Ticker {
 public:
  ~Ticker() { stop(); }
  void start(std::function<void()> tick) {
    stop();
    state_ = std::make_shared<State>();
    thread_ = std::thread([state = state_, tick = std::move(tick)] {
      auto next = std::chrono::steady_clock::now();
      std::unique_lock lock(state->mutex);
      while (!state->stopping) {
        next += 10ms;
        lock.unlock();
        tick();
        lock.lock();
        // After a long stall, carry on from now rather than catch up.
        if (std::chrono::steady_clock::now() > next + 100ms)
          next = std::chrono::steady_clock::now();
        state->wake.wait_until(lock, next, [&] { return state->stopping; });
      }
    });
  }
  void stop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
    }
    state_->wake.notify_all();
    if (thread_.joinable()) {
      // The last owner may let go from inside a tick; the thread keeps its
      // own share of the state and ends after that tick.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    state_.reset();
  }
  bool running() const { return thread_.joinable(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Layer 10: silence in, nothing out, on time.

class DummyAudioDevice final : public AudioDeviceModule {
 public:
  explicit DummyAudioDevice(std::weak_ptr<AudioTransport> transport)
      : transport_(std::move(transport)) {}
  ~DummyAudioDevice() override {
    recorder_.stop();
    player_.stop();
  }

  std::int32_t active_audio_layer(int* layer) const override {
    if (layer == nullptr) return kFailed;
    *layer = kDummyAudio;
    return kOk;
  }
  std::int16_t playout_devices() override { return 1; }
  std::int16_t recording_devices() override { return 1; }
  std::int32_t playout_device_name(std::uint16_t index, char name[kNameSize],
                                   char guid[kNameSize]) override {
    if (index != 0 || name == nullptr || guid == nullptr) return kFailed;
    copy_name("Silent speaker", name);
    copy_name("dummy-out", guid);
    return kOk;
  }
  std::int32_t recording_device_name(std::uint16_t index, char name[kNameSize],
                                     char guid[kNameSize]) override {
    if (index != 0 || name == nullptr || guid == nullptr) return kFailed;
    copy_name("Silent microphone", name);
    copy_name("dummy-in", guid);
    return kOk;
  }
  std::int32_t set_playout_device(std::uint16_t index) override {
    return index == 0 ? kOk : kFailed;
  }
  std::int32_t set_recording_device(std::uint16_t index) override {
    return index == 0 ? kOk : kFailed;
  }
  std::int32_t init_playout() override { return kOk; }
  std::int32_t start_playout() override {
    if (player_.running()) return kOk;
    auto transport = transport_;
    player_.start([transport] {
      std::int16_t buffer[kAudioFrame];
      if (auto t = transport.lock()) t->playout(buffer, kAudioFrame);
    });
    playing_ = true;
    return kOk;
  }
  std::int32_t stop_playout() override {
    player_.stop();
    playing_ = false;
    return kOk;
  }
  bool playing() const override { return playing_.load(); }
  std::int32_t init_recording() override { return kOk; }
  std::int32_t start_recording() override {
    if (recorder_.running()) return kOk;
    auto transport = transport_;
    recorder_.start([transport] {
      static const std::int16_t silence[kAudioFrame] = {};
      if (auto t = transport.lock()) t->recorded(silence, kAudioFrame);
    });
    recording_ = true;
    return kOk;
  }
  std::int32_t stop_recording() override {
    recorder_.stop();
    recording_ = false;
    return kOk;
  }
  bool recording() const override { return recording_.load(); }
  std::int32_t microphone_volume_is_available(bool* available) override {
    if (available == nullptr) return kFailed;
    *available = false;
    return kOk;
  }
  std::int32_t set_microphone_volume(std::uint32_t) override { return kFailed; }
  std::int32_t microphone_volume(std::uint32_t*) const override { return kFailed; }
  std::int32_t min_microphone_volume(std::uint32_t*) const override { return kFailed; }
  std::int32_t max_microphone_volume(std::uint32_t*) const override { return kFailed; }
  std::int32_t microphone_mute_is_available(bool* available) override {
    if (available == nullptr) return kFailed;
    *available = false;
    return kOk;
  }
  std::int32_t set_microphone_mute(bool) override { return kFailed; }
  std::int32_t microphone_mute(bool*) const override { return kFailed; }

 private:
  std::weak_ptr<AudioTransport> transport_;
  Ticker recorder_;
  Ticker player_;
  std::atomic<bool> playing_{false};
  std::atomic<bool> recording_{false};
};

// ---------------------------------------------------------------------------
// Layer 0: GStreamer

struct GstUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) gst_object_unref(p);
  }
};
using ElementPtr = std::unique_ptr<GstElement, GstUnref>;

struct Device {
  std::string name;
  std::string guid;
  std::unique_ptr<GstDevice, GstUnref> device;  // none for the default device
};

std::vector<Device> list_devices(const char* klass) {
  std::vector<Device> out;
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, klass, nullptr);
  GList* devices = gst_device_monitor_get_devices(monitor);
  int index = 0;
  for (GList* l = devices; l != nullptr; l = l->next) {
    auto* device = GST_DEVICE(l->data);
    gchar* name = gst_device_get_display_name(device);
    Device d;
    d.name = name != nullptr ? name : "";
    d.guid = std::string(klass) + ":" + std::to_string(index++) + ":" + d.name;
    g_free(name);
    d.device.reset(GST_DEVICE(gst_object_ref(device)));
    out.push_back(std::move(d));
  }
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(monitor);
  if (out.empty()) {
    // Without a sound server we still offer the system default.
    Device d;
    d.name = "Default";
    d.guid = std::string(klass) + ":default";
    out.push_back(std::move(d));
  }
  return out;
}

// A description given in place of the devices is the one device there is.
std::vector<Device> devices_or_override(const char* klass, const std::string& description) {
  if (description.empty()) return list_devices(klass);
  std::vector<Device> out(1);
  out[0].name = description;
  out[0].guid = std::string(klass) + ":pipeline";
  return out;
}

std::atomic<int> g_echo_probe_counter{0};

class GstAudioDevice final : public AudioDeviceModule {
 public:
  GstAudioDevice(std::weak_ptr<AudioTransport> transport, std::string capture_source,
                 std::string playout_sink, bool echo_cancellation)
      : transport_(std::move(transport)),
        capture_source_(std::move(capture_source)),
        playout_sink_(std::move(playout_sink)),
        echo_cancellation_(echo_cancellation),
        probe_name_("tavrin-echo-probe-" + std::to_string(g_echo_probe_counter++)) {}

  ~GstAudioDevice() override {
    stop_recording();
    stop_playout();
    recording_pipeline_.reset();
    playout_pipeline_.reset();
  }

  std::int32_t active_audio_layer(int* layer) const override {
    if (layer == nullptr) return kFailed;
    *layer = kPlatformDefaultAudio;
    return kOk;
  }

  std::int16_t playout_devices() override {
    std::lock_guard lock(mutex_);
    sinks_ = devices_or_override("Audio/Sink", playout_sink_);
    return static_cast<std::int16_t>(std::min<std::size_t>(sinks_.size(), 0x7FFF));
  }
  std::int16_t recording_devices() override {
    std::lock_guard lock(mutex_);
    sources_ = devices_or_override("Audio/Source", capture_source_);
    return static_cast<std::int16_t>(std::min<std::size_t>(sources_.size(), 0x7FFF));
  }
  std::int32_t playout_device_name(std::uint16_t index, char name[kNameSize],
                                   char guid[kNameSize]) override {
    std::lock_guard lock(mutex_);
    if (sinks_.empty()) sinks_ = devices_or_override("Audio/Sink", playout_sink_);
    if (index >= sinks_.size() || name == nullptr || guid == nullptr) return kFailed;
    copy_name(sinks_[index].name, name);
    copy_name(sinks_[index].guid, guid);
    return kOk;
  }
  std::int32_t recording_device_name(std::uint16_t index, char name[kNameSize],
                                     char guid[kNameSize]) override {
    std::lock_guard lock(mutex_);
    if (sources_.empty()) sources_ = devices_or_override("Audio/Source", capture_source_);
    if (index >= sources_.size() || name == nullptr || guid == nullptr) return kFailed;
    copy_name(sources_[index].name, name);
    copy_name(sources_[index].guid, guid);
    return kOk;
  }
  std::int32_t set_playout_device(std::uint16_t index) override {
    std::lock_guard lock(mutex_);
    if (sinks_.empty()) sinks_ = devices_or_override("Audio/Sink", playout_sink_);
    if (index >= sinks_.size() || playing_) return kFailed;
    playout_index_ = index;
    playout_pipeline_.reset();  // rebuilt for the new device
    return kOk;
  }
  std::int32_t set_recording_device(std::uint16_t index) override {
    std::lock_guard lock(mutex_);
    if (sources_.empty()) sources_ = devices_or_override("Audio/Source", capture_source_);
    if (index >= sources_.size() || recording_) return kFailed;
    recording_index_ = index;
    recording_pipeline_.reset();
    return kOk;
  }

  std::int32_t init_playout() override {
    std::lock_guard lock(mutex_);
    return build_playout() ? kOk : kFailed;
  }
  std::int32_t start_playout() override {
    {
      std::lock_guard lock(mutex_);
      if (playing_) return kOk;
      if (!build_playout()) return kFailed;
      if (gst_element_set_state(playout_pipeline_.get(), GST_STATE_PLAYING) ==
          GST_STATE_CHANGE_FAILURE) {
        return kFailed;
      }
      playing_ = true;
    }
    auto transport = transport_;
    GstElement* source = playout_source_;
    player_.start([transport, source] {
      auto t = transport.lock();
      if (!t) return;
      GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kAudioFrame * 2, nullptr);
      GstMapInfo map;
      if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        gst_buffer_unref(buffer);
        return;
      }
      t->playout(reinterpret_cast<std::int16_t*>(map.data), kAudioFrame);
      gst_buffer_unmap(buffer, &map);
      gst_app_src_push_buffer(GST_APP_SRC(source), buffer);  // takes the buffer
    });
    return kOk;
  }
  std::int32_t stop_playout() override {
    player_.stop();
    std::lock_guard lock(mutex_);
    if (playout_pipeline_) gst_element_set_state(playout_pipeline_.get(), GST_STATE_NULL);
    playing_ = false;
    return kOk;
  }
  bool playing() const override {
    std::lock_guard lock(mutex_);
    return playing_;
  }

  std::int32_t init_recording() override {
    std::lock_guard lock(mutex_);
    return build_recording() ? kOk : kFailed;
  }
  std::int32_t start_recording() override {
    std::lock_guard lock(mutex_);
    if (recording_) return kOk;
    if (!build_recording()) return kFailed;
    if (gst_element_set_state(recording_pipeline_.get(), GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE) {
      return kFailed;
    }
    recording_ = true;
    return kOk;
  }
  std::int32_t stop_recording() override {
    std::lock_guard lock(mutex_);
    if (recording_pipeline_) gst_element_set_state(recording_pipeline_.get(), GST_STATE_NULL);
    recording_ = false;
    std::lock_guard pending(pending_mutex_);
    pending_.clear();
    return kOk;
  }
  bool recording() const override {
    std::lock_guard lock(mutex_);
    return recording_;
  }

  std::int32_t microphone_volume_is_available(bool* available) override {
    if (available == nullptr) return kFailed;
    *available = true;
    return kOk;
  }
  std::int32_t set_microphone_volume(std::uint32_t volume) override {
    std::lock_guard lock(mutex_);
    volume_ = std::min(volume, kMaxVolume);
    if (volume_element_ != nullptr) {
      g_object_set(volume_element_, "volume", static_cast<double>(volume_) / kMaxVolume, nullptr);
    }
    return kOk;
  }
  std::int32_t microphone_volume(std::uint32_t* volume) const override {
    if (volume == nullptr) return kFailed;
    std::lock_guard lock(mutex_);
    *volume = volume_;
    return kOk;
  }
  std::int32_t min_microphone_volume(std::uint32_t* volume) const override {
    if (volume == nullptr) return kFailed;
    *volume = 0;
    return kOk;
  }
  std::int32_t max_microphone_volume(std::uint32_t* volume) const override {
    if (volume == nullptr) return kFailed;
    *volume = kMaxVolume;
    return kOk;
  }
  std::int32_t microphone_mute_is_available(bool* available) override {
    if (available == nullptr) return kFailed;
    *available = true;
    return kOk;
  }
  std::int32_t set_microphone_mute(bool mute) override {
    std::lock_guard lock(mutex_);
    muted_ = mute;
    if (volume_element_ != nullptr)
      g_object_set(volume_element_, "mute", mute ? TRUE : FALSE, nullptr);
    return kOk;
  }
  std::int32_t microphone_mute(bool* muted) const override {
    if (muted == nullptr) return kFailed;
    std::lock_guard lock(mutex_);
    *muted = muted_;
    return kOk;
  }

 private:
  struct PipelineUnref {
    void operator()(GstElement* p) const {
      if (p == nullptr) return;
      gst_element_set_state(p, GST_STATE_NULL);
      gst_object_unref(p);
    }
  };
  using PipelinePtr = std::unique_ptr<GstElement, PipelineUnref>;

  static bool have(const char* factory) {
    GstElementFactory* f = gst_element_factory_find(factory);
    if (f == nullptr) return false;
    gst_object_unref(f);
    return true;
  }

  GstElement* source_element() {
    if (!capture_source_.empty()) {
      return gst_parse_bin_from_description(capture_source_.c_str(), TRUE, nullptr);
    }
    if (recording_index_ < sources_.size() && sources_[recording_index_].device) {
      return gst_device_create_element(sources_[recording_index_].device.get(), nullptr);
    }
    return gst_element_factory_make("autoaudiosrc", nullptr);
  }

  GstElement* sink_element() {
    if (!playout_sink_.empty()) {
      return gst_parse_bin_from_description(playout_sink_.c_str(), TRUE, nullptr);
    }
    if (playout_index_ < sinks_.size() && sinks_[playout_index_].device) {
      return gst_device_create_element(sinks_[playout_index_].device.get(), nullptr);
    }
    return gst_element_factory_make("autoaudiosink", nullptr);
  }

  // The speaker path exists before the microphone path, so that the echo
  // canceller finds the probe that hears what is played.
  bool build_playout() {
    if (playout_pipeline_) return true;
    if (sinks_.empty()) sinks_ = devices_or_override("Audio/Sink", playout_sink_);
    const bool probe = echo_cancellation_ && have("webrtcechoprobe") && have("webrtcdsp");
    std::string description =
        "appsrc name=src format=time is-live=true do-timestamp=true "
        "caps=audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved ! ";
    if (probe) description += "webrtcechoprobe name=" + probe_name_ + " ! ";
    description += "audioconvert ! audioresample";
    GstElement* head = gst_parse_bin_from_description(description.c_str(), TRUE, nullptr);
    GstElement* sink = sink_element();
    if (head == nullptr || sink == nullptr) {
      if (head != nullptr) gst_object_unref(head);
      if (sink != nullptr) gst_object_unref(sink);
      return false;
    }
    PipelinePtr pipeline(gst_pipeline_new(nullptr));
    gst_bin_add_many(GST_BIN(pipeline.get()), head, sink, nullptr);
    if (!gst_element_link(head, sink)) return false;
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline.get()), "src");
    if (src == nullptr) return false;
    playout_source_ = src;
    gst_object_unref(src);  // the pipeline keeps it
    g_object_set(src, "max-bytes", static_cast<guint64>(kAudioFrame * 2 * 10), nullptr);
    probe_ready_ = probe;
    playout_pipeline_ = std::move(pipeline);
    return true;
  }

  bool build_recording() {
    if (recording_pipeline_) return true;
    if (sources_.empty()) sources_ = devices_or_override("Audio/Source", capture_source_);
    // The probe must exist before the canceller starts.
    if (echo_cancellation_ && !playout_pipeline_) build_playout();
    std::string description =
        "audioconvert ! audioresample ! "
        "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved ! ";
    if (probe_ready_) description += "webrtcdsp probe=" + probe_name_ + " ! ";
    description +=
        "volume name=volume ! appsink name=sink sync=false max-buffers=50 drop=true "
        "emit-signals=false";
    GstElement* source = source_element();
    GstElement* tail = gst_parse_bin_from_description(description.c_str(), TRUE, nullptr);
    if (source == nullptr || tail == nullptr) {
      if (source != nullptr) gst_object_unref(source);
      if (tail != nullptr) gst_object_unref(tail);
      return false;
    }
    PipelinePtr pipeline(gst_pipeline_new(nullptr));
    gst_bin_add_many(GST_BIN(pipeline.get()), source, tail, nullptr);
    if (!gst_element_link(source, tail)) return false;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink");
    GstElement* volume = gst_bin_get_by_name(GST_BIN(pipeline.get()), "volume");
    if (sink == nullptr || volume == nullptr) {
      if (sink != nullptr) gst_object_unref(sink);
      if (volume != nullptr) gst_object_unref(volume);
      return false;
    }
    volume_element_ = volume;
    gst_object_unref(volume);
    g_object_set(volume, "volume", static_cast<double>(volume_) / kMaxVolume, "mute",
                 muted_ ? TRUE : FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* appsink, gpointer self) {
      return static_cast<GstAudioDevice*>(self)->on_sample(appsink);
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
    recording_pipeline_ = std::move(pipeline);
    return true;
  }

  // On GStreamer's streaming thread: cut what arrives into 10 ms frames.
  GstFlowReturn on_sample(GstAppSink* sink) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_EOS;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    std::vector<std::vector<std::int16_t>> frames;
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const auto* samples = reinterpret_cast<const std::int16_t*>(map.data);
      const std::size_t count = map.size / 2;
      std::lock_guard lock(pending_mutex_);
      pending_.insert(pending_.end(), samples, samples + count);
      while (pending_.size() >= kAudioFrame) {
        frames.emplace_back(pending_.begin(), pending_.begin() + kAudioFrame);
        pending_.erase(pending_.begin(), pending_.begin() + kAudioFrame);
      }
      // A stalled consumer must not make us keep more than a second.
      if (pending_.size() > kAudioRate) pending_.clear();
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    if (auto t = transport_.lock()) {
      for (const auto& f : frames) t->recorded(f.data(), kAudioFrame);
    }
    return GST_FLOW_OK;
  }

  std::weak_ptr<AudioTransport> transport_;
  const std::string capture_source_;
  const std::string playout_sink_;
  const bool echo_cancellation_;
  const std::string probe_name_;
  mutable std::mutex mutex_;
  std::vector<Device> sources_;
  std::vector<Device> sinks_;
  std::size_t recording_index_ = 0;
  std::size_t playout_index_ = 0;
  PipelinePtr recording_pipeline_;
  PipelinePtr playout_pipeline_;
  GstElement* playout_source_ = nullptr;
  GstElement* volume_element_ = nullptr;
  bool probe_ready_ = false;
  bool playing_ = false;
  bool recording_ = false;
  bool muted_ = false;
  std::uint32_t volume_ = kMaxVolume;
  Ticker player_;
  std::mutex pending_mutex_;
  std::vector<std::int16_t> pending_;
};

}  // namespace

std::shared_ptr<AudioDeviceModule> create_dummy_audio_device(
    std::weak_ptr<AudioTransport> transport) {
  return std::make_shared<DummyAudioDevice>(std::move(transport));
}

std::expected<std::shared_ptr<AudioDeviceModule>, std::string> create_gstreamer_audio_device(
    std::weak_ptr<AudioTransport> transport, std::string capture_source, std::string playout_sink,
    bool echo_cancellation) {
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "GStreamer did not start";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  }
  return std::make_shared<GstAudioDevice>(std::move(transport), std::move(capture_source),
                                          std::move(playout_sink), echo_cancellation);
}

}  // namespace tavrin::call::rtc
