// A test double of the local service: HTTP and the "/ws" WebSocket over a
// Unix socket in a temporary folder (and optionally loopback TCP), with a
// bearer check, scripted routes, a request log, pushed events, malformed and
// Binary frames, Close, its own Pings, and silence. It runs on a thread of
// its own, so a test may block while the client works.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::test {

// How the service answers one method and path.
struct FakeRoute {
  FakeRoute() = default;
  FakeRoute(std::uint16_t s, std::string b = {}, std::chrono::milliseconds d = {})
      : status(s), body(std::move(b)), delay(d) {}
  static FakeRoute never() {
    FakeRoute r;
    r.never_answer = true;
    return r;
  }
  static FakeRoute dropped() {
    FakeRoute r;
    r.drop = true;
    return r;
  }

  std::uint16_t status = 200;
  // The HTTP body. Over "/ws" it is sent as its JSON value: null when
  // empty, {"raw": text} when it is not JSON.
  std::string body;
  std::chrono::milliseconds delay{0};
  // When set, the answer waits until release(hold) was called (at once
  // afterwards), so a test can act while a request is under way.
  std::string hold;
  bool never_answer = false;
  // Close the connection instead of answering.
  bool drop = false;
  // Over HTTP: the head announces the whole body, only this many bytes of
  // it follow, then the connection closes (with never_answer, stays silent).
  std::optional<std::size_t> cut_after;
};

struct LoggedRequest {
  std::string road;  // "http" or "ws"
  std::string method;
  std::string path;  // as received, query included
  // The HTTP body text, or the envelope's body as compact JSON.
  std::string body;
  std::optional<std::string> authorization;  // HTTP: of the request; ws: of the handshake
  std::string content_type;                  // HTTP only
};

class FakeService {
 public:
  struct Options {
    std::optional<std::string> token;  // required as "Bearer <token>" when set
    bool tcp = false;                  // also listen on 127.0.0.1, port chosen by the system
    std::string version = "0.1.0";     // the "version" of GET /version
    std::string socket_path;           // empty: "<temp dir>/serviced.sock"
    bool silent = false;               // start with silence (see set_silent)
  };

  FakeService();
  explicit FakeService(Options options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  const std::string& dir() const;  // removed with the service
  const std::string& socket_path() const;
  std::uint16_t tcp_port() const;  // 0 without tcp
  std::string http_url() const;    // "http://127.0.0.1:<port>"

  // GET /connectivity/status and GET /version answer by default; any other
  // unscripted request gets 404 with an empty body. A route for a path with
  // a query matches only that query; one without matches every query.
  void route(std::string method, std::string path, FakeRoute answer);

  // {"url": url, "token": token or null}
  static void write_endpoint_file(const std::string& path, const std::string& url,
                                  const std::optional<std::string>& token);

  std::vector<LoggedRequest> requests() const;
  std::size_t count(std::string_view method, std::string_view path) const;
  void clear_requests();
  // Waits (without a deadline of its own beyond `limit`) for the log to hold
  // `n` requests; false when the limit passes first.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // As wait_for_requests, for `n` requests of one method and path.
  bool wait_for_count(std::string_view method, std::string_view path, std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Lets the answers held under `gate` go, and every later one at once.
  void release(const std::string& gate);

  // The WebSocket side.
  std::size_t ws_open() const;        // sessions open now
  std::size_t ws_handshakes() const;  // accepted since start
  std::size_t pings_received() const;
  std::size_t pongs_received() const;
  bool wait_for_ws_open(std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_for_handshakes(std::size_t n,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_for_pings(std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // To every open session, in order with the answers.
  void push_event(const std::string& name, const std::string& data_json);
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void send_ping();
  void send_close();
  // Closes every WebSocket's socket without a Close frame.
  void drop_ws();
  // Silent sessions stop reading: no answers, no Pongs. A read already under
  // way finishes with the next message the client sends.
  void set_silent(bool silent);
  // Refuses WebSocket upgrades with 503 (HTTP keeps working).
  void set_refuse_ws(bool refuse);
  // Upgrades from now on wait until release(gate) was called.
  void hold_ws(const std::string& gate);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::test
