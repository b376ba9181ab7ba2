#include "app/calls/call_media_commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include "app/calls/call_media.hpp"

namespace tavrin::calls {

namespace {

void stop_call_media_off_gui(app::Command& cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) return;
  std::optional<std::optional<std::string>> peer = cmd.optional_arg<std::string>("peer");
  if (!peer) return;
  media->end_call_leg(*call_id, *peer);
  cmd.resolve(json::Value());
}

// Ending a leg closes its connection and joins its media threads, which can
// take a while: never on the GUI thread. Unknown calls and peers answer
// null as well.
void call_media_stop(app::Command& cmd) {
  app::continue_off_gui_thread(cmd, stop_call_media_off_gui);
}

// Only reads what the probe holder keeps, under its lock.
void call_path_probe(app::Command& cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) return;
  cmd.resolve(media->latest_call_path_probe());
}

}  // namespace

void register_call_media_commands(app::CommandRegistry& registry) {
  registry.add_inline("call_media_stop", call_media_stop);
  registry.add_inline("call_path_probe", call_path_probe);
}

}  // namespace tavrin::calls
