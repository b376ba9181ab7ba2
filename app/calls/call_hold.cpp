#include "app/calls/call_tasks.hpp"

namespace tavrin::calls {

// Interim form until hold lands.
Task<Result<json::Value>> hold_call_media(CallMedia& media, Runtime&, std::string call_id, bool) {
  if (!media.has_call(call_id)) co_return std::unexpected(no_media_for_call_error());
  co_return std::unexpected(Error(std::string("call hold is not served yet")));
}

}  // namespace tavrin::calls
