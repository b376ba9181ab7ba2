#include "app/commands/extension_commands.hpp"

#include <gtest/gtest.h>

#include "app/commands/all_commands.hpp"
#include "dispatch_fixture.hpp"
#include "proxy/pairing.hpp"

namespace tavrin::app {
namespace {

class ExtensionCommandsTest : public test::DispatchFixture {
 protected:
  ExtensionCommandsTest() { register_all_commands(registry_); }
};

TEST_F(ExtensionCommandsTest, PairingCommandsNeedTheManagerAndTheirArguments) {
  EXPECT_EQ(call("list_extension_grants").value(),
            json::Value(Command::missing_state_text("pairing", "list_extension_grants")));
  auto pairing = proxy::new_pairing_manager();
  states_.manage(pairing);
  EXPECT_EQ(call("list_extension_grants").json, "[]");
  pairing->set_grants({{"g1", {true}, 7}});
  EXPECT_EQ(call("list_extension_grants").json,
            R"([{"id":"g1","scope":{"vault":true},"granted_at":7}])");
  EXPECT_EQ(call("approve_extension_pairing").value(),
            json::Value("invalid args `id` for command `approve_extension_pairing`: command "
                        "approve_extension_pairing missing required key id"));
  test::Answer unknown = call("revoke_extension_grant", args(R"({"id":"nope"})"));
  EXPECT_TRUE(unknown.ok || unknown.value().is_object()) << unknown.json;
}

}  // namespace
}  // namespace tavrin::app
