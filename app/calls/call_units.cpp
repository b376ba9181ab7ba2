#include "app/calls/call_units.hpp"

#include <mutex>

#include "base/async/timing.hpp"
#include "call/controls.hpp"
#include "call/engine.hpp"
#include "call/leg.hpp"

namespace tavrin::calls {
namespace {

// The leg's media, locked for the whole engine call.
template <class T, class F>
UnitAnswer<T> with_leg(const LegMediaHandle& leg, F step) {
  if (!leg) return std::unexpected(std::string("no media for this call"));
  std::lock_guard lock(leg->mutex);
  if (!leg->value) return std::unexpected(std::string("no media for this call"));
  return step(*leg->value);
}

}  // namespace

std::string worker_failure_text(std::string_view what) {
  return "the blocking task panicked: " + std::string(what);
}

call::EncodedVideoSink encoded_video_sink(SharedFrameSink sink) {
  return [sink = std::move(sink)](call::ByteView frame, bool key, std::int64_t time_ms) {
    // A frame the forwarder could not queue is refused: the engine then
    // waits for a key frame and asks the sender for one.
    return (*sink)(frame, key ? 1 : 0, time_ms);
  };
}

Task<Result<std::shared_ptr<call::CallEngine>>> engine_build_task(Runtime& runtime,
                                                                  std::string call_id,
                                                                  call::CallEngineConfig config,
                                                                  CallKeyGrant key) {
  auto work = [call_id = std::move(call_id), config = std::move(config),
               key = std::move(key)]() mutable -> UnitAnswer<std::shared_ptr<call::CallEngine>> {
    const call::ByteView label(reinterpret_cast<const std::uint8_t*>(call_id.data()),
                               call_id.size());
    auto engine = call::build_call_engine(label, std::move(config));
    if (!engine) return std::unexpected(std::move(engine.error()));
    call::set_call_key(**engine, key.epoch, key.key, key.own_index);
    return std::move(*engine);
  };
  return run_call_unit<std::shared_ptr<call::CallEngine>>(runtime, std::move(work));
}

Task<Result<LegConnection>> leg_connection_task(
    Runtime& runtime, std::shared_ptr<call::CallEngine> engine, call::LegEventCallback events,
    SharedFrameSink camera_sink, SharedFrameSink screen_sink, bool relay, bool caller) {
  auto work = [engine = std::move(engine), events = std::move(events),
               camera_sink = std::move(camera_sink), screen_sink = std::move(screen_sink), relay,
               caller]() mutable -> UnitAnswer<LegConnection> {
    auto media = call::create_call_peer_connection(engine, std::move(events),
                                                   encoded_video_sink(camera_sink), relay);
    if (!media) return std::unexpected(std::move(media.error()));
    call::set_leg_screen_sink(**media, encoded_video_sink(screen_sink));
    LegConnection out{std::move(*media), std::nullopt};
    if (caller) {
      auto offer = call::make_call_offer(*out.media, timings().call_gathering_wait);
      if (!offer) return std::unexpected(std::move(offer.error()));
      out.offer = std::move(*offer);
    }
    return out;
  };
  return run_call_unit<LegConnection>(runtime, std::move(work));
}

Task<Result<call::CallDescription>> leg_answer_task(Runtime& runtime, LegMediaHandle leg,
                                                    call::CallDescription offer) {
  auto work = [leg = std::move(leg),
               offer = std::move(offer)]() -> UnitAnswer<call::CallDescription> {
    return with_leg<call::CallDescription>(leg, [&](call::LegMedia& media) {
      return call::make_call_answer(media, offer, timings().call_gathering_wait);
    });
  };
  return run_call_unit<call::CallDescription>(runtime, std::move(work));
}

Task<Result<void>> remote_answer_task(Runtime& runtime, LegMediaHandle leg,
                                      call::CallDescription answer) {
  auto work = [leg = std::move(leg), answer = std::move(answer)]() -> UnitAnswer<void> {
    return with_leg<void>(
        leg, [&](call::LegMedia& media) { return call::apply_remote_description(media, answer); });
  };
  return run_call_unit<void>(runtime, std::move(work));
}

}  // namespace tavrin::calls
