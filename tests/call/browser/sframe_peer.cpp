#include "tests/call/browser/sframe_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/async/timing.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "tests/call/browser/chromium.hpp"
#include "tests/call/rtc/support/sockets.hpp"

namespace tavrin::call::test {
// A support file, not a test: its names are visible to the whole unity batch,
// hence the prefixes.
namespace {

using namespace std::chrono_literals;
using BrowserClock = std::chrono::steady_clock;

// From the browser's start to its answer: a cold Chromium start, the test
// vectors and the media setup take seconds, and far longer on a loaded
// two-core machine beside a sanitized build.
constexpr auto kBrowserAnswerLimit = 120s;
// After the page's own limit, time for its last statistics and its report.
constexpr auto kBrowserReportSlack = 30s;
// One request's bytes must all arrive within this.
constexpr auto kBrowserRequestLimit = 5s;

std::string browser_read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string browser_hex_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace

struct SframeBrowserPeer::State {
  // What the server hands out.
  std::string page;
  std::string worker;
  std::string vectors;
  std::string offer;
  BrowserGoal goal;

  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::vector<std::thread> handlers;  // touched by the acceptor only

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> answer;
  std::optional<std::string> report;
  std::optional<std::string> ended;  // the connection state that ended the call
  std::string stage = "not started";

  // The browser and its folder (its profile and error stream).
  Chromium browser;

  void serve() {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // One thread per connection: the browser opens connections it sends
      // nothing on for a while, which must not hold up the page's requests.
      handlers.emplace_back([this, client] {
        handle(client);
        ::close(client);
      });
    }
    for (auto& t : handlers) t.join();
  }

  void handle(int client) {
    std::string request;
    char chunk[16384];
    std::size_t body_at = std::string::npos;
    std::size_t wanted = 0;
    const auto until = BrowserClock::now() + kBrowserRequestLimit;
    while (true) {
      // Short polls, so that a silent connection does not hold up the end.
      pollfd p{client, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 || stop || BrowserClock::now() > until) return;
      if (ready == 0) continue;
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      request.append(chunk, static_cast<std::size_t>(n));
      if (body_at == std::string::npos) {
        const auto end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        body_at = end + 4;
        const auto at = request.find("Content-Length: ");
        if (at != std::string::npos && at < end) wanted = std::stoul(request.substr(at + 16));
      }
      if (request.size() >= body_at + wanted) break;
    }
    if (body_at == std::string::npos || request.size() < body_at + wanted) return;
    const std::string body = request.substr(body_at, wanted);
    const std::string line = request.substr(0, request.find("\r\n"));
    std::string reply = "{}";
    std::string type = "application/json";
    std::string status = "200 OK";
    if (line.starts_with("GET / ")) {
      reply = page;
      type = "text/html";
    } else if (line.starts_with("GET /sframe_worker.js ")) {
      reply = worker;
      type = "text/javascript";
    } else if (line.starts_with("GET /vectors ")) {
      reply = vectors;
    } else if (line.starts_with("GET /offer ")) {
      reply = offer;
    } else if (line.starts_with("POST /answer ")) {
      std::lock_guard lock(mutex);
      answer = body;
    } else if (line.starts_with("POST /report ")) {
      std::lock_guard lock(mutex);
      report = body;
    } else if (line.starts_with("POST /ended ")) {
      auto parsed = json::parse(body);
      const json::Value* state = parsed ? parsed->find("state") : nullptr;
      std::lock_guard lock(mutex);
      ended = state && state->if_string() ? *state->if_string() : std::string("?");
    } else if (line.starts_with("POST /stage ")) {
      auto parsed = json::parse(body);
      const json::Value* name = parsed ? parsed->find("stage") : nullptr;
      std::lock_guard lock(mutex);
      if (name && name->if_string()) stage = *name->if_string();
    } else {
      reply = "";
      type = "text/plain";
      status = "404 Not Found";
    }
    changed.notify_all();
    const std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                                 "\r\nContent-Length: " + std::to_string(reply.size()) +
                                 "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + reply;
    ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
  }

  // Waits until `ready` holds (under the lock) or the browser is gone or the
  // deadline passed; true when ready.
  template <class Ready>
  bool wait(Ready ready, BrowserClock::time_point deadline) {
    std::unique_lock lock(mutex);
    while (!ready()) {
      if (BrowserClock::now() >= deadline) return false;
      // The browser's exit wakes nobody: look at it between short waits.
      changed.wait_for(lock, 200ms);
      if (browser.gone()) return ready();
    }
    return true;
  }

