#include "app/shell/call_tasks.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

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

TEST(ErrorAdapters, LeadInTextsAndClassifiedCodes) {
  TavrinError e = read_import_file_error("No such file or directory");
  EXPECT_TRUE(e.message.starts_with("read import file: "));
  EXPECT_FALSE(e.code.empty());
  EXPECT_EQ(camera_start_join_error("task cancelled").message, "camera start join: task cancelled");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
