#include "app/calls/ringtone_commands.hpp"

#include <memory>

#include "app/calls/ringtone.hpp"
#include "base/async/runtime.hpp"

namespace tavrin::calls {

namespace {

// Both run the player on the blocking pool: opening the audio output and
// joining a stopped pipeline's threads can take a while.
Task<void> ringtone_play(app::Command cmd) {
  std::shared_ptr<Ringtone> player = cmd.state<Ringtone>("state");
  if (!player) co_return;
  std::optional<Tone> asked = cmd.arg<Tone>("tone");
  if (!asked) co_return;
  const Tone tone = *asked;
  // Only references in the closure: GCC 12 destroys a temporary closure in
  // a co_await expression twice, so an owning capture would be released
  // twice.
  Ringtone& ringtone = *player;
  Result<void> started = co_await cmd.env().runtime->blocking(
      [&ringtone, tone] { return start_ringtone_pipeline(ringtone, tone); });
  cmd.answer(started);
}

Task<void> ringtone_stop(app::Command cmd) {
  std::shared_ptr<Ringtone> player = cmd.state<Ringtone>("state");
  if (!player) co_return;
  Ringtone& ringtone = *player;
  co_await cmd.env().runtime->blocking([&ringtone] { stop_ringtone_pipeline(ringtone); });
  cmd.resolve(json::Value());
}

}  // namespace

void register_ringtone_commands(app::CommandRegistry& registry) {
  registry.add_task("ringtone_play", ringtone_play);
  registry.add_task("ringtone_stop", ringtone_stop);
}

}  // namespace tavrin::calls
