// Voice-message recording keys: what the page may name a recording.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/voice_key.hpp"

namespace {

using tavrin::chat_recording_key;

TEST(VoiceKey, AcceptsShortPlainKeysUnchanged) {
  const std::string longest(64, 'k');
  for (const std::string& key : {std::string("a"), std::string("Rec-01_x"), std::string("0123"),
                                 std::string("-_-"), longest}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(chat_recording_key(key), "chat:" + key);
  }
}

TEST(VoiceKey, RefusesEmptyLongAndForeignCharacters) {
  for (const std::string& key :
       {std::string(), std::string(65, 'k'), std::string("a b"), std::string("a.b"),
        std::string("a:b"), std::string("a/b"), std::string("z\xC3\xB3\xC5\x82w"),
        std::string("tab\t"), std::string("nul\0x", 5)}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(chat_recording_key(key), std::nullopt);
  }
  EXPECT_EQ(tavrin::not_a_recording_key_text("a b"), "not a recording key: a b");
}

}  // namespace
