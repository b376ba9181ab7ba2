// The blocking work units of call media: each runs one engine step on the
// runtime's blocking pool, never on an async worker, and hands one result
// back. An engine error comes back as its text; a unit that throws is a
// failed worker, reported with a text that says so.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/calls/call_media.hpp"
#include "app/calls/call_tasks.hpp"
#include "base/async/runtime.hpp"
#include "base/result.hpp"
#include "call/negotiation.hpp"

namespace tavrin::calls {

// "the blocking task panicked: <what>".
std::string worker_failure_text(std::string_view what);

template <class T>
using UnitAnswer = std::expected<T, std::string>;

// Awaits a unit already running on the pool.
template <class T>
Task<Result<T>> finish_call_unit(Task<UnitAnswer<T>> running) {
  std::optional<UnitAnswer<T>> answer;
  std::string failure;
  try {
    answer.emplace(co_await std::move(running));
  } catch (const std::exception& e) {
    failure = worker_failure_text(e.what());
  } catch (...) {
    failure = worker_failure_text("unknown failure");
  }
  if (!answer) co_return std::unexpected(Error(std::move(failure)));
  if (!*answer) co_return std::unexpected(Error(std::move(answer->error())));
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>{};
  } else {
    co_return std::move(**answer);
  }
}

// Runs `work` (answering UnitAnswer<T>) as a unit.
template <class T, class F>
Task<Result<T>> run_call_unit(Runtime& runtime, F work) {
  return finish_call_unit<T>(runtime.blocking(std::move(work)));
}

// Builds the call's engine and installs the call key in it.
Task<Result<std::shared_ptr<call::CallEngine>>> engine_build_task(Runtime& runtime,
                                                                  std::string call_id,
                                                                  call::CallEngineConfig config,
                                                                  CallKeyGrant key);

// A new leg's peer connection and, for the caller, its offer.
struct LegConnection {
  std::shared_ptr<call::LegMedia> media;
  std::optional<call::CallDescription> offer;
};
Task<Result<LegConnection>> leg_connection_task(
    Runtime& runtime, std::shared_ptr<call::CallEngine> engine, call::LegEventCallback events,
    SharedFrameSink camera_sink, SharedFrameSink screen_sink, bool relay, bool caller);

// The answer to the peer's offer, made with the leg locked.
Task<Result<call::CallDescription>> leg_answer_task(Runtime& runtime, LegMediaHandle leg,
                                                    call::CallDescription offer);
// The peer's answer applied, with the leg locked.
Task<Result<void>> remote_answer_task(Runtime& runtime, LegMediaHandle leg,
                                      call::CallDescription answer);

// A frame sink as the engine's receivers feed it: a key frame is kind 1,
// which starts a window's replay; a frame the sink cannot queue is refused.
call::EncodedVideoSink encoded_video_sink(SharedFrameSink sink);

}  // namespace tavrin::calls
