#include "app/calls/frame_forwarder.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "base/log/log.hpp"
#include "base/paths.hpp"
#include "call/call_thread.hpp"
#include "webview/app.hpp"

namespace tavrin::calls {

// The slot: what the worker and attach_frame_channel share. It is the
// innermost lock; nothing else is taken while it is held.
struct FrameForwarder {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> replay;  // oldest first
  std::size_t replay_total = 0;
  bool started = false;  // a run is being kept since the last kind-1 message
  PageChannel channel;
  bool send_failure_logged = false;  // for `channel`
};

namespace {

using Message = std::vector<std::uint8_t>;

// The bounded queue between the sinks (media threads) and the worker.
struct FrameQueue {
  std::mutex mutex;
  std::condition_variable readable;
  std::deque<Message> items;
  bool producers_gone = false;
};

// Held by every copy of a forwarder's sink; the last one lets the worker
// finish what is queued and end.
struct ProducerToken {
  explicit ProducerToken(std::shared_ptr<FrameQueue> q) : queue(std::move(q)) {}
  ProducerToken(const ProducerToken&) = delete;
  ProducerToken& operator=(const ProducerToken&) = delete;
  std::shared_ptr<FrameQueue> queue;
  ~ProducerToken() {
    {
      std::lock_guard lock(queue->mutex);
      queue->producers_gone = true;
    }
    queue->readable.notify_all();
  }
};

bool offer(FrameQueue& queue, Message message) {
  {
    std::lock_guard lock(queue.mutex);
    if (queue.items.size() >= kFrameQueueCapacity) return false;
    queue.items.push_back(std::move(message));
  }
  queue.readable.notify_one();
  return true;
}

constexpr std::string_view kForwarderLog = "tavrin_lib::calls::engine";

// A page that went away loses this message; the stream goes on. The first
// failure of a channel is a warning, later ones (likely every frame) only
// debug lines.
void send_to(const PageChannel& channel, const Message& message, bool& failure_logged) {
  if (!channel) return;
  std::string error;
  try {
    channel->send_bytes(message);
    return;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "not a standard exception";
  }
  log::event(failure_logged ? log::Level::Debug : log::Level::Warn, kForwarderLog,
             "call media: a window could not take a frame", {{"error", error}});
  failure_logged = true;
}

void forward_one(FrameForwarder& slot, const Message& message) {
  std::lock_guard lock(slot.mutex);
  if (!message.empty() && message[0] == 1) {
    slot.replay.clear();
    slot.replay_total = 0;
    slot.started = true;
  }
  if (slot.started) {
    if (slot.replay_total + message.size() <= kFrameReplayLimit) {
      slot.replay.push_back(message);
      slot.replay_total += message.size();
    } else {
      // Kept whole or not at all: a partial run would not decode.
      slot.replay.clear();
      slot.replay.shrink_to_fit();
      slot.replay_total = 0;
      slot.started = false;
    }
  }
  send_to(slot.channel, message, slot.send_failure_logged);
}

void run_call_media_channel_worker(const std::shared_ptr<FrameQueue>& queue,
                                   const std::shared_ptr<FrameForwarder>& slot) {
  while (true) {
    Message message;
    {
      std::unique_lock lock(queue->mutex);
      queue->readable.wait(lock, [&] { return !queue->items.empty() || queue->producers_gone; });
      if (queue->items.empty()) return;
      message = std::move(queue->items.front());
      queue->items.pop_front();
    }
    forward_one(*slot, message);
  }
}

// Exactly "value" in a variable that holds valid UTF-8.
bool env_is(const char* name, std::string_view value) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return false;
  std::string_view text(raw);
  return is_valid_utf8(text) && text == value;
}

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

}  // namespace

std::vector<std::uint8_t> frame_message(call::ByteView payload, std::uint8_t kind,
                                        std::int64_t number) {
  const std::uint64_t value = number < 1 ? 0 : static_cast<std::uint64_t>(number);
  Message message;
  message.reserve(9 + payload.size());
  message.push_back(kind);
  for (int shift = 56; shift >= 0; shift -= 8)
    message.push_back(static_cast<std::uint8_t>(value >> shift));
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

Result<std::pair<SharedFrameSink, std::shared_ptr<FrameForwarder>>> try_start_frame_forwarder(
    PageChannel channel, const ForwarderThreadStarter& start_worker) {
  auto slot = std::make_shared<FrameForwarder>();
  slot->channel = std::move(channel);
  auto queue = std::make_shared<FrameQueue>();
  // Without its worker no call video can reach a window: the start fails.
  auto started = start_worker([queue, slot] { run_call_media_channel_worker(queue, slot); });
  if (!started) return std::unexpected(Error("failed to spawn thread: " + started.error()));
  auto token = std::make_shared<ProducerToken>(queue);
  auto sink = std::make_shared<const FrameSink>(
      [token](call::ByteView payload, std::uint8_t kind, std::int64_t number) {
        return offer(*token->queue, frame_message(payload, kind, number));
      });
  return std::pair{std::move(sink), std::move(slot)};
}

std::pair<SharedFrameSink, std::shared_ptr<FrameForwarder>> start_frame_forwarder(
    PageChannel channel) {
  auto started = try_start_frame_forwarder(std::move(channel));
  if (!started) throw std::runtime_error(started.error().text());
  return std::move(*started);
}

Result<void> attach_frame_channel(FrameForwarder& forwarder, PageChannel channel) {
  std::lock_guard lock(forwarder.mutex);
  bool failure_logged = false;
  if (forwarder.started && channel)
    for (const Message& message : forwarder.replay) send_to(channel, message, failure_logged);
  forwarder.channel = std::move(channel);
  forwarder.send_failure_logged = failure_logged;
  return {};
}

PageChannel frame_channel_of(FrameForwarder& forwarder) {
  std::lock_guard lock(forwarder.mutex);
  return forwarder.channel;
}

call::CallEngineConfig read_call_media_sources(bool video) {
  call::CallEngineConfig config;
  config.camera_pipeline = env_text("CAMERA_PIPELINE");
  config.audio = !env_is("TAVRIN_CALL_AUDIO", "0");
  config.dummy_audio = env_is("TAVRIN_CALL_DUMMY_AUDIO", "1");
  config.video = video;
  if (env_is("TAVRIN_CALL_VIDEO", "none")) {
    config.video_source = call::VideoSource::None;
  } else if (env_is("TAVRIN_CALL_VIDEO", "pattern")) {
    config.video_source = call::VideoSource::Pattern;
  } else {
    config.video_source = call::VideoSource::Camera;
  }
  return config;
}

}  // namespace tavrin::calls
