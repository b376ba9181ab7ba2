// Hand-moved clocks for the pairing manager.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "proxy/pairing.hpp"

namespace tavrin::proxy::testing {

struct FakeClocks {
  struct State {
    std::atomic<std::int64_t> mono_ms{0};
    std::atomic<std::uint64_t> unix_s{1'700'000'000};
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  void advance(std::chrono::milliseconds d) { s->mono_ms += d.count(); }
  void set_unix(std::uint64_t secs) { s->unix_s = secs; }

  PairingManager::Clocks clocks() const {
    return {[s = s] { return TimePoint(std::chrono::milliseconds(s->mono_ms.load())); },
            [s = s] { return s->unix_s.load(); }};
  }
};

}  // namespace tavrin::proxy::testing
