// Doubles of the service and of the page for proxy tests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/notifier.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/routes.hpp"

namespace tavrin::proxy::testing {

struct ForwardCall {
  enum class Road { Ws, Http } road = Road::Ws;
  std::string method;
  std::string path;
  json::Value ws_body;
  std::optional<std::string> http_body;
  std::vector<daemon::HttpHeader> headers;
};

// Answers from fixed outcomes and records every call.
class FakeForwarder : public ServiceForwarder {
 public:
  Task<WsForward> over_ws(std::string method, std::string path, json::Value body,
                          Duration) override {
    ForwardCall call{ForwardCall::Road::Ws, method, path, body, std::nullopt, {}};
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    while (held_.load()) {
      const std::uint64_t seen = released_.epoch();
      if (!held_.load()) break;
      co_await released_.wait(seen);
    }
    std::lock_guard lock(mutex_);
    if (ws_answer_) co_return ws_answer_(call);
    co_return ws_;
  }
  // Until release(), WebSocket calls wait once recorded: their requests stay
  // being answered.
  void hold() { held_.store(true); }
  void release() {
    held_.store(false);
    released_.notify_all();
  }
  Task<Result<daemon::HttpResponse>> over_http(daemon::HttpRequest request) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({ForwardCall::Road::Http, request.method, request.url, json::Value(),
                      request.body, request.headers});
    co_return http_;
  }

  void set_ws(WsForward ws) {
    std::lock_guard lock(mutex_);
    ws_ = std::move(ws);
  }
  void set_ws_answer(std::function<WsForward(const ForwardCall&)> f) {
    std::lock_guard lock(mutex_);
    ws_answer_ = std::move(f);
  }
  void set_http(Result<daemon::HttpResponse> http) {
    std::lock_guard lock(mutex_);
    http_ = std::move(http);
  }
  std::vector<ForwardCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ForwardCall> calls_;
  std::atomic<bool> held_{false};
  Notifier released_;
  WsForward ws_;  // NotSent
  std::function<WsForward(const ForwardCall&)> ws_answer_;
  Result<daemon::HttpResponse> http_ = daemon::HttpResponse{200, "OK", {}, "{}", {}, {}};
};

inline WsForward ws_answer(std::uint16_t status, json::Value body) {
  return {WsForward::Kind::Answered, status, std::move(body)};
}

class FakeEmitter : public PageEventEmitter {
 public:
  struct Emitted {
    std::string event;
    json::Value payload;
    bool kept = false;  // kept for a page that listens later
  };
  Result<void> emit(std::string_view event, const json::Value& payload) override {
    return record(event, payload, false);
  }
  Result<void> emit_kept(std::string_view event, const json::Value& payload) override {
    return record(event, payload, true);
  }
  void fail(bool f) {
    std::lock_guard lock(mutex_);
    fail_ = f;
  }
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

 private:
  Result<void> record(std::string_view event, const json::Value& payload, bool kept) {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(event), payload, kept});
    if (fail_) return std::unexpected(Error("no page"));
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
  bool fail_ = false;
};

}  // namespace tavrin::proxy::testing
