#include "base/async/timing.hpp"

#include <algorithm>
#include <atomic>

namespace tavrin {
namespace {

const Timings kDefaults{};
std::atomic<const Timings*> g_current{&kDefaults};

Timings::Duration shrink(Timings::Duration d, std::int64_t factor) {
  return std::max(Timings::Duration(1), d / factor);
}

}  // namespace

Timings Timings::shrunk(std::int64_t factor) const {
  Timings t = *this;
  for (auto& d : t.reconnect_delays) d = shrink(d, factor);
  for (auto& d : t.link_attempt_waits) d = shrink(d, factor);
  t.reconnect_probe_interval = shrink(reconnect_probe_interval, factor);
  t.reconnect_probe_timeout = shrink(reconnect_probe_timeout, factor);
  t.ping_interval = shrink(ping_interval, factor);
  t.pong_timeout = shrink(pong_timeout, factor);
  t.request_timeout = shrink(request_timeout, factor);
  t.long_request_timeout = shrink(long_request_timeout, factor);
  t.liveness_probe_timeout = shrink(liveness_probe_timeout, factor);
  t.ws_handshake_timeout = shrink(ws_handshake_timeout, factor);
  t.service_wait_step = shrink(service_wait_step, factor);
  t.child_process_timeout = shrink(child_process_timeout, factor);
  t.call_path_probe_delay = shrink(call_path_probe_delay, factor);
  for (auto* d : {&t.call_description_timeout, &t.call_gathering_wait, &t.call_probe_gathering_wait,
                  &t.recording_connect_timeout, &t.recording_connect_step, &t.poster_delay,
                  &t.camera_frame_timeout, &t.camera_idle_pass, &t.pattern_frame_interval,
                  &t.screen_pattern_interval, &t.unmute_settle, &t.unmute_stats_wait,
                  &t.camera_first_frame_wait, &t.camera_list_timeout, &t.portal_answer_wait,
                  &t.screen_first_frame_wait, &t.screen_frame_poll, &t.audio_tool_timeout,
                  &t.device_poll_interval})
    *d = shrink(*d, factor);
  for (auto& d : t.camera_retry_waits) d = shrink(d, factor);
  for (auto* d : {&t.call_health_interval, &t.call_health_stats_wait, &t.call_health_slow_check})
    *d = shrink(*d, factor);
  t.speed_up = speed_up * factor;
  for (auto* d : {&t.leg_disconnect_grace, &t.ice_restart_interval, &t.call_key_tick,
                  &t.call_key_check_interval, &t.call_key_refused_wait})
    *d = shrink(*d, factor);
  t.call_report_keep = shrink(call_report_keep, factor);
  return t;
}

const Timings& timings() {
  return *g_current.load(std::memory_order_acquire);
}

ScopedTimings::ScopedTimings(const Timings& table)
    : previous_(g_current.load(std::memory_order_acquire)), table_(table) {
  g_current.store(&table_, std::memory_order_release);
}

ScopedTimings::~ScopedTimings() {
  g_current.store(previous_, std::memory_order_release);
}

}  // namespace tavrin
