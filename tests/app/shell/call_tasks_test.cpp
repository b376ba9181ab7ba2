#include "app/shell/call_tasks.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

namespace tavrin::shell {
namespace {

Task<Result<void>> answer(bool ok) {
  if (ok) co_return Result<void>{};
  co_return std::unexpected(Error("service said no"));
}

TEST(CallTasks, ARefusedShareIsOnlyLogged) {
  Runtime runtime;
  log::TestSink sink(log::Level::Warn);
  runtime.block_on(share_call_in_background("c1", answer(true)));
  EXPECT_TRUE(sink.events().empty());
  runtime.block_on(share_call_in_background("c1", answer(false)));
  auto events = sink.events_for(kCallsLogTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "call share: the end was not told");
  EXPECT_EQ(*events[0].field("call"), "c1");
  EXPECT_EQ(*events[0].field("error"), "service said no");
}

TEST(CallTasks, HangUpStopsLocalMediaFirstEvenWhenTheServiceIsDown) {
  Runtime runtime;
  std::vector<std::string> order;
  runtime.block_on(hang_up_call_in_background(
      "c2", [&](const std::string& id) { order.push_back("end " + id); },
      [&](std::string id) -> Task<Result<void>> {
        order.push_back("hangup " + id);
        return answer(false);
      }));
  EXPECT_EQ(order, (std::vector<std::string>{"end c2", "hangup c2"}));
}

TEST(ErrorAdapters, LeadInTextsAndClassifiedCodes) {
  TavrinError e = read_import_file_error("No such file or directory");
  EXPECT_TRUE(e.message.starts_with("read import file: "));
  EXPECT_FALSE(e.code.empty());
  EXPECT_EQ(camera_start_join_error("task cancelled").message, "camera start join: task cancelled");
}

}  // namespace
}  // namespace tavrin::shell
