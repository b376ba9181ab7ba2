// Runs page calls through a real dispatcher and waits for their answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/commands/command_table.hpp"
#include "app/commands/dispatcher.hpp"
#include "base/async/runtime.hpp"
#include "base/json/reader.hpp"

namespace tavrin::app::test {

struct Answer {
  bool ok = false;
  std::string json;  // the JSON text as the page receives it
  json::Value value() const { return *json::parse(json); }
};

class DispatchFixture : public ::testing::Test {
 protected:
  DispatchFixture() : runtime_(Runtime::Options{2, 2}) {
    env_.states = &states_;
    env_.runtime = &runtime_;
  }

  // Sends the call; the future is ready once it is answered.
  std::future<Answer> send(std::string name, json::Value args = json::Value(json::Object{}),
                           bool* handled = nullptr) {
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    Reply reply([promise](bool ok, std::string text) {
      promise->set_value(Answer{ok, std::move(text)});
    });
    Dispatcher dispatcher(registry_, env_);
    bool taken = dispatcher.dispatch(CommandCall{std::move(name), std::move(args), window_,
                                                 std::move(reply), make_channel_, page_});
    if (handled) *handled = taken;
    return answer;
  }

  Answer call(std::string name, json::Value args = json::Value(json::Object{})) {
    std::future<Answer> answer = send(std::move(name), std::move(args));
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return answer.get();
  }

  static json::Value args(std::string_view text) { return *json::parse(text); }

  // The runtime outlives the state: a service client must go before the
  // runtime whose sockets it holds.
  Runtime runtime_;
  webview::StateRegistry states_;
  CommandRegistry registry_;
  CommandEnv env_;
  // How the page's "__CHANNEL__:N" arguments become channels; none by default.
  webview::ChannelMaker make_channel_;
  // The window whose page calls, and which document of it.
  std::string window_ = "main";
  std::uint64_t page_ = 0;
};

// Expects a handler in `registry` for every table command of `area`; the
// number of such commands, for the test to compare with the area's size.
inline std::size_t expect_area_served(const CommandRegistry& registry, CommandArea area) {
  std::size_t commands = 0;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    if (kCommands[i].area != area) continue;
    ++commands;
    EXPECT_TRUE(registry.has_handler(i)) << kCommands[i].name;
  }
  return commands;
}

}  // namespace tavrin::app::test
