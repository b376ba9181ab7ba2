#include "app/calls/call_windows.hpp"

#include <optional>
#include <utility>

#include "app/calls/call_media.hpp"
#include "app/calls/call_service_api.hpp"
#include "base/async/runtime.hpp"
#include "daemon-client/client.hpp"
#include "daemon-client/service_path.hpp"

namespace tavrin::calls {
namespace {

constexpr std::string_view kLabelPrefix = "call-";

bool kept_in_label(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string call_window_label(std::string_view call_id) {
  // "-" opens an escape of exactly two digits, so the label reads back to
  // one id only: ids that differ in any byte get windows of their own.
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string label(kLabelPrefix);
  for (char c : call_id) {
    if (kept_in_label(c)) {
      label += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    label += '-';
    label += kHex[byte >> 4];
    label += kHex[byte & 0x0F];
  }
  return label;
}

std::string call_window_url(std::string_view call_id, std::string_view name, std::uint64_t since) {
  std::string url = "index.html?view=call&call=";
  url += daemon::percent_encode_path_segment(call_id);
  url += "&name=";
  url += daemon::percent_encode_path_segment(name);
  url += "&since=";
  url += std::to_string(since);
  return url;
}

Task<void> hang_up_call_in_background(app::CommandEnv app, std::string call_id) {
  if (!app.states) co_return;
  if (auto media = app.states->get<CallMedia>()) media->end_call_leg(call_id, std::nullopt);
  if (auto client = app.states->get<daemon::DaemonClient>())
    (void)co_await request_call_hangup(*client, call_id);
}

CallWindowListener call_window_close_listener(app::CommandEnv app, std::string call_id) {
  return [app, call_id = std::move(call_id)](shell::MainWindowEvent event) {
    shell::on_call_window_event(event, [&] {
      if (app.runtime) app.runtime->spawn(hang_up_call_in_background(app, call_id));
    });
  };
}

}  // namespace tavrin::calls
