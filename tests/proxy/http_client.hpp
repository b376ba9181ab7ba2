// A small blocking HTTP/1.1 client for driving the proxy over loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

}  // namespace tavrin::proxy::testing
