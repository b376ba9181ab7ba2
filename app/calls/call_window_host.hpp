// What the call window commands ask of the application's windows. The
// running app registers the adapter over the web-view framework as shared
// state (under CallWindowHost); tests register a recording double.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/shell/page_events.hpp"
#include "base/result.hpp"
#include "webview/app.hpp"

namespace tavrin::calls {

// A page window of our own front end.
struct CallWindowSpec {
  std::string label;
  std::string title;
  std::string app_path;                  // relative to the front end, with its query
  double width = 0, height = 0;          // inner size, logical pixels
  double min_width = 0, min_height = 0;  // minimum inner size
  friend bool operator==(const CallWindowSpec&, const CallWindowSpec&) = default;
};

// Called with each event of one window. It returns nothing, so it can never
// keep a window from closing.
using CallWindowListener = std::function<void(shell::MainWindowEvent)>;

// Every method may be called from any thread; the work reaches the GUI
// thread through the framework.
class CallWindowHost {
 public:
  virtual ~CallWindowHost() = default;
  virtual bool has_window(std::string_view label) = 0;
  // Fails when a window with that label exists already.
  virtual Result<void> open_window(const CallWindowSpec& spec) = 0;
  virtual Result<void> unminimize(std::string_view label) = 0;
  virtual Result<void> focus(std::string_view label) = 0;
  // Destroys the window at once; no close request is raised, so listeners
  // see no CloseRequested.
  virtual Result<void> destroy(std::string_view label) = 0;
  virtual Result<void> listen(std::string_view label, CallWindowListener listener) = 0;
};

// The host of the running application.
class WebviewCallWindowHost final : public CallWindowHost {
 public:
  explicit WebviewCallWindowHost(webview::App app) : app_(std::move(app)) {}

  bool has_window(std::string_view label) override;
  Result<void> open_window(const CallWindowSpec& spec) override;
  Result<void> unminimize(std::string_view label) override;
  Result<void> focus(std::string_view label) override;
  Result<void> destroy(std::string_view label) override;
  Result<void> listen(std::string_view label, CallWindowListener listener) override;

 private:
  webview::App app_;
};

}  // namespace tavrin::calls
