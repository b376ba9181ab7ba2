#include "proxy/daemon_forwarder.hpp"

#include <atomic>

#include "base/uuid.hpp"
#include "daemon-client/transport.hpp"
#include "daemon-client/ws_message.hpp"

namespace tavrin::proxy {
namespace {

class DaemonForwarder final : public ServiceForwarder {
 public:
  explicit DaemonForwarder(daemon::DaemonClient client) : client_(std::move(client)) {}

  Task<WsForward> over_ws(std::string method, std::string path, json::Value body,
                          Duration timeout) override {
    using daemon::FrameClaim;
    std::shared_ptr<daemon::WsConnection> connection = client_.shared().connection();
    if (!connection) co_return WsForward{};

    std::string id = new_uuid_v4();
    auto [reply_tx, reply_rx] = oneshot<daemon::WsReply>();
    if (!connection->pending->insert(id, std::move(reply_tx))) co_return WsForward{};

    auto claim = std::make_shared<std::atomic<FrameClaim>>(FrameClaim::Queued);
    daemon::OutgoingFrame frame{daemon::OutgoingFrame::Kind::Text,
                                daemon::write_ws_message(daemon::WsMessage{daemon::WsRequest{
                                    id, std::move(method), std::move(path), std::move(body), {}}}),
                                claim};
    if (!co_await connection->outgoing.send(std::move(frame))) {
      connection->pending->remove(id);
      co_return WsForward{};
    }
    // The connection is not held while waiting, so it can be replaced.
    std::weak_ptr<daemon::PendingMap> pending = connection->pending;
    connection.reset();

    auto reply = co_await reply_rx.recv(Clock::now() + timeout);
    if (reply.status == RecvStatus::Ok)
      co_return WsForward{WsForward::Kind::Answered, reply.value->status,
                          std::move(reply.value->body)};
    if (reply.status == RecvStatus::TimedOut) {
      if (auto map = pending.lock()) map->remove(id);
    }
    // A frame still queued is withdrawn: it never reached the service.
    FrameClaim queued = FrameClaim::Queued;
    if (claim->compare_exchange_strong(queued, FrameClaim::Withdrawn)) co_return WsForward{};
    co_return WsForward{reply.status == RecvStatus::TimedOut ? WsForward::Kind::TimedOut
                                                             : WsForward::Kind::LostAfterSend,
                        0,
                        {}};
  }

  Task<Result<daemon::HttpResponse>> over_http(daemon::HttpRequest request) override {
    std::shared_ptr<const daemon::Transport> transport = client_.transport();
    request.url = transport->base_url + request.url;
    co_return co_await transport->http->send(std::move(request));
  }

 private:
  daemon::DaemonClient client_;
};

}  // namespace

std::shared_ptr<ServiceForwarder> make_daemon_forwarder(daemon::DaemonClient client) {
  return std::make_shared<DaemonForwarder>(std::move(client));
}

}  // namespace tavrin::proxy
