#include "app/commands/extension_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "app/commands/all_commands.hpp"
#include "base/fs.hpp"
#include "dispatch_fixture.hpp"
#include "proxy/pairing.hpp"
#include "tests/app/shell/temp_dir.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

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

TEST_F(ExtensionCommandsTest, RevokeRewritesTheGrantsFileOffTheCallingThread) {
  shell::test::TempDir dir;
  const std::filesystem::path path = dir.path / "extension-grants.json";
  auto manager = proxy::load_extension_grants(path);
  states_.manage(manager);
  const std::string pairing = manager->request_pairing(proxy::sha256("s"), "AB12", false).value();
  ASSERT_TRUE(manager->approve_pairing(pairing).value());
  const std::string token = manager->claim_pairing(pairing, std::vector<std::uint8_t>{'s'}).token;
  const std::string id = proxy::grant_id_for_token(token);
  ASSERT_NE(read_file(path).value_or("").find(id), std::string::npos);

  // Every thread of the blocking pool is held until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto holding = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 2; ++i)
    runtime_.spawn([](Runtime& rt, std::shared_future<void> go,
                      std::shared_ptr<std::atomic<int>> n) -> Task<void> {
      auto hold = [&go, &n] {
        ++*n;
        go.wait();
      };
      co_await rt.blocking(hold);
    }(runtime_, released, holding));
  for (int i = 0; i < 1000 && holding->load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(holding->load(), 2);

  std::future<test::Answer> answer =
      send("revoke_extension_grant", json::Value::object({{"id", id}}));
  // The calling (GUI) thread is back before the file is touched.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_NE(read_file(path).value_or("").find(id), std::string::npos);

  release.set_value();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get().json, "true");
  EXPECT_EQ(read_file(path).value_or(""), "{\n  \"grants\": []\n}");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
