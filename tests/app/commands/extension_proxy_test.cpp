#include "app/commands/extension_proxy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "proxy/access.hpp"
#include "tests/app/shell/temp_dir.hpp"

namespace tavrin::app {
namespace {
namespace TAVRIN_UNITY_ID {

InvokePayload args(json::Value v) {
  return InvokePayload(std::move(v));
}

struct Paired {
  std::shared_ptr<proxy::PairingManager> manager = proxy::new_pairing_manager();

  std::string pending(const std::string& secret = "s") {
    return manager->request_pairing(proxy::sha256(secret), "AB12", false).value();
  }
  std::string token(const std::string& secret) {
    const std::string id = pending(secret);
    EXPECT_TRUE(manager->approve_pairing(id).value());
    return manager->claim_pairing(id, std::vector<std::uint8_t>(secret.begin(), secret.end()))
        .token;
  }
};

TEST(ExtensionProxyCommands, ApproveAndDeclineAnswerWhetherTheyDecided) {
  Paired p;
  const std::string a = p.pending("a");
  const std::string b = p.pending("b");
  struct Case {
    CommandReply (*command)(proxy::PairingManager&, const InvokePayload&);
    std::string id;
    bool answer;
  };
  const std::vector<Case> cases = {
      {approve_extension_pairing, a, true},       {approve_extension_pairing, a, false},
      {decline_extension_pairing, a, false},      {decline_extension_pairing, b, true},
      {approve_extension_pairing, b, false},      {decline_extension_pairing, "nope", false},
      {approve_extension_pairing, "nope", false},
  };
  for (const Case& c : cases) {
    CommandReply reply = c.command(*p.manager, args(json::Value::object({{"id", c.id}})));
    ASSERT_TRUE(reply) << c.id;
    EXPECT_EQ(*reply, json::Value(c.answer)) << c.id;
  }
}

TEST(ExtensionProxyCommands, MissingOrWrongIdIsRejectedAsText) {
  Paired p;
  CommandReply missing = approve_extension_pairing(*p.manager, args(json::Value::object()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            json::Value("invalid args `id` for command `approve_extension_pairing`: command "
                        "approve_extension_pairing missing required key id"));
  CommandReply wrong = revoke_extension_grant(*p.manager, args(json::Value::object({{"id", 5}})));
  ASSERT_FALSE(wrong);
  ASSERT_TRUE(wrong.error().is_string());
  EXPECT_TRUE(wrong.error().if_string()->starts_with(
      "invalid args `id` for command `revoke_extension_grant`: "));
}

TEST(ExtensionProxyCommands, ListAndRevokeGrants) {
  Paired p;
  EXPECT_EQ(list_extension_grants(*p.manager), "[]");
  const std::string token = p.token("t");
  const std::string id = proxy::grant_id_for_token(token);
  const std::uint64_t granted_at = p.manager->list_grants().at(0).granted_at;
  EXPECT_EQ(list_extension_grants(*p.manager), R"([{"id":")" + id +
                                                   R"(","scope":{"vault":false},"granted_at":)" +
                                                   std::to_string(granted_at) + "}]");

  EXPECT_EQ(revoke_extension_grant(*p.manager, args(json::Value::object({{"id", id}}))),
            CommandReply(json::Value(true)));
  EXPECT_EQ(revoke_extension_grant(*p.manager, args(json::Value::object({{"id", id}}))),
            CommandReply(json::Value(false)));
  EXPECT_EQ(list_extension_grants(*p.manager), "[]");
}

// A revocation the grants file could not take would come back at the next
// start: the page hears why, and the grant stays listed.
TEST(ExtensionProxyCommands, ARevocationThatCannotBeSavedFailsWithTheReason) {
  shell::test::TempDir dir;
  const std::filesystem::path folder = dir.path / "tavrin";
  Paired p;
  p.manager = proxy::load_extension_grants(folder / "extension-grants.json");
  const std::string id = proxy::grant_id_for_token(p.token("t"));
  // The folder's place taken by a plain file: no save can be made there.
  std::filesystem::rename(folder, dir.path / "moved");
  std::ofstream(folder) << "x";

  CommandReply failed = revoke_extension_grant(*p.manager, args(json::Value::object({{"id", id}})));
  ASSERT_FALSE(failed);
  const json::Value* message = failed.error().find("message");
  ASSERT_TRUE(message && message->if_string()) << json::to_text(failed.error());
  EXPECT_TRUE(message->if_string()->starts_with("could not save extension grants to " +
                                                (folder / "extension-grants.json").string()))
      << *message->if_string();
  EXPECT_EQ(p.manager->list_grants().size(), 1u);
}

TEST(ExtensionProxyCommands, GrantsAreWrittenNewestFirstWithTheirKeysInOrder) {
  Paired p;
  p.manager->set_grants({{"old", {true}, 100}, {"new", {false}, 300}, {"mid", {true}, 200}});
  EXPECT_EQ(list_extension_grants(*p.manager),
            R"([{"id":"new","scope":{"vault":false},"granted_at":300},)"
            R"({"id":"mid","scope":{"vault":true},"granted_at":200},)"
            R"({"id":"old","scope":{"vault":true},"granted_at":100}])");
}

TEST(ExtensionProxyCommands, ProxyUrlAndTokenBeforeAndAfterPublishing) {
  auto url = proxy_url_for(58210);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://127.0.0.1:58210");
  EXPECT_EQ(proxy_token_for("tok").value(), "tok");

  // Nothing is published in this process: both commands answer their errors.
  CommandReply no_url = get_proxy_url();
  ASSERT_FALSE(no_url);
  EXPECT_EQ(*no_url.error().find("message"), json::Value("proxy server has not bound a port yet"));
  EXPECT_TRUE(no_url.error().find("code")->is_string());
  EXPECT_EQ(no_url.error().find("trace_id")->if_string()->size(), 36u);
  CommandReply no_token = get_proxy_token();
  ASSERT_FALSE(no_token);
  EXPECT_EQ(*no_token.error().find("message"),
            json::Value("proxy server has not minted a token yet"));

  proxy::bound_proxy_port().set(4321);
  proxy::minted_proxy_token().set("minted");
  EXPECT_EQ(get_proxy_url(), CommandReply(json::Value("http://127.0.0.1:4321")));
  EXPECT_EQ(get_proxy_token(), CommandReply(json::Value("minted")));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::app
