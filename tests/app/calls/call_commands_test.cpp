// Every call command has its handler once the app's call registrations ran:
// the whole Calls area and the call controls of the dispatch area.
#include "app/calls/call_commands.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "app/commands/calls.hpp"
#include "app/commands/command_table.hpp"
#include "tests/app/commands/dispatch_fixture.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

TEST(CallCommands, TheCallsAreaAndTheCallControlsAreAllServed) {
  app::CommandRegistry registry;
  app::register_call_signalling_commands(registry);
  register_call_commands(registry);
  EXPECT_EQ(app::test::expect_area_served(registry, app::CommandArea::Calls), 26u);

  constexpr std::string_view kControls[] = {
      "call_media_watch",    "call_media_stats",     "call_media_diagnostics",
      "call_media_stop",     "call_path_probe",      "call_media_retry_camera",
      "call_media_set_mic",  "voice_message_cancel", "voice_message_status",
      "call_message_cancel", "call_message_status"};
  for (std::string_view name : kControls) {
    SCOPED_TRACE(name);
    std::optional<std::size_t> index = app::find_command(name);
    ASSERT_TRUE(index);
    EXPECT_TRUE(registry.has_handler(*index));
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
