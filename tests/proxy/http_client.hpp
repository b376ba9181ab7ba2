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

}  // namespace tavrin::proxy::testing
