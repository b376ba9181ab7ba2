// The local ends ICE sends from: host UDP sockets and TURN allocations (over
// UDP through a host socket, or over their own TCP or TLS connection). All
// of it lives on the network loop's thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "call/rtc/event_loop.hpp"
#include "call/rtc/ice_gather.hpp"
#include "call/rtc/net.hpp"
#include "call/rtc/peer_connection.hpp"
#include "call/rtc/stun.hpp"

namespace tavrin::call::rtc {

// Gaps after each send of a request to a STUN or TURN server over UDP;
// after the last one the server counts as unreachable (3.75 s in all).
inline constexpr std::array<std::chrono::milliseconds, 5> kServerRetransmitGaps{
    std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)};

class IcePort;
using PacketHandler =
    std::function<void(IcePort& port, const stun::Endpoint& from, std::span<const std::uint8_t>)>;

class IcePort {
 public:
  virtual ~IcePort() = default;
  // False when the bytes could not leave (no route, closed, full).
  virtual bool send_to(const stun::Endpoint& to, std::span<const std::uint8_t> bytes) = 0;
  // The transport address a candidate on this port names as its base.
  virtual const stun::Endpoint& base() const = 0;
  // "udp", "tcp" or "tls" for a relay; empty for a host socket.
  virtual std::string_view relay_protocol() const { return {}; }
  // A relay asks its server to let `peer` in before checks reach it.
  virtual void prepare_peer(const stun::Endpoint& /*peer*/) {}
  virtual bool closed() const = 0;
};

class TurnClient;

// One host UDP socket.
class UdpPort final : public IcePort, public std::enable_shared_from_this<UdpPort> {
 public:
  UdpPort(EventLoop& loop, net::Fd fd, stun::Endpoint base, bool wildcard);
  ~UdpPort() override;

  void start(PacketHandler handler);
  void close();

  bool send_to(const stun::Endpoint& to, std::span<const std::uint8_t> bytes) override;
  const stun::Endpoint& base() const override { return base_; }
  bool closed() const override { return !fd_; }
  bool wildcard() const { return wildcard_; }

  // Packets from `server` belong to a TURN client sharing this socket.
  void add_server(const stun::Endpoint& server, std::weak_ptr<TurnClient> client);
  // A STUN answer carrying `id` goes to `handler` instead of ICE.
  void expect_answer(const stun::TransactionId& id,
                     std::function<void(const stun::Message&)> handler);
  void forget_answer(const stun::TransactionId& id);

 private:
  void on_readable();

  EventLoop& loop_;
  net::Fd fd_;
  stun::Endpoint base_;
  bool wildcard_ = false;
  PacketHandler handler_;
  std::vector<std::pair<stun::Endpoint, std::weak_ptr<TurnClient>>> servers_;
  std::map<stun::TransactionId, std::function<void(const stun::Message&)>> answers_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
};

// A TCP connection, plain or inside TLS, carrying STUN messages and
// ChannelData framed by their own lengths.
class StreamConnection : public std::enable_shared_from_this<StreamConnection> {
 public:
  struct Events {
    std::function<void(const stun::Endpoint& local)> connected;
    std::function<void(std::span<const std::uint8_t> message)> message;
    std::function<void()> closed;  // failed to connect, or lost
  };
  StreamConnection(EventLoop& loop, stun::Endpoint target, std::optional<stun::Endpoint> local,
                   bool tls, std::string host, std::shared_ptr<CertificateVerifier> verifier,
                   Events events);
  ~StreamConnection();
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  void start();
  // Queues bytes; false when the connection is not open or its queue is full.
  bool write(std::span<const std::uint8_t> bytes);
  void close();
  bool open() const { return state_ == State::Open; }

  struct Tls;

 private:
  enum class State { Idle, Connecting, Handshaking, Open, Closed };
  void on_ready(short revents);
  void finish_connect();
  void handshake();
  void flush();
  void read_all();
  void extract_messages();
  void fail();
  void update_events();

  EventLoop& loop_;
  stun::Endpoint target_;
  std::optional<stun::Endpoint> local_;
  bool tls_wanted_ = false;
  std::string host_;
  std::shared_ptr<CertificateVerifier> verifier_;
  Events events_;
  net::Fd fd_;
  State state_ = State::Idle;
  std::unique_ptr<Tls> tls_;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  bool want_write_ = false;
};

