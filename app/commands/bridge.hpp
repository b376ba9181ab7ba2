// The framework's invoke handler: page calls of table commands go to the
// dispatcher, answered as JSON text so records keep their member order.
#pragma once

#include "app/commands/dispatcher.hpp"
#include "webview/app.hpp"

namespace tavrin::app {

// False for names outside the table; the framework then answers
// "Command {} not found".
bool dispatch_invoke(const Dispatcher& dispatcher, webview::InvokeCall& call);

}  // namespace tavrin::app
