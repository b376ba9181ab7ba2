// The display-free half of the bridge: one answer per call, channel
// references in arguments, and typed state.
#include <gtest/gtest.h>

#include <thread>

#include "webview/app.hpp"

namespace tavrin::webview {
namespace {

struct Answers {
  std::vector<std::pair<bool, json::Value>> got;
  Responder::Sink sink() {
    return [this](bool ok, json::Value v) { got.emplace_back(ok, std::move(v)); };
  }
};

TEST(Responder, AnswersExactlyOnceAndRejectsWhenDropped) {
  Answers a;
  {
    Responder r = Responder::to(a.sink());
    Responder copy = r;
    EXPECT_FALSE(r.answered());
    copy.resolve(1);
    r.resolve(2);
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_TRUE(a.got[0].first);
  EXPECT_EQ(a.got[0].second, json::Value(1));

  Answers dropped;
  { Responder r = Responder::to(dropped.sink()); }
  ASSERT_EQ(dropped.got.size(), 1u);
  EXPECT_FALSE(dropped.got[0].first);
  EXPECT_EQ(dropped.got[0].second, json::Value("the command ended without an answer"));

  // Racing answers from several threads still give one.
  Answers raced;
  {
    Responder r = Responder::to(raced.sink());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([r, i] { i % 2 ? r.resolve(i) : r.reject(i); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(raced.got.size(), 1u);
}

struct RecordingSink : Channel::Sink {
  std::vector<std::string> sent;
  void send_json(std::string text) override { sent.push_back(std::move(text)); }
  void send_bytes(std::vector<std::uint8_t> bytes) override {
    sent.push_back("bytes:" + std::to_string(bytes.size()));
  }
};

TEST(Responder, TextAnswersKeepTheirMemberOrder) {
  std::vector<std::pair<bool, std::string>> texts;
  Responder text =
      Responder::to_text([&](bool ok, std::string t) { texts.emplace_back(ok, std::move(t)); });
  text.resolve_json(R"({"z":1,"a":2})");
  text.resolve(json::Value(3));
  Responder::to_text([&](bool ok, std::string t) {
    texts.emplace_back(ok, std::move(t));
  }).reject(json::Value("no"));
  Responder::to_text([&](bool ok, std::string t) { texts.emplace_back(ok, std::move(t)); });
  EXPECT_EQ(texts, (std::vector<std::pair<bool, std::string>>{
                       {true, R"({"z":1,"a":2})"},
                       {false, R"("no")"},
                       {false, R"("the command ended without an answer")"}}));

  // A value sink receives text answers parsed.
  Answers a;
  Responder::to(a.sink()).reject_json(R"({"code":"x"})");
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.got[0].second.find("code")->if_string()->c_str(), std::string("x"));
}

TEST(InvokeCall, ChannelArgumentsAreReadOrRefusedWithTheArgumentText) {
  auto sink = std::make_shared<RecordingSink>();
  InvokeCall call;
  call.command = "call_media_start";
  call.args =
      json::Value::object({{"onFrame", "__CHANNEL__:7"}, {"bad", "__CHANNEL__:x"}, {"num", 7}});
  call.make_channel = [sink](std::uint32_t id) { return Channel(sink, id); };

  auto channel = call.channel("onFrame");
  ASSERT_TRUE(channel.has_value());
  EXPECT_EQ(channel->id(), 7u);
  channel->send(json::Value::object({{"a", 1}}));
  const std::uint8_t bytes[] = {1, 2, 3};
  channel->send_bytes(bytes);
  EXPECT_EQ(sink->sent, (std::vector<std::string>{R"({"a":1})", "bytes:3"}));

  struct Case {
    std::string_view key, starts;
  };
  for (const Case& c : {Case{"bad", "invalid args `bad` for command `call_media_start`: "},
                        Case{"num", "invalid args `num` for command `call_media_start`: "},
                        Case{"missing",
                             "invalid args `missing` for command `call_media_start`: command "
                             "call_media_start missing required key missing"}}) {
    auto refused = call.channel(c.key);
    ASSERT_FALSE(refused.has_value()) << c.key;
    EXPECT_TRUE(refused.error().chain_text().starts_with(c.starts)) << refused.error().chain_text();
  }
}

TEST(StateRegistry, OneValuePerTypeAndTheFirstStays) {
  struct Counter {
    int n = 0;
  };
  StateRegistry states;
  EXPECT_EQ(states.get<Counter>(), nullptr);
  EXPECT_TRUE(states.manage(std::make_shared<Counter>(Counter{1})));
  EXPECT_FALSE(states.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(states.get<Counter>()->n, 1);
  EXPECT_EQ(states.get<std::string>(), nullptr);
  // Registries keep their own values; a type known to one is absent in another.
  StateRegistry other;
  EXPECT_EQ(other.get<Counter>(), nullptr);
  EXPECT_TRUE(other.manage(std::make_shared<std::string>("s")));
  EXPECT_TRUE(other.manage(std::make_shared<Counter>(Counter{3})));
  EXPECT_EQ(other.get<Counter>()->n, 3);
  EXPECT_EQ(*other.get<std::string>(), "s");
  EXPECT_EQ(states.get<Counter>()->n, 1);
  EXPECT_EQ(states.get<std::string>(), nullptr);
}

}  // namespace
}  // namespace tavrin::webview
