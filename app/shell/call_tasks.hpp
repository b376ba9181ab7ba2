// Detached call work that outlives the code that started it, and the error
// adapters of two vault commands. (A closed call window's hang-up lives with
// the call windows.)
#pragma once

#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "base/error.hpp"
#include "base/result.hpp"

namespace tavrin::shell {

inline constexpr std::string_view kCallsLogTarget = "tavrin_lib::calls::engine";

// Awaits the share request; a failure is only logged ("call share: the end
// was not told", fields call and error). Nothing is retried.
Task<void> share_call_in_background(std::string call_id, Task<Result<void>> share_request);

// "camera start join: {text}" and "read import file: {text}" as product errors.
TavrinError camera_start_join_error(std::string_view failure);
TavrinError read_import_file_error(std::string_view io_error);

}  // namespace tavrin::shell
