#include <memory>
#include <optional>
#include <string>

#include "app/calls/call_media.hpp"
#include "app/calls/call_stats.hpp"
#include "base/error_chain.hpp"

namespace tavrin::calls {

namespace {

void stats_off_gui(app::Command& cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) return;
  cmd.resolve(call_media_statistics(*media, *call_id));
}

void diagnostics_off_gui(app::Command& cmd) {
  std::shared_ptr<CallMedia> media = cmd.state<CallMedia>("media");
  if (!media) return;
  std::optional<std::string> call_id = cmd.arg<std::string>("callId");
  if (!call_id) return;
  std::optional<std::string> report = call_diagnostics_text(*media, *call_id);
  // The command's own message: a new error of this client, not a failure
  // passed up from below.
  if (!report) return cmd.fail(tavrin_error_from_display("no diagnostics for this call"));
  cmd.resolve(json::Value(std::move(*report)));
}

// Both read under the call table, which a leg start or end may hold while
// it works: the GTK thread hands them off rather than wait for it.
void call_media_stats(app::Command& cmd) {
  app::continue_off_gui_thread(cmd, stats_off_gui);
}

void call_media_diagnostics(app::Command& cmd) {
  app::continue_off_gui_thread(cmd, diagnostics_off_gui);
}

}  // namespace

void register_call_stats_commands(app::CommandRegistry& registry) {
  registry.add_inline("call_media_stats", call_media_stats);
  registry.add_inline("call_media_diagnostics", call_media_diagnostics);
}

}  // namespace tavrin::calls
