// The command check_text: the page's spelling and grammar check of a text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/args.hpp"
#include "app/commands/dispatcher.hpp"
#include "base/async/task.hpp"
#include "base/result.hpp"
#include "webview/state.hpp"

namespace tavrin::spell {
class SpellCheckers;
}

namespace tavrin::app {

// The check on the page's arguments "text" (a string) and "language" (a
// string, null or absent), on the calling thread: the result as JSON text
// with its keys in the page's order, or the rejection of a bad argument.
ArgResult<std::string> check_text(spell::SpellCheckers& state, const InvokePayload& args);

// The registered task: state "state", then the two page values; the check
// itself runs on the blocking pool, since a first dictionary parse and the
// wait for grammar findings would otherwise hold a runtime thread.
Task<void> check_text_command(Command command);

void register_text_check_commands(CommandRegistry& registry);

// The setup step's checker build: an unnamed thread of process_threads()
// builds the checkers, adds the dictionaries of `dict_dir`, and registers
// them in `states` (which must outlive it); until then check_text is
// refused. Fails only with "failed to spawn thread".
Result<void> start_spell_checker_build(webview::StateRegistry& states,
                                       std::optional<std::filesystem::path> dict_dir);

}  // namespace tavrin::app
