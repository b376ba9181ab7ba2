#include "app/shell/call_tasks.hpp"

#include "base/error_chain.hpp"
#include "base/log/log.hpp"

namespace tavrin::shell {

Task<void> share_call_in_background(std::string call_id, Task<Result<void>> share_request) {
  Result<void> sent = co_await std::move(share_request);
  if (!sent)
    log::event(log::Level::Warn, kCallsLogTarget, "call share: the end was not told",
               {{"call", call_id}, {"error", sent.error().chain_text()}});
}

TavrinError camera_start_join_error(std::string_view failure) {
  return tavrin_error_from_foreign(Error("camera start join: " + std::string(failure)));
}

TavrinError read_import_file_error(std::string_view io_error) {
  return tavrin_error_from_foreign(Error("read import file: " + std::string(io_error)));
}

}  // namespace tavrin::shell
