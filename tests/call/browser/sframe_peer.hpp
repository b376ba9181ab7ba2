// A browser peer that does SFrame itself: headless Chromium on a page served
// from loopback (tests/call/browser/sframe_peer.html), whose encoded
// transforms seal and open every frame with WebCrypto under our key-id layout.
// The page checks its SFrame against the published test vectors first, then
// answers the offer it is handed and reports what it decoded and what its
// transforms sealed, opened and refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "call/rtc/peer_connection.hpp"

namespace tavrin::call::test {

// The call key as the page gets it.
struct BrowserKey {
  std::vector<std::uint8_t> base_key;
  std::uint64_t epoch = 0;
  std::uint32_t own_index = 0;  // the browser's own index
  std::vector<std::uint8_t> label;
};

// An offer, or the page's answer: the SDP and candidates beside it.
struct BrowserDescription {
  std::string sdp;
  std::vector<rtc::IceCandidate> candidates;
};

// What the page waits for before it reports, within `limit`.
struct BrowserGoal {
  int video_frames = 30;  // decoded, and opened by its transform
  int audio_frames = 50;  // opened by its transform
  std::chrono::milliseconds limit{60'000};
};

class SframeBrowserPeer {
 public:
  // The browser the tests run, if any (see find_chromium).
  static std::optional<std::string> find_browser();

  // Starts the browser on the page; it fetches `offer` and `key` from us.
  static std::expected<std::unique_ptr<SframeBrowserPeer>, std::string> start(
      const std::string& browser, BrowserDescription offer, BrowserKey key, BrowserGoal goal = {});
  ~SframeBrowserPeer();
  SframeBrowserPeer(const SframeBrowserPeer&) = delete;
  SframeBrowserPeer& operator=(const SframeBrowserPeer&) = delete;

  // The page's answer; an error text naming the page's last step when none
  // came.
  std::expected<BrowserDescription, std::string> await_answer();
  // The page's report (see the page for its fields), as text and parsed.
  std::expected<json::Value, std::string> await_report();
  std::string report_text() const;
  // After the report: the state in which the browser's connection ended
  // ("disconnected", "failed" or "closed"), once our side hung up.
  std::expected<std::string, std::string> await_end(std::chrono::milliseconds limit);

 private:
  struct State;
  explicit SframeBrowserPeer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A number inside a report by JSON pointer ("/sframe/counts/opened/video"); 0
// when absent.
double report_number(const json::Value& report, std::string_view pointer);

}  // namespace tavrin::call::test
