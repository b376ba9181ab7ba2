#include "app/commands/check_text.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/owned_thread.hpp"
#include "spell/check.hpp"

namespace tavrin::app {
namespace {

constexpr std::string_view kCommand = "check_text";

std::string run_check(spell::SpellCheckers& state, const std::string& text,
                      const std::optional<std::string>& language) {
  std::optional<std::string_view> hint;
  if (language) hint = *language;
  return json::write_text(spell::check_spelling_and_grammar(state, text, hint));
}

}  // namespace

ArgResult<std::string> check_text(spell::SpellCheckers& state, const InvokePayload& args) {
  CommandArgs reader(kCommand, args);
  ArgResult<std::string> text = reader.required<std::string>("text");
  if (!text) return std::unexpected(std::move(text.error()));
  ArgResult<std::optional<std::string>> language = reader.optional<std::string>("language");
  if (!language) return std::unexpected(std::move(language.error()));
  return run_check(state, *text, *language);
}

Task<void> check_text_command(Command command) {
  std::shared_ptr<spell::SpellCheckers> state = command.state<spell::SpellCheckers>("state");
  if (!state) co_return;
  std::optional<std::string> text = command.arg<std::string>("text");
  if (!text) co_return;
  std::optional<std::optional<std::string>> language =
      command.optional_arg<std::string>("language");
  if (!language) co_return;

  auto work = [&] { return run_check(*state, *text, *language); };
  std::string result;
  // No co_await inside a conditional expression: GCC 12 miscompiles it.
  if (Runtime* runtime = command.env().runtime) {
    result = co_await runtime->blocking(work);
  } else {
    result = work();
  }
  command.reply_json(std::move(result));
}

void register_text_check_commands(CommandRegistry& registry) {
  registry.add_task(kCommand, check_text_command);
}

Result<void> start_spell_checker_build(webview::StateRegistry& states,
                                       std::optional<std::filesystem::path> dict_dir) {
  auto started = process_threads().start([&states, dir = std::move(dict_dir)] {
    spell::build_spell_checkers(dir, [&states](std::shared_ptr<spell::SpellCheckers> built) {
      states.manage(std::move(built));  // one registered earlier stays
    });
  });
  if (!started) return std::unexpected(Error("failed to spawn thread"));
  return {};
}

}  // namespace tavrin::app
