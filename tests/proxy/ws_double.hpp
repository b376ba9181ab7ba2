// A service client whose WebSocket connection and HTTP client are doubles:
// the test plays the service's side of the envelope exchange.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/async/runtime.hpp"
#include "daemon-client/transport.hpp"
#include "daemon-client/ws_message.hpp"

namespace tavrin::proxy::testing {

class FakeHttpClient : public daemon::HttpClient {
 public:
  Task<Result<daemon::HttpResponse>> send(daemon::HttpRequest request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    co_return daemon::HttpResponse{
        200, "OK", {{"content-type", "application/json"}}, "{\"road\":\"http\"}", {}, {}};
  }
  std::vector<daemon::HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<daemon::HttpRequest> requests_;
};

// What the played service does with one request envelope.
enum class ServiceMove { Answer, Ignore, DropConnection };

struct WsDouble {
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  std::shared_ptr<daemon::DaemonClient::Shared> shared =
      std::make_shared<daemon::DaemonClient::Shared>(daemon::Transport{
          daemon::ConnectivityConfig{daemon::UnixConnectivity{"/nonexistent/tavrin.sock", {}}},
          "http://localhost", http});
  daemon::DaemonClient client{shared};
  std::shared_ptr<daemon::WsConnection> connection;
  QueueReceiver<daemon::OutgoingFrame> frames;
  std::atomic<std::size_t> answered{0};

  // Installs a connection; its frames wait in `frames` until served.
  void connect() {
    auto [tx, rx] = bounded_queue<daemon::OutgoingFrame>(daemon::kOutgoingCapacity);
    connection = std::make_shared<daemon::WsConnection>(
        daemon::WsConnection{std::move(tx), std::make_shared<daemon::PendingMap>(),
                             BroadcastSender<daemon::ServiceEvent>(16)});
    frames = std::move(rx);
    std::lock_guard lock(shared->ws_mutex);
    shared->ws_connection = connection;
  }

  // Plays the service until the queue closes: takes each frame as the write
  // loop would and answers it with status 200 and {"echo": <request>}.
  static Task<void> serve(QueueReceiver<daemon::OutgoingFrame> frames,
                          std::shared_ptr<daemon::PendingMap> pending,
                          std::function<ServiceMove(const daemon::WsRequest&)> choose,
                          std::atomic<std::size_t>* answered) {
    while (true) {
      auto frame = co_await frames.recv();
      if (!frame) co_return;
      daemon::FrameClaim queued = daemon::FrameClaim::Queued;
      if (!frame.value->claim->compare_exchange_strong(queued, daemon::FrameClaim::Taken)) continue;
      auto message = daemon::read_ws_message(frame.value->text);
      if (!message) continue;
      const auto& request = std::get<daemon::WsRequest>(message->kind);
      switch (choose ? choose(request) : ServiceMove::Answer) {
        case ServiceMove::Ignore:
          continue;
        case ServiceMove::DropConnection:
          pending->close();
          continue;
        case ServiceMove::Answer:
          break;
      }
      if (auto reply = pending->remove(request.id)) {
        reply->send(daemon::WsReply{200, json::Value::object({{"echo", json::to_value(request)}})});
        ++*answered;
      }
    }
  }

  TaskHandle start_service(Runtime& rt,
                           std::function<ServiceMove(const daemon::WsRequest&)> choose = {}) {
    return rt.spawn(serve(std::move(frames), connection->pending, std::move(choose), &answered));
  }
};

}  // namespace tavrin::proxy::testing
