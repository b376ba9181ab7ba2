// A small blocking HTTP/1.1 client for driving the proxy over loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::proxy::testing {

struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Left out: the Host header is "127.0.0.1:<port>".
  std::optional<std::string> host;
};

struct TestResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = false;

  // Value of the first header with this name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// One keep-alive connection to 127.0.0.1:port; reconnects when the server
// closed the previous one.
class TestClient {
 public:
  explicit TestClient(std::uint16_t port);
  ~TestClient();
  TestResponse send(const TestRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A connection for bytes no well-behaved client would send.
class RawConnection {
 public:
  // To 127.0.0.1, or to `address` (such as "::1").
  explicit RawConnection(std::uint16_t port, std::string_view address = "127.0.0.1");
  ~RawConnection();
  void send(std::string_view bytes);
  // Tells the server no more bytes will come.
  void finish_sending();
  // The next answer; none when the connection ends first, or when nothing
  // has come within `wait`.
  std::optional<TestResponse> read(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // True when the server has closed the connection (after any answer read).
  bool closed_by_server(std::chrono::milliseconds wait = std::chrono::seconds(10));
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How an answer read at a client's own pace came: its head and how much of
// its body, and how the connection ended.
struct PacedAnswer {
  enum class End : std::uint8_t {
    Whole,     // the body as long as its Content-Length said
    Reset,     // the connection was reset: the client knows it lost the rest
    Closed,    // a clean end of stream before the body was whole
    Unheaded,  // the connection ended before a whole head came
    TimedOut,  // nothing came for a long while
  };
  unsigned status = 0;
  std::size_t length = 0;    // the Content-Length
  std::size_t received = 0;  // bytes of the body
  End end = End::Unheaded;
  std::chrono::milliseconds took{};  // from the request to the end
};

const char* end_name(PacedAnswer::End end);

// Sends `request` on a new connection to 127.0.0.1:port and reads the answer
// `piece` bytes every `every`, as a slow reader does (curl's --limit-rate,
// a reader taking 64 KiB every 64 ms): at most 64 KiB a second for each KiB
// of `piece` per ms of `every`. With `stop_after`, it stops reading once it
// has that many bytes of the body and then reads again only after `pause`.
struct Pace {
  std::size_t piece = 64 * 1024;
  std::chrono::milliseconds every{64};
  std::optional<std::size_t> stop_after;
  std::chrono::milliseconds pause{0};
  // A receive buffer this small (0: the system's own).
  int receive_buffer = 0;
};
PacedAnswer paced_read(std::uint16_t port, std::string_view request, Pace pace);

// Requests sent one after another, each on a new connection and waited for
// up to `wait`, from start() until stop(): how a client fares while
// something else goes on.
struct ProbeFigures {
  int sent = 0;
  int answered = 0;  // with the status asked for
  double median_ms = 0;
  double max_ms = 0;  // of those answered
};
class Probes {
 public:
  Probes(std::uint16_t port, std::string request, unsigned status = 200,
         std::chrono::milliseconds wait = std::chrono::seconds(5));
  ~Probes();
  void start();
  ProbeFigures stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::proxy::testing
