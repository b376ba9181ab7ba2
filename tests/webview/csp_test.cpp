#include "webview/csp.hpp"

#include <gtest/gtest.h>

#include "webview/assets.hpp"

namespace tavrin::webview {
namespace {

std::uint64_t counter() {
  static std::uint64_t n = 1000;
  return n++;
}

TEST(Csp, TextFormJoinsDirectivesWithSemicolons) {
  CspDirectiveMap map{{"img-src", std::string("'self' data:")},
                      {"script-src", std::vector<std::string>{"'self'", "blob:"}}};
  std::string text = csp_text(map);
  EXPECT_TRUE(text == "img-src 'self' data:; script-src 'self' blob:" ||
              text == "script-src 'self' blob:; img-src 'self' data:")
      << text;
  EXPECT_EQ(csp_text({}), "");
}

TEST(Csp, ChangeExemption) {
  CspChangeExemption list = std::vector<std::string>{"style-src"};
  EXPECT_TRUE(may_change_directive(list, "script-src"));
  EXPECT_FALSE(may_change_directive(list, "style-src"));
  EXPECT_TRUE(may_change_directive(list, "Style-src"));  // names compare exactly
  EXPECT_FALSE(may_change_directive(CspChangeExemption{true}, "script-src"));
  EXPECT_TRUE(may_change_directive(CspChangeExemption{false}, "style-src"));
}

TEST(Csp, CompletionAddsNoncesAndHashesWhereAllowed) {
  CspDirectiveMap configured{{"script-src", std::string("blob: 'wasm-unsafe-eval'")},
                             {"style-src", std::string("'self' 'unsafe-inline'")}};
  std::vector<PolicyHash> hashes{{PolicyHash::Kind::Script, "'sha256-A'"},
                                 {PolicyHash::Kind::Style, "'sha256-S'"},
                                 {PolicyHash::Kind::Script, "'sha256-B'"}};
  std::string doc = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
                    "\"></script><style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\">";

  CompletedDocument all = complete_document_policy(doc, configured, false, hashes, counter);
  EXPECT_EQ(all.body, "<script nonce=\"1000\"></script><style nonce=\"1001\">");
  EXPECT_EQ(std::get<std::string>(all.policy.at("script-src")),
            "blob: 'wasm-unsafe-eval' 'self' 'nonce-1000' 'sha256-A' 'sha256-B'");
  EXPECT_EQ(std::get<std::string>(all.policy.at("style-src")),
            "'self' 'unsafe-inline' 'nonce-1001' 'sha256-S'");

  CompletedDocument kept = complete_document_policy(
      doc, configured, std::vector<std::string>{"style-src"}, hashes, counter);
  EXPECT_EQ(std::get<std::string>(kept.policy.at("style-src")), "'self' 'unsafe-inline'");
  EXPECT_NE(kept.body.find(kStyleNoncePlaceholder), std::string::npos);
  // The configured map is never changed.
  EXPECT_EQ(std::get<std::string>(configured.at("script-src")), "blob: 'wasm-unsafe-eval'");
}

TEST(Csp, CompletionStartsMissingDirectivesAsLists) {
  CompletedDocument done = complete_document_policy(
      "<p>", {}, false, {{PolicyHash::Kind::Script, "'sha256-A'"}}, counter);
  EXPECT_EQ(std::get<std::vector<std::string>>(done.policy.at("script-src")),
            (std::vector<std::string>{"'self'", "'sha256-A'"}));
  EXPECT_FALSE(done.policy.contains("style-src"));  // nothing to add, nothing made
}

}  // namespace
}  // namespace tavrin::webview
