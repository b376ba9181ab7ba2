#include <gtest/gtest.h>

#include "app/calls/call_tasks.hpp"
#include "base/json/reader.hpp"

namespace tavrin::calls {
namespace {
namespace TAVRIN_UNITY_ID {

// 16 bytes 0x00..0x0f.
constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";

TEST(CallKeyGrant, ReadsWellFormedGrantsAndRefusesWhatSframeCouldNotUse) {
  struct Case {
    std::string json;
    bool ok;
    std::uint64_t epoch = 0;
    std::uint32_t own_index = 0;
  };
  const std::string key = std::string("\"key_b64\":\"") + kKey16 + "\"";
  const Case cases[] = {
      {"{" + key + ",\"epoch\":7,\"own_index\":3}", true, 7, 3},
      {"{" + key + ",\"epoch\":18446744073709551615,\"own_index\":65535}", true,
       18446744073709551615ull, 65535},
      {"{" + key + ",\"epoch\":-1,\"own_index\":3}", false},
      {"{" + key + ",\"epoch\":1.5,\"own_index\":3}", false},
      {"{" + key + ",\"epoch\":\"1\",\"own_index\":3}", false},
      {"{" + key + ",\"own_index\":3}", false},
      {"{" + key + ",\"epoch\":1}", false},
      // An index past the 16 key-id bits, even one whose low 32 bits fit.
      {"{" + key + ",\"epoch\":1,\"own_index\":65536}", false},
      {"{" + key + ",\"epoch\":1,\"own_index\":4294967297}", false},
      {R"({"key_b64":"AAECAwQFBgcICQoLDA0ODw","epoch":1,"own_index":0})", false},  // no padding
      {R"({"key_b64":"AAECAwQFBgcICQoLDA0O","epoch":1,"own_index":0})", false},    // 15 bytes
      {R"({"key_b64":5,"epoch":1,"own_index":0})", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = json::parse(c.json);
    ASSERT_TRUE(value);
    std::optional<CallKeyGrant> grant = read_call_key_grant(*value);
    ASSERT_EQ(grant.has_value(), c.ok);
    if (!grant) continue;
    EXPECT_EQ(grant->epoch, c.epoch);
    EXPECT_EQ(grant->own_index, c.own_index);
    ASSERT_EQ(grant->key.size(), 16u);
    EXPECT_EQ(grant->key[15], 0x0f);
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::calls
