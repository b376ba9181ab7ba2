// Inside the service client: the shared state behind DaemonClient, the
// per-connection objects of the WebSocket, and the link interface the loops
// drive. For daemon-client's own .cpp files and tests.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/async/channels.hpp"
#include "base/async/runtime.hpp"
#include "daemon-client/client.hpp"

namespace tavrin::daemon {

inline constexpr std::string_view kWsLogTarget = "tavrin_desktop_daemon::ws";
inline constexpr std::size_t kOutgoingCapacity = 64;
inline constexpr std::size_t kPongCapacity = 4;

struct WsReply {
  std::uint16_t status = 0;
  json::Value body;
};

// Who owns a queued request envelope: the write loop takes it before sending;
// its request withdraws it when the connection is lost first. Whichever
// comes first decides whether the request may still go over HTTP.
enum class FrameClaim : std::uint8_t { Queued, Taken, Withdrawn };
using SharedClaim = std::shared_ptr<std::atomic<FrameClaim>>;

// One item of the outgoing queue: a request envelope, or the watchdog's ping.
struct OutgoingFrame {
  enum class Kind : std::uint8_t { Text, Ping } kind = Kind::Text;
  std::string text;
  SharedClaim claim;

  static OutgoingFrame ping() { return OutgoingFrame{Kind::Ping, {}, nullptr}; }
};

// Request id -> reply sender, split into shards with their own locks. Once
// closed (the read loop ended, or the connection was replaced) it drops every
// entry, so waiting requests learn at once, and refuses new ones.
class PendingMap {
 public:
  // False when the map is closed; the sender is then dropped.
  bool insert(const std::string& id, OneShotSender<WsReply> reply);
  std::optional<OneShotSender<WsReply>> remove(const std::string& id);
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Requests waiting for their answer; each shard is counted under its lock.
  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, OneShotSender<WsReply>> entries;
  };
  Shard& shard_for(const std::string& id);
  std::array<Shard, kShards> shards_;
  std::atomic<bool> closed_{false};
};

// An open WebSocket as the loops see it. One read and one write may be under
// way at a time; both run on the link's strand.
class WsLink {
 public:
  struct Item {
    enum class Kind : std::uint8_t { Text, Binary, End } kind = Kind::End;
    std::string text;
  };
  virtual ~WsLink() = default;
  virtual Executor strand() const = 0;
  // Control frames are answered by the link; these report them. Set before
  // the first read.
  virtual void on_control(std::function<void()> pong, std::function<void()> close) = 0;
  virtual Task<Item> read() = 0;
  virtual Task<bool> write_text(const std::string& text) = 0;
  virtual Task<bool> ping() = 0;
  // Writes from here on are kept and go out together with flush_writes(),
  // which also ends the gathering. False when the link failed.
  virtual void gather_writes() = 0;
  virtual std::size_t gathered_bytes() const = 0;
  virtual Task<bool> flush_writes() = 0;
  // Stops the link at once: pending reads and writes end.
  virtual void shut() = 0;
};

struct WsConnection {
  QueueSender<OutgoingFrame> outgoing;
  std::shared_ptr<PendingMap> pending;
  BroadcastSender<ServiceEvent> events;
};

// The end of one connection, told once. Its read loop sees the end of the
// stream at once and its watchdog sees a silent peer, possibly both; a
// connection stopped on purpose (replaced by the next connect, or the app
// going away) ended without a loss, and its read loop's end says nothing.
class ConnectionEnd {
 public:
  explicit ConnectionEnd(const WatchSender<WsConnectionState>& state) : state_(state) {}
  // Publishes Disconnected, unless the end was told already or the
  // connection was stopped.
  void lost() {
    if (!ended_.exchange(true, std::memory_order_acq_rel))
      state_.send(WsConnectionState::disconnected());
  }
  // False when the loss was told first.
  bool stopped() { return !ended_.exchange(true, std::memory_order_acq_rel); }
  bool ended() const { return ended_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> ended_{false};
  WatchSender<WsConnectionState> state_;
};

struct WsTasks {
  TaskHandle write_loop;
  TaskHandle read_loop;
  TaskHandle watchdog;
  std::shared_ptr<WsLink> link;
  std::shared_ptr<ConnectionEnd> end;
};

struct DaemonClient::Shared {
  explicit Shared(Transport t) : transport(std::make_shared<const Transport>(std::move(t))) {}

  mutable std::mutex transport_mutex;
  std::shared_ptr<const Transport> transport;

  mutable std::mutex ws_mutex;
  std::shared_ptr<WsConnection> ws_connection;

  std::mutex tasks_mutex;
  std::optional<WsTasks> ws_tasks;

  BroadcastSender<ServiceEvent> events{kEventCapacity};
  WatchSender<WsConnectionState> state_tx{WsConnectionState::disconnected()};
  WatchReceiver<WsConnectionState> state_rx{state_tx.subscribe()};

  // One connect at a time, so no connection is left running unowned.
  AsyncMutex connect_mutex;

  // Moves on each time a request gets an answer over HTTP: a reconnect
  // waiting out its delay then tries at once.
  Notifier service_answered;

  // The socket path too long to connect at that the log told of last: it is
  // said once, not at every attempt.
  std::mutex told_mutex;
  std::optional<std::string> told_long_socket;

  std::shared_ptr<WsConnection> connection() const {
    std::lock_guard lock(ws_mutex);
    return ws_connection;
  }
};

// The loops and the watchdog of one connection.
Task<void> write_service_ws_frames(std::shared_ptr<WsLink> link,
                                   QueueReceiver<OutgoingFrame> outgoing);
Task<void> read_service_ws_frames(std::shared_ptr<WsLink> link, std::shared_ptr<PendingMap> pending,
                                  BroadcastSender<ServiceEvent> events, QueueSender<Notice> pongs,
                                  std::shared_ptr<ConnectionEnd> end);
Task<void> watch_service_ws_pongs(QueueSender<OutgoingFrame> outgoing, QueueReceiver<Notice> pongs,
                                  std::shared_ptr<ConnectionEnd> end);

}  // namespace tavrin::daemon
