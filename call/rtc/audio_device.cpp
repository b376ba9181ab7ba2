#include "call/rtc/audio_device.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/async/timing.hpp"
#include "base/owned_thread.hpp"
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
    auto thread = OwnedThread::start([state = state_, tick = std::move(tick)] {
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
    if (!thread) throw std::system_error(thread.error());
    thread_ = std::move(*thread);
  }
  void stop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
    }
    state_->wake.notify_all();
    // The last owner may let go from inside a tick: the thread keeps its own
    // share of the state, and the process's reaper joins it after that tick.
    thread_.join();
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
  OwnedThread thread_;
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
// The sound server, read with its own client library. GStreamer's element
// for it waits for a whole segment of the size the server grants, which a
// source of high fixed latency (two seconds) grants in full: its first
// sound came seconds late and most of it was dropped. Read here, the
// stream hands on whatever the server has as soon as it has it.

// An input or output of the sound server.
struct ServerDevice {
  std::string name;         // the server's name for it
  std::string description;  // what a person is shown
};

enum class ServerSide : std::uint8_t { Inputs, Outputs };

class SoundServer {
 public:
  // None when no server answers within `limit`.
  static std::unique_ptr<SoundServer> connect(std::chrono::nanoseconds limit) {
    std::unique_ptr<SoundServer> server(new SoundServer());
    server->loop_ = pa_threaded_mainloop_new();
    if (server->loop_ == nullptr) return nullptr;
    server->context_ = pa_context_new(pa_threaded_mainloop_get_api(server->loop_), "Tavrin");
    if (server->context_ == nullptr) return nullptr;
    pa_context_set_state_callback(server->context_, &SoundServer::wake, server->loop_);
    if (pa_context_connect(server->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(server->loop_) < 0) {
      return nullptr;
    }
    pa_threaded_mainloop_lock(server->loop_);
    const bool ready = server->wait_locked(limit, [&] {
      return !PA_CONTEXT_IS_GOOD(pa_context_get_state(server->context_)) ||
             pa_context_get_state(server->context_) == PA_CONTEXT_READY;
    });
    const bool connected = ready && server->context_ready_locked();
    pa_threaded_mainloop_unlock(server->loop_);
    if (!connected) return nullptr;
    return server;
  }

  ~SoundServer() {
    // The loop's thread ends first, so nothing below races a callback.
    if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool connected() {
    pa_threaded_mainloop_lock(loop_);
    const bool ready = context_ready_locked();
    pa_threaded_mainloop_unlock(loop_);
    return ready;
  }

  // The inputs or outputs, the default one first; monitors of outputs
  // are not inputs, so that no choice of input ever sends what the
  // speakers play. None when the server does not answer within `limit`.
  std::optional<std::vector<ServerDevice>> devices(ServerSide side,
                                                   std::chrono::nanoseconds limit) {
    Listing listing;
    listing.loop = loop_;
    pa_threaded_mainloop_lock(loop_);
    pa_operation* server_info = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* l = static_cast<Listing*>(data);
          if (info != nullptr && info->default_source_name != nullptr)
            l->default_input = info->default_source_name;
          if (info != nullptr && info->default_sink_name != nullptr)
            l->default_output = info->default_sink_name;
          l->have_defaults = true;
          pa_threaded_mainloop_signal(l->loop, 0);
        },
        &listing);
    pa_operation* device_info =
        side == ServerSide::Inputs
            ? pa_context_get_source_info_list(context_, &SoundServer::take<pa_source_info>,
                                              &listing)
            : pa_context_get_sink_info_list(context_, &SoundServer::take<pa_sink_info>, &listing);
    const bool done =
        server_info != nullptr && device_info != nullptr &&
        wait_locked(
            limit,
            [&] { return (listing.have_defaults && listing.listed) || !context_ready_locked(); }) &&
        listing.have_defaults && listing.listed && !listing.failed;
    // A cancelled operation calls back no more, so `listing` may go.
    for (pa_operation* op : {server_info, device_info}) {
      if (op == nullptr) continue;
      pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop_);
    if (!done) return std::nullopt;
    std::vector<ServerDevice> out = std::move(listing.devices);
    const std::string& default_name =
        side == ServerSide::Inputs ? listing.default_input : listing.default_output;
    const auto first =
        std::ranges::find_if(out, [&](const ServerDevice& d) { return d.name == default_name; });
    if (first != out.end()) std::rotate(out.begin(), first, first + 1);
    return out;
  }

