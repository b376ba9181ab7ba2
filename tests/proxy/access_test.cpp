#include "proxy/access.hpp"

#include <gtest/gtest.h>

#include "fake_clocks.hpp"

namespace tavrin::proxy {
namespace {
namespace TAVRIN_UNITY_ID {

using K = TokenClass::Kind;

// A manager holding one granted extension token per scope.
struct Granted {
  PairingManager manager{std::nullopt, testing::FakeClocks{}.clocks()};
  std::string plain;
  std::string vault;

  Granted() {
    plain = grant("p", false);
    vault = grant("v", true);
  }
  std::string grant(const std::string& secret, bool wants_vault) {
    auto id = manager.request_pairing(sha256(secret), "C0DE", wants_vault);
    EXPECT_TRUE(id && manager.approve_pairing(*id).value_or(false));
    auto out = manager.claim_pairing(*id, std::vector<std::uint8_t>(secret.begin(), secret.end()));
    EXPECT_EQ(out.kind, ClaimOutcome::Kind::Token);
    return out.token;
  }
};

TEST(ClassifyProxyToken, BearerFormsAndTokenKinds) {
  Granted g;
  const std::string own = "own-proxy-token";
  struct Case {
    HeaderList headers;
    K kind;
    bool vault = false;
  };
  const std::vector<Case> cases = {
      {{}, K::Invalid},
      {{{"Authorization", "Bearer " + own}}, K::ProxyToken},
      {{{"authorization", "Bearer " + own}}, K::ProxyToken},  // header names are case-insensitive
      {{{"Authorization", "Bearer " + own + " "}}, K::Invalid},
      {{{"Authorization", "Bearer  " + own}}, K::Invalid},
      {{{"Authorization", "bearer " + own}}, K::Invalid},
      {{{"Authorization", "Bearer" + own}}, K::Invalid},
      {{{"Authorization", "Bearer "}}, K::Invalid},
      {{{"Authorization", "Bearer own-proxy-toke"}}, K::Invalid},
      {{{"Authorization", "Bearer " + own + "\x7f"}}, K::Invalid},
      {{{"Authorization", "Bearer " + own + "\xc3\xa9"}}, K::Invalid},
      // Only the first Authorization header counts.
      {{{"Authorization", "Basic x"}, {"Authorization", "Bearer " + own}}, K::Invalid},
      {{{"Authorization", "Bearer " + g.plain}}, K::Extension, false},
      {{{"Authorization", "Bearer " + g.vault}}, K::Extension, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TokenClass got = classify_proxy_token(cases[i].headers, own, g.manager);
    EXPECT_EQ(got.kind, cases[i].kind) << "case " << i;
    if (got.kind == K::Extension) {
      EXPECT_EQ(got.scope.vault, cases[i].vault) << "case " << i;
    }
  }

  // A revoked grant's token is no longer recognised.
  ASSERT_EQ(g.manager.revoke_grant(grant_id_for_token(g.plain)), true);
  EXPECT_EQ(classify_proxy_token({{"Authorization", "Bearer " + g.plain}}, own, g.manager).kind,
            K::Invalid);
}

TEST(ExtensionRouteAllowed, AllowListOnNormalisedWholeSegments) {
  struct Case {
    std::string path;
    bool plain;  // allowed without the vault scope
    bool vault;  // allowed with it
  };
  const std::vector<Case> cases = {
      {"/verify-cert", true, true},
      {"/verify-content", true, true},
      {"/verify-said", true, true},
      {"/verify-said/abc", true, true},
      {"/verify-cert/", true, true},
      {"/keeper/status", false, true},
      {"/keeper/logins", false, true},
      {"/keeper/fill/x", false, true},
      {"/keeper/capture", false, true},
      {"/keeper/items", false, false},
      {"/verify", false, false},
      {"/keeper/fil", false, false},
      {"/", false, false},
      // Prefixes match whole segments only.
      {"/verify-certificates", false, false},
      {"/verify-certs", false, false},
      {"/keeper/statusx", false, false},
      // Traversal and encoding tricks never reach other routes.
      {"/verify-said/../keeper/items", false, false},
      {"/verify-said/%2e%2e/keeper/items", false, false},
      {"/verify-said/%2E%2E/keeper/items", false, false},
      {"/verify-said/.%2e/keeper/items", false, false},
      {"/verify-said/./x", false, false},
      {"/verify-said/..", false, false},
      {"/verify-said%2f..%2fkeeper/items", false, false},
      {"/verify-said%2F..%2Fkeeper%2Fitems", false, false},
      {"/verify-said/%5c..%5ckeeper", false, false},
      {"/verify-said\\..\\keeper", false, false},
      {"/verify-said/%zz", false, false},
      {"/verify-said/%2", false, false},
      {"/verify-said/%00", false, false},
      {"/keeper/status/../items", false, false},
      // Harmless escapes are decoded before matching.
      {"/verify-%73aid/abc", true, true},
      {"/verify-said/a%20b", true, true},
      {"verify-said", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extension_route_allowed(c.path, TokenScope{false}), c.plain) << c.path;
    EXPECT_EQ(extension_route_allowed(c.path, TokenScope{true}), c.vault) << c.path;
  }
}

TEST(IsPluginUiPath, SegmentRules) {
  for (std::string_view yes : {"/plugins/x/ui", "plugins/x/ui", "//plugins/x/ui", "/plugins//ui",
                               "/plugins/x/ui/index.html", "/plugins/x/ui?a=b"})
    EXPECT_TRUE(is_plugin_ui_path(yes)) << yes;
  for (std::string_view no : {"/plugins/x", "/plugins/x?/ui", "/plugin/x/ui", "/plugins/x/UI",
                              "/a/plugins/x/ui", "", "/"})
    EXPECT_FALSE(is_plugin_ui_path(no)) << no;
}

// What a check of a name answers where the proxy holds [::1] as well, and
// where it holds 127.0.0.1 alone.
struct NameRow {
  std::string_view text;
  bool with_localhost, v4_alone;
};

void expect_by_names(bool (*check)(std::string_view, const ProxyNames&), std::uint16_t port,
                     const std::vector<NameRow>& rows) {
  for (const NameRow& row : rows) {
    EXPECT_EQ(check(row.text, ProxyNames{port, true}), row.with_localhost) << row.text;
    EXPECT_EQ(check(row.text, ProxyNames{port, false}), row.v4_alone) << row.text;
  }
}

TEST(IsAllowedHost, OnlyLoopbackNamesWithTheProxyPort) {
  expect_by_names(is_allowed_host, 58210,
                  {
                      {"127.0.0.1:58210", true, true},
                      {"localhost:58210", true, false},
                      {"LocalHost:58210", true, false},
                      {"[::1]:58210", false, false},
                      {"127.0.0.1:58211", false, false},
                      {"127.0.0.1", false, false},
                      {"localhost", false, false},
                      {"evil.example:58210", false, false},
                      {"127.0.0.2:58210", false, false},
                      {"localhost.evil.example:58210", false, false},
                      {"", false, false},
                      {":58210", false, false},
                      {"127.0.0.1:+58210", false, false},
                      {"127.0.0.1:058210x", false, false},
                  });
  expect_by_names(is_allowed_host, 4000, {{"LocalHost:4000", true, false}});
}

// The loopback origins follow the port held and the names held; those of a
// port the proxy does not hold belong to whichever program holds it.
TEST(IsAllowedOrigin, AppPageAndTheLoopbackOriginsOfThePortHeld) {
  expect_by_names(is_allowed_origin, 4000,
                  {
                      {"app://localhost", true, true},
                      {"http://app.localhost", false, false},
                      {"https://app.localhost", false, false},
                      {"http://app.localhost:4000", false, false},
                      {"app://localhost:4000", false, false},
                      {"app://evil", false, false},
                      {"http://127.0.0.1:4000", true, true},
                      {"http://localhost:4000", true, false},
                      {"http://127.0.0.1:58210", false, false},
                      {"http://localhost:58210", false, false},
                      {"http://LOCALHOST:4000", false, false},
                      {"http://[::1]:4000", false, false},
                      {"https://127.0.0.1:4000", false, false},
                      {"http://127.0.0.1:04000", false, false},
                      {"http://127.0.0.1:4000/", false, false},
                      {"http://127.0.0.1", false, false},
                      {"http://127.0.0.1:", false, false},
                      {"null", false, false},
                      {"", false, false},
                  });
}

TEST(ParseProxyPort, DecimalWithOptionalPlusElseDefault) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 58210}, {"8080", 8080},
      {"+8080", 8080},       {"0", 0},
      {"65535", 65535},      {"", 58210},
      {"+", 58210},          {"-1", 58210},
      {"65536", 58210},      {" 8080", 58210},
      {"8080 ", 58210},      {"abc", 58210},
      {"++80", 58210},       {"99999999999999999999", 58210},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_proxy_port(c.text), c.port) << (c.text ? *c.text : "(unset)");
}

TEST(SetOnce, FirstValueStays) {
  SetOnce<std::string> cell;
  EXPECT_EQ(cell.get(), std::nullopt);
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  EXPECT_EQ(cell.get(), "first");
}

TEST(MintProxyToken, FortyThreeCharactersEachTime) {
  auto a = mint_proxy_token();
  auto b = mint_proxy_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::proxy
