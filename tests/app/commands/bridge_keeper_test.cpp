// The vault and security settings rows through the real dispatcher, on both
// roads.
#include "app/commands/keeper_commands.hpp"
#include "app/commands/security_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "bridge_fixture.hpp"

namespace tavrin::app {
namespace {

using test::BridgeCase;
using test::failed;
using test::nothing_sent;
using test::page;
using test::rejected;
using test::sent;

std::string missing(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}",
                     key, command);
}

std::string wrong(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

const std::vector<BridgeCase> kKeeperCases = {
    // Reads: page arguments are ignored, answers go on as values.
    {"keeper_status",
     R"({"ignored":1})",
     sent("GET", "/keeper/status"),
     {200, R"({"locked":false,"b":{"z":1,"a":null}})"},
     page(R"({"b":{"a":null,"z":1},"locked":false})")},
    {"keeper_health", "{}", sent("GET", "/keeper/health"), {200, ""}, page("null")},
    {"keeper_migration",
     "{}",
     sent("GET", "/keeper/migration"),
     {200, "[1,\"x\"]"},
     page("[1,\"x\"]")},
    {"keeper_status",
     "{}",
     sent("GET", "/keeper/status"),
     {423, R"({"code":"vault_locked","error":"the vault is locked"})"},
     failed("vault_locked", "the vault is locked")},
    // Unlocking: every key goes, an absent or null passphrase as null.
    {"keeper_unlock",
     R"({"identifierAlias":"me"})",
     sent("POST", "/keeper/unlock",
          R"({"escrow_passphrase":null,"identifier_alias":"me","passphrase":null})"),
     {200, R"({"unlocked":true})"},
     page(R"({"unlocked":true})")},
    {"keeper_unlock",
     R"({"identifierAlias":"","passphrase":null,"escrowPassphrase":""})",
     sent("POST", "/keeper/unlock",
          R"({"escrow_passphrase":"","identifier_alias":"","passphrase":null})"),
     {200, ""},
     page("null")},
    {"keeper_unlock",
     R"({"passphrase":"p"})",
     nothing_sent(),
     {},
     rejected(missing("keeper_unlock", "identifierAlias"))},
    {"keeper_unlock",
     R"({"identifierAlias":null})",
     nothing_sent(),
     {},
     rejected(wrong("keeper_unlock", "identifierAlias", "invalid type: null, expected a string"))},
    {"keeper_unlock",
     R"({"identifierAlias":"me","passphrase":"p","escrowPassphrase":3})",
     nothing_sent(),
     {},
     rejected(wrong("keeper_unlock", "escrowPassphrase",
                    "invalid type: integer `3`, expected a string"))},
    {"keeper_lock",
     R"({"x":null})",
     sent("POST", "/keeper/lock", "{}"),
     {200, R"({"ok":1})"},
     page(R"({"ok":1})")},
    // Items: the owner query only when given ("" too), every value escaped.
    {"keeper_list_items", "{}", sent("GET", "/keeper/items"), {200, "[]"}, page("[]")},
    {"keeper_list_items",
     R"({"ownerAid":null})",
     sent("GET", "/keeper/items"),
     {200, "[]"},
     page("[]")},
    {"keeper_list_items",
     R"({"ownerAid":""})",
     sent("GET", "/keeper/items?owner_aid="),
     {200, "[]"},
     page("[]")},
    {"keeper_list_items",
     R"({"ownerAid":"a/b+c%d \u00e9?-._~"})",
     sent("GET", "/keeper/items?owner_aid=a%2Fb%2Bc%25d%20%C3%A9%3F-._~"),
     {200, R"([{"id":"1"}])"},
     page(R"([{"id":"1"}])")},
    {"keeper_list_items",
     R"({"ownerAid":7})",
     nothing_sent(),
     {},
     rejected(
         wrong("keeper_list_items", "ownerAid", "invalid type: integer `7`, expected a string"))},
    {"keeper_upsert_item",
     R"({"req":{"title":"t","fields":[{"k":"v"}],"id":null}})",
     sent("POST", "/keeper/items", R"({"fields":[{"k":"v"}],"id":null,"title":"t"})"),
     {200, R"({"id":"new"})"},
     page(R"({"id":"new"})")},
    {"keeper_upsert_item",
     R"({"req":null})",
     sent("POST", "/keeper/items", "null"),
     {200, "{}"},
     page("{}")},
    {"keeper_upsert_item",
     R"({"req":[1,"a"]})",
     sent("POST", "/keeper/items", R"([1,"a"])"),
     {200, "{}"},
     page("{}")},
    {"keeper_upsert_item",
     "{}",
     nothing_sent(),
     {},
     rejected(missing("keeper_upsert_item", "req"))},
    {"keeper_delete_item",
     R"({"id":"a/b"})",
     sent("POST", "/keeper/items/delete", R"({"id":"a/b"})"),
     {200, R"({"deleted":true})"},
     page(R"({"deleted":true})")},
    {"keeper_delete_item",
     R"({"id":null})",
     nothing_sent(),
     {},
     rejected(wrong("keeper_delete_item", "id", "invalid type: null, expected a string"))},
    {"keeper_merge_suggestions",
     "{}",
     sent("GET", "/keeper/merge-suggestions"),
     {200, R"([{"pair":["a","b"],"new_key":{"x":1.5}}])"},
     page(R"([{"new_key":{"x":1.5},"pair":["a","b"]}])")},
    {"keeper_merge_items",
     R"({"primaryId":"a","secondaryId":"a"})",
     sent("POST", "/keeper/items/merge", R"({"primary_id":"a","secondary_id":"a"})"),
     {200, "{}"},
     page("{}")},
    {"keeper_merge_items",
     R"({"primaryId":"a"})",
     nothing_sent(),
     {},
     rejected(missing("keeper_merge_items", "secondaryId"))},
    {"keeper_merge_items",
     "{}",
     nothing_sent(),
     {},
     rejected(missing("keeper_merge_items", "primaryId"))},
    {"keeper_item_history",
     R"({"id":"x y/z?"})",
     sent("GET", "/keeper/items/history?id=x%20y%2Fz%3F"),
     {200, "[]"},
     page("[]")},
    {"keeper_item_history",
     R"({"id":""})",
     sent("GET", "/keeper/items/history?id="),
     {200, "[]"},
     page("[]")},
    {"keeper_totp",
     R"({"id":"\u00e9+%"})",
     sent("GET", "/keeper/totp?id=%C3%A9%2B%25"),
     {200, R"({"code":"123456","period":30,"unheard_of":true})"},
     page(R"({"code":"123456","period":30,"unheard_of":true})")},
    {"keeper_totp", R"({"id":"a"})", sent("GET", "/keeper/totp?id=a"), {200, ""}, page("null")},
    // Revisions: the index is a u64 and nothing else.
    {"keeper_restore_revision",
     R"({"id":"i","index":0})",
     sent("POST", "/keeper/items/restore", R"({"id":"i","index":0})"),
     {200, "{}"},
     page("{}")},
    {"keeper_restore_revision",
     R"({"id":"i","index":18446744073709551615})",
     sent("POST", "/keeper/items/restore", R"({"id":"i","index":18446744073709551615})"),
     {200, "{}"},
     page("{}")},
    {"keeper_restore_revision",
     R"({"id":"i","index":-1})",
     nothing_sent(),
     {},
     rejected(
         wrong("keeper_restore_revision", "index", "invalid value: integer `-1`, expected u64"))},
    {"keeper_restore_revision",
     R"({"id":"i","index":2.5})",
     nothing_sent(),
     {},
     rejected(wrong("keeper_restore_revision", "index",
                    "invalid type: floating point `2.5`, expected u64"))},
    {"keeper_restore_revision",
     R"({"id":"i","index":"1"})",
     nothing_sent(),
     {},
     rejected(
         wrong("keeper_restore_revision", "index", "invalid type: string \"1\", expected u64"))},
    {"keeper_restore_revision",
     R"({"index":1})",
     nothing_sent(),
     {},
     rejected(missing("keeper_restore_revision", "id"))},
    // Sharing.
    {"keeper_share_item",
     R"({"id":"i","identifierAlias":"me","recipientAid":"E1"})",
     sent("POST", "/keeper/items/share",
          R"({"id":"i","identifier_alias":"me","recipient_aid":"E1"})"),
     {200, R"({"share_id":"s"})"},
     page(R"({"share_id":"s"})")},
    {"keeper_share_item",
     R"({"id":"i","identifierAlias":"me"})",
     nothing_sent(),
     {},
     rejected(missing("keeper_share_item", "recipientAid"))},
    {"keeper_push_share_updates",
     R"({"id":"i","identifierAlias":""})",
     sent("POST", "/keeper/items/share/updates", R"({"id":"i","identifier_alias":""})"),
     {200, ""},
     page("null")},
    {"keeper_stop_sharing",
     R"({"id":"i"})",
     sent("POST", "/keeper/items/share/stop", R"({"id":"i"})"),
     {200, "true"},
     page("true")},
    {"keeper_stop_sharing",
     R"({"id":5})",
     nothing_sent(),
     {},
     rejected(wrong("keeper_stop_sharing", "id", "invalid type: integer `5`, expected a string"))},
    {"keeper_share_status",
     R"({"shareId":"Az09-._~"})",
     sent("GET", "/keeper/shares/status?share_id=Az09-._~"),
     {200, R"({"state":"offered"})"},
     page(R"({"state":"offered"})")},
    {"keeper_share_status",
     R"({"shareId":"a b/c?\u00e9"})",
     sent("GET", "/keeper/shares/status?share_id=a%20b%2Fc%3F%C3%A9"),
     {200, "{}"},
     page("{}")},
    {"keeper_share_status",
     R"({"shareId":""})",
     sent("GET", "/keeper/shares/status?share_id="),
     {200, "{}"},
     page("{}")},
    {"keeper_accept_share",
     R"({"payload":{"b":[1],"a":"x"}})",
     sent("POST", "/keeper/shares/accept", R"({"channel_said":null,"payload":{"a":"x","b":[1]}})"),
     {200, R"({"accepted":true})"},
     page(R"({"accepted":true})")},
    {"keeper_accept_share",
     R"({"payload":"p","channelSaid":null})",
     sent("POST", "/keeper/shares/accept", R"({"channel_said":null,"payload":"p"})"),
     {200, "{}"},
     page("{}")},
    {"keeper_accept_share",
     R"({"payload":[true,2],"channelSaid":""})",
     sent("POST", "/keeper/shares/accept", R"({"channel_said":"","payload":[true,2]})"),
     {200, "{}"},
     page("{}")},
    {"keeper_decline_share",
     R"({"payload":null,"channelSaid":"E9"})",
     sent("POST", "/keeper/shares/decline", R"({"channel_said":"E9","payload":null})"),
     {200, ""},
     page("null")},
    {"keeper_decline_share",
     R"({"channelSaid":"E9"})",
     nothing_sent(),
     {},
     rejected(missing("keeper_decline_share", "payload"))},
    {"keeper_decline_share",
     R"({"payload":1,"channelSaid":2})",
     nothing_sent(),
     {},
     rejected(wrong("keeper_decline_share", "channelSaid",
                    "invalid type: integer `2`, expected a string"))},
    // Grants: removal is a POST with the id in the body.
    {"keeper_list_grants",
     R"({"id":"ignored"})",
     sent("GET", "/keeper/grants"),
     {200, R"([{"id":"g"}])"},
     page(R"([{"id":"g"}])")},
    {"keeper_add_grant",
     R"({"req":{"scope":"read","aid":"E1"}})",
     sent("POST", "/keeper/grants", R"({"aid":"E1","scope":"read"})"),
     {200, R"({"id":"g"})"},
     page(R"({"id":"g"})")},
    {"keeper_add_grant",
     R"({"req":null})",
     sent("POST", "/keeper/grants", "null"),
     {200, "{}"},
     page("{}")},
    {"keeper_add_grant",
     R"({"req":"just text"})",
     sent("POST", "/keeper/grants", "\"just text\""),
     {200, "{}"},
     page("{}")},
    {"keeper_add_grant", "{}", nothing_sent(), {}, rejected(missing("keeper_add_grant", "req"))},
    {"keeper_remove_grant",
     R"({"id":""})",
     sent("POST", "/keeper/grants/remove", R"({"id":""})"),
     {200, ""},
     page("null")},
    {"keeper_remove_grant",
     R"({"id":1})",
     nothing_sent(),
     {},
     rejected(wrong("keeper_remove_grant", "id", "invalid type: integer `1`, expected a string"))},
    {"keeper_approve_grant",
     R"({"id":"g","identifierAlias":"me"})",
     sent("POST", "/keeper/grants/approve", R"({"id":"g","identifier_alias":"me"})"),
     {200, R"({"approved":true})"},
     page(R"({"approved":true})")},
    {"keeper_approve_grant",
     R"({"id":"g"})",
     nothing_sent(),
     {},
     rejected(missing("keeper_approve_grant", "identifierAlias"))},
    {"keeper_approve_grant",
     R"({"id":1,"identifierAlias":2})",
     nothing_sent(),
     {},
     rejected(wrong("keeper_approve_grant", "id", "invalid type: integer `1`, expected a string"))},
    // Import.
    {"keeper_import",
     R"({"ownerAid":"E1","data":"a,b\n1,2","source":"csv"})",
     sent("POST", "/keeper/import", R"({"data":"a,b\n1,2","owner_aid":"E1","source":"csv"})"),
     {200, R"({"imported":2})"},
     page(R"({"imported":2})")},
    {"keeper_import",
     R"({"ownerAid":"E1","data":""})",
     nothing_sent(),
     {},
     rejected(missing("keeper_import", "source"))},
    {"keeper_import",
     R"({"ownerAid":"E1","data":"d","source":"s"})",
     sent("POST", "/keeper/import", R"({"data":"d","owner_aid":"E1","source":"s"})"),
     {400, R"({"code":"validation_failed","error":"unknown source"})"},
     failed("validation_failed", "unknown source")},
};

BRIDGE_AREA_TEST(Keeper, register_keeper_commands, kKeeperCases);

const std::vector<BridgeCase> kSecurityCases = {
    {"security_status",
     R"({"ignored":true})",
     sent("GET", "/security/status"),
     {200, R"({"enabled":true,"tier":{"b":2,"a":1},"unheard_of":[]})"},
     page(R"({"enabled":true,"tier":{"a":1,"b":2},"unheard_of":[]})")},
    {"security_status", "{}", sent("GET", "/security/status"), {200, ""}, page("null")},
    // Enabling: the three optional values null when absent, in reading order.
    {"security_enable",
     R"({"recoveryPassphrase":"r"})",
     sent("POST", "/security/enable",
          R"({"pin":null,"recovery_passphrase":"r","tier1_backend":null,"tier2_backend":null})"),
     {200, R"({"enabled":true})"},
     page(R"({"enabled":true})")},
    {"security_enable",
     R"({"tier1Backend":"tpm","tier2Backend":"","pin":"0000","recoveryPassphrase":""})",
     sent("POST", "/security/enable",
          R"({"pin":"0000","recovery_passphrase":"","tier1_backend":"tpm","tier2_backend":""})"),
     {200, "{}"},
     page("{}")},
    {"security_enable",
     R"({"tier1Backend":"a","tier2Backend":"b","pin":"1"})",
     nothing_sent(),
     {},
     rejected(missing("security_enable", "recoveryPassphrase"))},
    {"security_enable",
     R"({"pin":1234,"recoveryPassphrase":5})",
     nothing_sent(),
     {},
     rejected(wrong("security_enable", "pin", "invalid type: integer `1234`, expected a string"))},
    // Unlocking with nothing still asks the service.
    {"security_unlock",
     "{}",
     sent("POST", "/security/unlock", R"({"passphrase":null,"pin":null})"),
     {401, R"({"code":"forbidden","error":"give a PIN or a passphrase"})"},
     failed("forbidden", "give a PIN or a passphrase")},
    {"security_unlock",
     R"({"pin":null,"passphrase":""})",
     sent("POST", "/security/unlock", R"({"passphrase":"","pin":null})"),
     {200, "{}"},
     page("{}")},
    {"security_unlock",
     R"({"pin":[]})",
     nothing_sent(),
     {},
     rejected(wrong("security_unlock", "pin", "invalid type: sequence, expected a string"))},
    {"security_lock", "{}", sent("POST", "/security/lock", "{}"), {200, ""}, page("null")},
    // Recovery and disabling.
    {"security_recover",
     R"({"recoveryPassphrase":"r"})",
     sent("POST", "/security/recover", R"({"pin":null,"recovery_passphrase":"r"})"),
     {200, R"({"recovered":true})"},
     page(R"({"recovered":true})")},
    {"security_recover",
     R"({"recoveryPassphrase":"r","pin":"12"})",
     sent("POST", "/security/recover", R"({"pin":"12","recovery_passphrase":"r"})"),
     {200, "{}"},
     page("{}")},
    {"security_recover",
     R"({"pin":"12"})",
     nothing_sent(),
     {},
     rejected(missing("security_recover", "recoveryPassphrase"))},
    {"security_disable",
     R"({"recoveryPassphrase":""})",
     sent("POST", "/security/disable", R"({"recovery_passphrase":""})"),
     {403, R"({"code":"forbidden","error":"wrong recovery passphrase"})"},
     failed("forbidden", "wrong recovery passphrase")},
    {"security_disable",
     "{}",
     nothing_sent(),
     {},
     rejected(missing("security_disable", "recoveryPassphrase"))},
    // The idle time-out: the whole u64 range, exactly, and nothing else.
    {"security_set_idle_timeout",
     R"({"idleTimeoutSecs":0})",
     sent("POST", "/security/settings", R"({"idle_timeout_secs":0})"),
     {200, "{}"},
     page("{}")},
    {"security_set_idle_timeout",
     R"({"idleTimeoutSecs":18446744073709551615})",
     sent("POST", "/security/settings", R"({"idle_timeout_secs":18446744073709551615})"),
     {200, "{}"},
     page("{}")},
    {"security_set_idle_timeout",
     R"({"idleTimeoutSecs":18446744073709551616})",
     nothing_sent(),
     {},
     rejected(wrong("security_set_idle_timeout", "idleTimeoutSecs",
                    "invalid type: floating point `1.8446744073709552e19`, expected u64"))},
    {"security_set_idle_timeout",
     R"({"idleTimeoutSecs":-1})",
     nothing_sent(),
     {},
     rejected(wrong("security_set_idle_timeout", "idleTimeoutSecs",
                    "invalid value: integer `-1`, expected u64"))},
    {"security_set_idle_timeout",
     R"({"idleTimeoutSecs":2.5})",
     nothing_sent(),
     {},
     rejected(wrong("security_set_idle_timeout", "idleTimeoutSecs",
                    "invalid type: floating point `2.5`, expected u64"))},
    {"security_set_idle_timeout",
     R"({"idleTimeoutSecs":"60"})",
     nothing_sent(),
     {},
     rejected(wrong("security_set_idle_timeout", "idleTimeoutSecs",
                    "invalid type: string \"60\", expected u64"))},
    {"security_set_idle_timeout",
     "{}",
     nothing_sent(),
     {},
     rejected(missing("security_set_idle_timeout", "idleTimeoutSecs"))},
    // Migration: the aliases as given, order, repeats and "" kept.
    {"security_migrate",
     R"({"aliases":[]})",
     sent("POST", "/security/migrate", R"({"aliases":[],"backend":null})"),
     {200, "{}"},
     page("{}")},
    {"security_migrate",
     R"({"aliases":["b","a","b",""],"backend":"tpm"})",
     sent("POST", "/security/migrate", R"({"aliases":["b","a","b",""],"backend":"tpm"})"),
     {200, R"({"migrated":["b","a"]})"},
     page(R"({"migrated":["b","a"]})")},
    {"security_migrate",
     R"({"aliases":null})",
     nothing_sent(),
     {},
     rejected(wrong("security_migrate", "aliases", "invalid type: null, expected a sequence"))},
    {"security_migrate",
     R"({"aliases":"a"})",
     nothing_sent(),
     {},
     rejected(
         wrong("security_migrate", "aliases", "invalid type: string \"a\", expected a sequence"))},
    {"security_migrate",
     R"({"aliases":["a",1]})",
     nothing_sent(),
     {},
     rejected(
         wrong("security_migrate", "aliases", "invalid type: integer `1`, expected a string"))},
    {"security_migrate",
     R"({"backend":"tpm"})",
     nothing_sent(),
     {},
     rejected(missing("security_migrate", "aliases"))},
};

BRIDGE_AREA_TEST(Security, register_security_commands, kSecurityCases);

// An answer that is no JSON: the WebSocket carries values only, so only HTTP
// can send one, and it fails to decode there.
class KeeperAnswerTest : public test::BridgeAreaTest {
 protected:
  KeeperAnswerTest() { register_keeper_commands(registry_); }
};

TEST_P(KeeperAnswerTest, AnAnswerThatIsNoJsonFailsOverHttp) {
  run_cases({{"keeper_status",
              "{}",
              sent("GET", "/keeper/status"),
              {200, "locked"},
              failed("incompatible_response",
                     "decode daemon payload: expected value at line 1 column 1")}});
}

INSTANTIATE_TEST_SUITE_P(Http, KeeperAnswerTest, ::testing::Values(test::Road::Http),
                         test::road_name);

// Passphrases and PINs go into their one request and into no log line,
// whether the service accepts, refuses or drops the call.
class VaultSecretsTest : public test::BridgeAreaTest {
 protected:
  VaultSecretsTest() {
    register_keeper_commands(registry_);
    register_security_commands(registry_);
  }
};

TEST_P(VaultSecretsTest, PassphrasesAndPinsReachNoLogLine) {
  log::TestSink sink(log::Level::Trace);
  const struct {
    const char* command;
    const char* path;
    const char* args;
  } calls[] = {
      {"keeper_unlock", "/keeper/unlock",
       R"({"identifierAlias":"me","passphrase":"SECRET-1","escrowPassphrase":"SECRET-2"})"},
      {"security_enable", "/security/enable",
       R"({"pin":"SECRET-3","recoveryPassphrase":"SECRET-4"})"},
      {"security_unlock", "/security/unlock", R"({"pin":"SECRET-5","passphrase":"SECRET-6"})"},
      {"security_recover", "/security/recover",
       R"({"recoveryPassphrase":"SECRET-7","pin":"SECRET-8"})"},
      {"security_disable", "/security/disable", R"({"recoveryPassphrase":"SECRET-9"})"},
  };
  const tavrin::test::FakeRoute answers[] = {
      {200, R"({"ok":true})"},
      {422, "Failed to deserialize the JSON body into the target type"},
      {500, R"({"code":"internal_error","error":"store failed"})"},
      tavrin::test::FakeRoute::dropped(),
  };
  for (const auto& answer : answers) {
    for (const auto& c : calls) {
      service_.route("POST", c.path, answer);
      (void)call(c.command, args(c.args));
    }
  }
  EXPECT_FALSE(sink.events().empty());  // the failures were logged, without the secrets
  for (const log::RecordedEvent& event : sink.events())
    EXPECT_EQ(log::render(event).find("SECRET"), std::string::npos) << log::render(event);
}

INSTANTIATE_TEST_SUITE_P(Roads, VaultSecretsTest,
                         ::testing::Values(test::Road::Ws, test::Road::Http), test::road_name);

class KeeperStatelessTest : public test::DispatchFixture {
 protected:
  KeeperStatelessTest() { register_keeper_commands(registry_); }
};

TEST_F(KeeperStatelessTest, TheClientIsLookedUpBeforeTheArguments) {
  for (const char* command : {"keeper_unlock", "keeper_import", "keeper_list_items"}) {
    test::Answer answer = call(command);
    EXPECT_EQ(answer.value(), json::Value(Command::missing_state_text("client", command)));
  }
}

}  // namespace
}  // namespace tavrin::app