  // Starts reading the input `name`: `deliver` gets each piece of sound
  // (48 kHz mono S16LE; null data for a gap of that many bytes) on the
  // loop's thread as soon as the server has it. False when the stream does
  // not come up within `limit`.
  bool start_reading(const std::string& name,
                     std::function<void(const void* data, std::size_t bytes)> deliver,
                     std::chrono::nanoseconds limit) {
    stop_reading();
    pa_threaded_mainloop_lock(loop_);
    const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(kAudioRate), 1};
    stream_ = pa_stream_new(context_, "Microphone", &spec, nullptr);
    if (stream_ == nullptr) {
      pa_threaded_mainloop_unlock(loop_);
      return false;
    }
    deliver_ = std::move(deliver);
    pa_stream_set_state_callback(stream_, &SoundServer::wake_for_stream, loop_);
    pa_stream_set_read_callback(stream_, &SoundServer::readable, this);
    // A 10 ms fragment asks a source of adjustable latency for 10 ms; the
    // server's own maximum length keeps whatever a source of high fixed
    // latency hands over at once.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(kAudioFrame * sizeof(std::int16_t));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    bool ready =
        pa_stream_connect_record(stream_, name.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) == 0;
    if (ready) {
      ready = wait_locked(limit, [&] {
        return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) ||
               pa_stream_get_state(stream_) == PA_STREAM_READY;
      });
      ready = ready && pa_stream_get_state(stream_) == PA_STREAM_READY;
    }
    pa_threaded_mainloop_unlock(loop_);
    if (!ready) stop_reading();
    return ready;
  }

  // No delivery comes after this returns.
  void stop_reading() {
    pa_threaded_mainloop_lock(loop_);
    if (stream_ != nullptr) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    deliver_ = nullptr;
    pa_threaded_mainloop_unlock(loop_);
  }

 private:
  SoundServer() = default;

  // What a listing gathers on the loop's thread.
  struct Listing {
    pa_threaded_mainloop* loop = nullptr;
    bool have_defaults = false;
    std::string default_input;
    std::string default_output;
    bool listed = false;
    bool failed = false;
    std::vector<ServerDevice> devices;
  };

  template <class Info>
  static void take(pa_context*, const Info* info, int last, void* data) {
    auto* l = static_cast<Listing*>(data);
    if (last != 0) {
      l->failed = last < 0;
      l->listed = true;
      pa_threaded_mainloop_signal(l->loop, 0);
      return;
    }
    if (info == nullptr) return;
    if constexpr (std::is_same_v<Info, pa_source_info>) {
      if (info->monitor_of_sink != PA_INVALID_INDEX) return;
    }
    l->devices.push_back({info->name != nullptr ? info->name : "",
                          info->description != nullptr ? info->description : ""});
  }

  static void wake(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }
  static void wake_for_stream(pa_stream*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  // On the loop's thread, the loop locked.
  static void readable(pa_stream* stream, std::size_t, void* self) {
    auto* server = static_cast<SoundServer*>(self);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
      if (server->deliver_) server->deliver_(data, bytes);
      pa_stream_drop(stream);
    }
  }

  bool context_ready_locked() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

  // With the loop locked: waits until `done` holds, or `limit` has passed
  // (a timer on the loop wakes the wait then). Whether `done` held.
  bool wait_locked(std::chrono::nanoseconds limit, const std::function<bool()>& done) {
    if (done()) return true;
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool rang = false;
    } alarm{loop_};
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(std::max<std::int64_t>(usec, 1)),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
          auto* a = static_cast<Alarm*>(data);
          a->rang = true;
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    if (timer == nullptr) return done();
    while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop_);
    pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return done();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::function<void(const void*, std::size_t)> deliver_;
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
  std::string server_name;                      // the sound server's name for it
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
    sinks_ = list_sinks();
    return static_cast<std::int16_t>(std::min<std::size_t>(sinks_.size(), 0x7FFF));
  }
  std::int16_t recording_devices() override {
    std::lock_guard lock(mutex_);
    sources_ = list_sources();
    return static_cast<std::int16_t>(std::min<std::size_t>(sources_.size(), 0x7FFF));
  }
  std::int32_t playout_device_name(std::uint16_t index, char name[kNameSize],
                                   char guid[kNameSize]) override {
    std::lock_guard lock(mutex_);
    if (sinks_.empty()) sinks_ = list_sinks();
    if (index >= sinks_.size() || name == nullptr || guid == nullptr) return kFailed;
    copy_name(sinks_[index].name, name);
    copy_name(sinks_[index].guid, guid);
    return kOk;
  }
  std::int32_t recording_device_name(std::uint16_t index, char name[kNameSize],
                                     char guid[kNameSize]) override {
    std::lock_guard lock(mutex_);
    if (sources_.empty()) sources_ = list_sources();
    if (index >= sources_.size() || name == nullptr || guid == nullptr) return kFailed;
    copy_name(sources_[index].name, name);
    copy_name(sources_[index].guid, guid);
    return kOk;
  }
  std::int32_t set_playout_device(std::uint16_t index) override {
    std::lock_guard lock(mutex_);
    if (sinks_.empty()) sinks_ = list_sinks();
    if (index >= sinks_.size() || playing_) return kFailed;
    playout_index_ = index;
    playout_pipeline_.reset();  // rebuilt for the new device
    return kOk;
  }
  std::int32_t set_recording_device(std::uint16_t index) override {
    std::lock_guard lock(mutex_);
    if (sources_.empty()) sources_ = list_sources();
    if (index >= sources_.size() || recording_) return kFailed;
    recording_index_ = index;
    recording_pipeline_.reset();
    server_capture_ = nullptr;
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
    if (server_capture_ != nullptr && !read_server_input()) {
      gst_element_set_state(recording_pipeline_.get(), GST_STATE_NULL);
      return kFailed;
    }
    recording_ = true;
    return kOk;
  }
  std::int32_t stop_recording() override {
    std::lock_guard lock(mutex_);
    // The server's stream first: it pushes into the pipeline.
    if (server_) server_->stop_reading();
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

  // The connection to the sound server, made again when it was lost; null
  // when none answers. A server gets as long to answer as its tools do.
  SoundServer* sound_server() {
    if (server_ && server_->connected()) return server_.get();
    server_.reset();
    server_ = SoundServer::connect(timings().audio_tool_timeout);
    return server_.get();
  }

  // The server's inputs or outputs as devices; none when no server answers.
  std::optional<std::vector<Device>> server_devices(ServerSide side) {
    SoundServer* server = sound_server();
    if (server == nullptr) return std::nullopt;
    auto listed = server->devices(side, timings().audio_tool_timeout);
    if (!listed) return std::nullopt;
    std::vector<Device> out;
    for (ServerDevice& device : *listed) {
      Device d;
      d.name = std::move(device.description);
      d.guid = device.name;
      d.server_name = std::move(device.name);
      out.push_back(std::move(d));
    }
    return out;
  }

  // A sound server that answers gives its devices, its default first (the
  // device monitor's order varies from run to run); without one GStreamer's
  // device monitor lists what it finds.
  std::vector<Device> list_sources() {
    server_listed_ = false;
    if (!capture_source_.empty()) return devices_or_override("Audio/Source", capture_source_);
    if (auto inputs = server_devices(ServerSide::Inputs)) {
      server_listed_ = true;
      return std::move(*inputs);
    }
    return list_devices("Audio/Source");
  }
  std::vector<Device> list_sinks() {
    if (!playout_sink_.empty()) return devices_or_override("Audio/Sink", playout_sink_);
    if (have("pulsesink")) {
      auto outputs = server_devices(ServerSide::Outputs);
      if (outputs && !outputs->empty()) return std::move(*outputs);
    }
    return list_devices("Audio/Sink");
  }

  // The recording pipeline's head for a sound server's input: the stream
  // read in `read_server_input` is pushed in here.
  static GstElement* server_capture_element() {
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    if (src == nullptr) return nullptr;
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate",
                                        G_TYPE_INT, kAudioRate, "channels", G_TYPE_INT, 1, "layout",
                                        G_TYPE_STRING, "interleaved", nullptr);
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp",
                 TRUE, nullptr);
    gst_caps_unref(caps);
    // A stalled pipeline keeps the newest seconds, not all of them.
    gst_app_src_set_max_bytes(GST_APP_SRC(src), kAudioRate * sizeof(std::int16_t) * 4);
    gst_app_src_set_leaky_type(GST_APP_SRC(src), GST_APP_LEAKY_TYPE_DOWNSTREAM);
    return src;
  }

  bool read_server_input() {
    SoundServer* server = sound_server();
    if (server == nullptr) return false;
    std::shared_ptr<GstElement> src(GST_ELEMENT(gst_object_ref(server_capture_)),
                                    [](GstElement* e) { gst_object_unref(e); });
    return server->start_reading(
        server_input_,
        [src](const void* data, std::size_t bytes) {
          GstBuffer* buffer = nullptr;
          if (data != nullptr) {
            buffer = gst_buffer_new_memdup(data, bytes);
          } else {
            buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
            gst_buffer_memset(buffer, 0, 0, bytes);
          }
          gst_app_src_push_buffer(GST_APP_SRC(src.get()), buffer);  // takes the buffer
        },
        timings().audio_tool_timeout);
  }

  GstElement* source_element() {
    if (!capture_source_.empty()) {
      return gst_parse_bin_from_description(capture_source_.c_str(), TRUE, nullptr);
    }
    if (server_listed_) {
      // Only the server's inputs: nothing else would be the input chosen.
      if (recording_index_ >= sources_.size()) return nullptr;
      server_input_ = sources_[recording_index_].server_name;
      return server_capture_element();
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
    if (playout_index_ < sinks_.size() && !sinks_[playout_index_].server_name.empty()) {
      GstElement* sink = gst_element_factory_make("pulsesink", nullptr);
      if (sink != nullptr)
        g_object_set(sink, "device", sinks_[playout_index_].server_name.c_str(), nullptr);
      return sink;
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
    if (sinks_.empty()) sinks_ = list_sinks();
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
    server_capture_ = nullptr;
    if (sources_.empty()) sources_ = list_sources();
    // The probe must exist before the canceller starts.
    if (echo_cancellation_ && !playout_pipeline_) build_playout();
    std::string description =
        "audioconvert ! audioresample ! "
        "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved ! ";
    if (probe_ready_) description += "webrtcdsp probe=" + probe_name_ + " ! ";
    description +=
        "volume name=volume ! appsink name=sink sync=false max-buffers=50 drop=true "
        "emit-signals=false";
    const bool from_server = capture_source_.empty() && server_listed_;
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
    server_capture_ = from_server ? source : nullptr;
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
  std::unique_ptr<SoundServer> server_;
  bool server_listed_ = false;            // `sources_` are the server's inputs
  std::string server_input_;              // the input the recording pipeline reads
  GstElement* server_capture_ = nullptr;  // its head, fed from the server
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
