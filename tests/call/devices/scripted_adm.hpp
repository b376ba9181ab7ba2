// A scripted audio device module and a thread that runs the module's calls
// one at a time, like the factory's network thread.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "call/devices/adm.hpp"

namespace tavrin::call::test {

using Calls = std::vector<std::string>;

// A thread that runs the closures handed to it, one at a time, like the
// factory's network thread.
class TestThread : public rtc::RtcThread {
 public:
  TestThread() : thread_([this] { run(); }) {}
  ~TestThread() override { stop(); }

  bool running() const override {
    std::lock_guard lock(mutex_);
    return !stopped_;
  }
  bool blocking_call(const std::function<void()>& task) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    if (stopped_ || drop_) return false;
    bool done = false;
    queue_.push_back([&] {
      task();
      std::lock_guard inner(mutex_);
      done = true;
      changed_.notify_all();
    });
    changed_.notify_all();
    changed_.wait(lock, [&] { return done; });
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  // Comes back from every call without running it, while still running.
  void drop_calls() {
    std::lock_guard lock(mutex_);
    drop_ = true;
  }
  std::thread::id id() const { return thread_.get_id(); }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  bool drop_ = false;
  int calls_ = 0;
  std::thread thread_;
};

// A module that answers from its script and notes each call with the thread
// it came on.
class ScriptedAdm : public rtc::AudioDeviceModule {
 public:
  struct Name {
    std::int32_t code = 0;
    std::string name;  // up to 128 bytes, copied without a terminator when 128
    std::string guid;
  };

  std::map<std::string, std::int32_t> codes;  // by call name; 0 when absent
  int layer = 0;
  std::int16_t playout_count = 0;
  std::int16_t recording_count = 0;
  std::map<std::uint16_t, Name> playout_names;
  std::map<std::uint16_t, Name> recording_names;
  bool is_playing = false;
  bool is_recording = false;
  bool volume_available = true;
  std::uint32_t volume = 0;
  std::uint32_t min_volume = 0;
  std::uint32_t max_volume = 255;
  std::optional<std::uint32_t> volume_set;
  bool mute_available = true;
  bool muted = false;

  Calls calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  std::int32_t active_audio_layer(int* out) const override {
    *out = layer;
    return note("ActiveAudioLayer");
  }
  std::int16_t playout_devices() override {
    note("PlayoutDevices");
    return playout_count;
  }
  std::int16_t recording_devices() override {
    note("RecordingDevices");
    return recording_count;
  }
  std::int32_t playout_device_name(std::uint16_t index, char name[kNameSize],
                                   char guid[kNameSize]) override {
    note("PlayoutDeviceName");
    return fill(playout_names, index, name, guid);
  }
  std::int32_t recording_device_name(std::uint16_t index, char name[kNameSize],
                                     char guid[kNameSize]) override {
    note("RecordingDeviceName");
    return fill(recording_names, index, name, guid);
  }
  std::int32_t set_playout_device(std::uint16_t index) override {
    return note("SetPlayoutDevice(" + std::to_string(index) + ")");
  }
  std::int32_t set_recording_device(std::uint16_t index) override {
    return note("SetRecordingDevice(" + std::to_string(index) + ")");
  }
  std::int32_t init_playout() override { return note("InitPlayout"); }
  std::int32_t start_playout() override { return note("StartPlayout"); }
  std::int32_t stop_playout() override { return note("StopPlayout"); }
  bool playing() const override {
    note("Playing");
    return is_playing;
  }
  std::int32_t init_recording() override { return note("InitRecording"); }
  std::int32_t start_recording() override { return note("StartRecording"); }
  std::int32_t stop_recording() override { return note("StopRecording"); }
  bool recording() const override {
    note("Recording");
    return is_recording;
  }
  std::int32_t microphone_volume_is_available(bool* available) override {
    *available = volume_available;
    return note("MicrophoneVolumeIsAvailable");
  }
  std::int32_t set_microphone_volume(std::uint32_t v) override {
    volume_set = v;
    return note("SetMicrophoneVolume");
  }
  std::int32_t microphone_volume(std::uint32_t* v) const override {
    *v = volume;
    return note("MicrophoneVolume");
  }
  std::int32_t min_microphone_volume(std::uint32_t* v) const override {
    *v = min_volume;
    return note("MinMicrophoneVolume");
  }
  std::int32_t max_microphone_volume(std::uint32_t* v) const override {
    *v = max_volume;
    return note("MaxMicrophoneVolume");
  }
  std::int32_t microphone_mute_is_available(bool* available) override {
    *available = mute_available;
    return note("MicrophoneMuteIsAvailable");
  }
  std::int32_t set_microphone_mute(bool mute) override {
    return note(mute ? "SetMicrophoneMute(1)" : "SetMicrophoneMute(0)");
  }
  std::int32_t microphone_mute(bool* out) const override {
    *out = muted;
    return note("MicrophoneMute");
  }

 private:
  std::int32_t note(const std::string& call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    threads_.insert(std::this_thread::get_id());
    const auto bare = call.substr(0, call.find('('));
    const auto code = codes.find(bare);
    return code == codes.end() ? 0 : code->second;
  }
  static std::int32_t fill(const std::map<std::uint16_t, Name>& names, std::uint16_t index,
                           char* name, char* guid) {
    const auto found = names.find(index);
    if (found == names.end()) return -1;
    std::memcpy(name, found->second.name.data(), std::min(found->second.name.size(), kNameSize));
    std::memcpy(guid, found->second.guid.data(), std::min(found->second.guid.size(), kNameSize));
    return found->second.code;
  }

  mutable std::mutex mutex_;
  mutable Calls calls_;
  mutable std::set<std::thread::id> threads_;
};

struct AdmFixture {
  std::shared_ptr<ScriptedAdm> module = std::make_shared<ScriptedAdm>();
  std::shared_ptr<TestThread> thread = std::make_shared<TestThread>();
  AdmHandle adm{module, thread};

  // Every module call came on the module's thread.
  void expect_on_thread() const {
    const auto threads = module->threads();
    EXPECT_TRUE(threads.empty() || threads == std::set<std::thread::id>{thread->id()});
  }
};

}  // namespace tavrin::call::test