struct TurnTimings {
  std::chrono::milliseconds permission_refresh{240'000};
  std::chrono::milliseconds channel_refresh{300'000};
};

// One TURN allocation and what keeps it useful: refreshes, permissions for
// the peers ICE talks to, and channels for the ones data flows with.
class TurnClient final : public IcePort, public std::enable_shared_from_this<TurnClient> {
 public:
  struct Events {
    // The allocation exists: relayed address, the server's view of us, our base.
    std::function<void(const stun::Endpoint& relayed, const std::optional<stun::Endpoint>& mapped,
                       const stun::Endpoint& base)>
        allocated;
    std::function<void()> failed;  // never allocated, or lost later
    PacketHandler data;            // what peers sent through the relay
  };
  // Over UDP the allocation shares `udp`'s socket; TCP and TLS open their
  // own connection from `udp`'s address.
  TurnClient(EventLoop& loop, GatherServer server, stun::Endpoint server_address,
             std::shared_ptr<UdpPort> udp, std::shared_ptr<CertificateVerifier> verifier,
             TurnTimings timings, Events events);
  ~TurnClient() override;

  void start();
  // Gives the allocation back and stops every timer; no event follows.
  void close();
  // A datagram from the server on the shared socket.
  void on_server_datagram(std::span<const std::uint8_t> bytes);

  bool send_to(const stun::Endpoint& peer, std::span<const std::uint8_t> bytes) override;
  const stun::Endpoint& base() const override { return relayed_; }
  std::string_view relay_protocol() const override;
  void prepare_peer(const stun::Endpoint& peer) override;
  bool closed() const override { return state_ == State::Closed || state_ == State::Failed; }

  bool allocated() const { return state_ == State::Allocated; }
  const stun::Endpoint& server_address() const { return server_address_; }
  const GatherServer& server() const { return server_; }
  std::size_t permissions() const { return permissions_.size(); }
  std::size_t channels() const;

 private:
  enum class State { Idle, Connecting, Allocating, Allocated, Failed, Closed };
  struct Transaction {
    std::vector<std::uint8_t> bytes;
    std::size_t sends = 0;
    EventLoop::TimerId timer = 0;
    // Builds the request again with the current nonce, for a 438 answer.
    std::function<stun::MessageBuilder()> build;
    std::function<void(const stun::Message&, std::span<const std::uint8_t>)> done;
    int stale_retries = 0;
  };
  struct Permission {
    bool installed = false;
    bool pending = false;
    std::vector<std::pair<stun::Endpoint, std::vector<std::uint8_t>>> queued;
    EventLoop::TimerId refresh = 0;
  };
  struct Channel {
    std::uint16_t number = 0;
    bool bound = false;
    bool pending = false;
    EventLoop::TimerId refresh = 0;
  };

  void send_raw(std::span<const std::uint8_t> bytes);
  void on_message(std::span<const std::uint8_t> bytes);
  void on_allocate_answer(std::span<const std::uint8_t> raw, const stun::Message& m);
  void request(std::function<stun::MessageBuilder()> build,
               std::function<void(const stun::Message&, std::span<const std::uint8_t>)> done,
               int stale_retries = 0);
  void send_allocate();
  void send_transaction(const stun::TransactionId& id);
  std::vector<std::uint8_t> sign(stun::MessageBuilder builder) const;
  void fail();
  void schedule_refresh(std::uint32_t lifetime);
  void refresh();
  void create_permission(const std::string& key, const stun::Endpoint& peer);
  void bind_channel(const stun::Endpoint& peer);
  void deliver(const stun::Endpoint& peer, std::span<const std::uint8_t> data);
  static std::string address_key(const stun::Endpoint& e);

  EventLoop& loop_;
  GatherServer server_;
  stun::Endpoint server_address_;
  std::shared_ptr<UdpPort> udp_;
  std::shared_ptr<CertificateVerifier> verifier_;
  TurnTimings timings_;
  Events events_;
  State state_ = State::Idle;
  std::shared_ptr<StreamConnection> stream_;
  AllocateExchange allocate_;
  std::size_t allocate_sends_ = 0;
  EventLoop::TimerId allocate_timer_ = 0;
  std::shared_ptr<std::function<void()>> allocate_tick_;
  std::vector<std::uint8_t> allocate_request_;
  stun::Endpoint local_;  // our end toward the server
  stun::Endpoint relayed_;
  std::map<stun::TransactionId, Transaction> transactions_;
  std::map<std::string, Permission> permissions_;
  std::map<stun::Endpoint, Channel> channels_;
  std::map<std::uint16_t, stun::Endpoint> channel_peers_;
  std::uint16_t next_channel_ = 0x4000;
  EventLoop::TimerId refresh_timer_ = 0;
};

}  // namespace tavrin::call::rtc
