// Honest paired clients beside another program's connections: a 10 MB
// download read at 1 MB/s, and paired requests one after another.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fakes.hpp"
#include "http_client.hpp"

namespace tavrin::proxy::testing {

inline constexpr std::size_t kDownload = 10'000'000;

inline std::string paired_head(std::uint16_t port, std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer own-proxy-token\r\n\r\n";
}

// "/download" answers kDownload bytes of JSON, every other path null.
inline void serve_downloads(FakeForwarder& service) {
  const json::Value big(std::string(kDownload - 2, 'x'));
  service.set_ws_answer([big](const ForwardCall& call) {
    if (call.path.starts_with("/download")) return ws_answer(200, big);
    return ws_answer(200, json::Value());
  });
}

struct HonestFigures {
  PacedAnswer download;
  ProbeFigures probes;

  bool good() const {
    return download.status == 200 && download.length == kDownload &&
           download.received == kDownload && download.end == PacedAnswer::End::Whole &&
           probes.sent > 0 && probes.answered == probes.sent;
  }
  std::string text() const {
    char line[256];
    std::snprintf(line, sizeof line,
                  "paired requests: %d of %d answered, median %.1f ms, slowest %.1f ms\n"
                  "download: status %u, %zu of %zu bytes in %.1f s, %s\n",
                  probes.answered, probes.sent, probes.median_ms, probes.max_ms, download.status,
                  download.received, download.length,
                  static_cast<double>(download.took.count()) / 1000, end_name(download.end));
    return line;
  }
};

// Downloads 10 MB reading 64 KiB every 64 ms while paired requests come one
// after another, each waited for up to 5 s.
inline HonestFigures download_and_probe(std::uint16_t port) {
  Probes probes(port, paired_head(port, "/verify-cert"));
  probes.start();
  HonestFigures out;
  out.download = paced_read(port, paired_head(port, "/download"), {});
  out.probes = probes.stop();
  return out;
}

inline void expect_honest_clients_served(std::uint16_t port) {
  const HonestFigures got = download_and_probe(port);
  std::printf("%s", got.text().c_str());
  EXPECT_TRUE(got.good()) << got.text();
}

}  // namespace tavrin::proxy::testing