  std::string failure(const std::string& what) {
    std::string stage_now;
    {
      std::lock_guard lock(mutex);
      stage_now = stage;
    }
    return what + " (the page's last step: " + stage_now +
           (browser.gone() ? "; the browser exited" : "") + ")\nthe browser's last words:\n" +
           browser.log_tail(3000);
  }
};

std::optional<std::string> SframeBrowserPeer::find_browser() {
  return find_chromium();
}

SframeBrowserPeer::SframeBrowserPeer(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<SframeBrowserPeer>, std::string> SframeBrowserPeer::start(
    const std::string& browser, BrowserDescription offer, BrowserKey key, BrowserGoal goal) {
  // Owned by the peer from the start, whose destructor undoes every step.
  auto peer = std::unique_ptr<SframeBrowserPeer>(new SframeBrowserPeer(std::make_unique<State>()));
  State* s = peer->state_.get();
  // Tests run from the source tree's root.
  s->page = browser_read_file("tests/call/browser/sframe_peer.html");
  s->worker = browser_read_file("tests/call/browser/sframe_worker.js");
  s->vectors = browser_read_file("tests/call/data/rfc9605-test-vectors.json");
  if (s->page.empty() || s->worker.empty() || s->vectors.empty()) {
    return std::unexpected(std::string("the page, its worker or the test vectors are missing"));
  }
  s->goal = goal;

  json::Writer w;
  w.begin_object();
  w.key("sdp");
  w.string(offer.sdp);
  w.key("candidates");
  w.begin_array();
  for (const auto& c : offer.candidates) {
    w.begin_object();
    w.key("candidate");
    w.string(c.candidate);
    w.key("sdpMid");
    w.string(c.sdp_mid);
    w.key("sdpMLineIndex");
    w.i64(c.sdp_mline_index);
    w.end_object();
  }
  w.end_array();
  w.key("key");
  w.begin_object();
  w.key("base_key");
  w.string(browser_hex_of(key.base_key));
  // A string: the page reads it as a 64-bit integer.
  w.key("epoch");
  w.string(std::to_string(key.epoch));
  w.key("own_index");
  w.u64(key.own_index);
  w.key("label");
  w.string(browser_hex_of(key.label));
  w.end_object();
  w.key("gathering_ms");
  w.i64(
      std::chrono::duration_cast<std::chrono::milliseconds>(timings().call_gathering_wait).count());
  w.key("goal");
  w.begin_object();
  w.key("video_frames");
  w.i64(goal.video_frames);
  w.key("audio_frames");
  w.i64(goal.audio_frames);
  w.key("ms");
  w.i64(goal.limit.count());
  w.end_object();
  w.end_object();
  s->offer = w.take();

  s->listener = open_loopback(SOCK_STREAM, s->port);
  if (s->listener < 0 || ::listen(s->listener, 16) != 0) {
    return std::unexpected(std::string("no loopback listener for the page"));
  }
  s->acceptor = std::thread([s] { s->serve(); });

  auto started = s->browser.start(browser, "http://127.0.0.1:" + std::to_string(s->port) + "/");
  if (!started) return std::unexpected(started.error());
  return peer;
}

SframeBrowserPeer::~SframeBrowserPeer() {
  State& s = *state_;
  s.browser.stop();
  s.stop = true;
  if (s.acceptor.joinable()) s.acceptor.join();
  if (s.listener >= 0) ::close(s.listener);
}

std::expected<BrowserDescription, std::string> SframeBrowserPeer::await_answer() {
  State& s = *state_;
  const bool ready = s.wait([&] { return s.answer.has_value() || s.report.has_value(); },
                            BrowserClock::now() + kBrowserAnswerLimit);
  std::optional<std::string> answer;
  std::optional<std::string> report;
  {
    std::lock_guard lock(s.mutex);
    answer = s.answer;
    report = s.report;
  }
  if (!ready || !answer) {
    return std::unexpected(s.failure(report ? "the page reported without answering: " + *report
                                            : "the page did not answer"));
  }
  auto parsed = json::parse(*answer);
  const json::Value* sdp = parsed ? parsed->find("sdp") : nullptr;
  if (!sdp || !sdp->if_string())
    return std::unexpected("the page's answer is malformed: " + *answer);
  BrowserDescription out{*sdp->if_string(), {}};
  if (const json::Value* list = parsed->find("candidates"); list && list->if_array()) {
    for (const json::Value& c : *list->if_array()) {
      const json::Value* line = c.find("candidate");
      const json::Value* mid = c.find("sdpMid");
      const json::Value* index = c.find("sdpMLineIndex");
      if (!line || !line->if_string() || line->if_string()->empty()) continue;
      out.candidates.push_back(rtc::IceCandidate{
          mid && mid->if_string() ? *mid->if_string() : std::string(), *line->if_string(),
          index ? static_cast<int>(index->as_f64().value_or(0)) : 0});
    }
  }
  return out;
}

std::expected<json::Value, std::string> SframeBrowserPeer::await_report() {
  State& s = *state_;
  const bool ready = s.wait([&] { return s.report.has_value(); },
                            BrowserClock::now() + s.goal.limit + kBrowserReportSlack);
  const std::string text = report_text();
  if (!ready) return std::unexpected(s.failure("the page did not report"));
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("the page's report is malformed: " + text);
  return *parsed;
}

std::expected<std::string, std::string> SframeBrowserPeer::await_end(
    std::chrono::milliseconds limit) {
  State& s = *state_;
  const bool ready = s.wait([&] { return s.ended.has_value(); }, BrowserClock::now() + limit);
  std::lock_guard lock(s.mutex);
  if (!ready || !s.ended) return std::unexpected(std::string("the browser's connection went on"));
  return *s.ended;
}

std::string SframeBrowserPeer::report_text() const {
  std::lock_guard lock(state_->mutex);
  return state_->report.value_or("");
}

double report_number(const json::Value& report, std::string_view pointer) {
  const json::Value* v = report.pointer(pointer);
  return v ? v->as_f64().value_or(0) : 0;
}

}  // namespace tavrin::call::test
