// The AppPort of the running application, over the web-view framework and
// the async runtime.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "app/shell/app_port.hpp"
#include "app/shell/page_events.hpp"
#include "webview/app.hpp"

namespace tavrin {
class Runtime;
}

namespace tavrin::shell {

class WebviewPort final : public AppPort {
 public:
  // `runtime` runs spawned work; it must outlive the port.
  // Without a runtime, spawned work runs on threads of the port's own,
  // joined as it goes.
  WebviewPort(webview::App app, Runtime* runtime) : app_(std::move(app)), runtime_(runtime) {}
  ~WebviewPort() override;
  WebviewPort(const WebviewPort&) = delete;
  WebviewPort& operator=(const WebviewPort&) = delete;

  bool has_window(std::string_view label) override;
  Result<void> window(std::string_view label, WindowOp op) override;
  Result<void> emit(std::string_view event, const json::Value& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event,
                       const json::Value& payload) override;
  Result<void> emit_kept_to(std::string_view label, std::string_view event,
                            const json::Value& payload, const HandoverItem& item) override;
  Result<bool> emit_until_heard(std::string_view label, std::string_view event,
                                const json::Value& payload, std::function<void()> heard) override;
  std::optional<std::string> reserve_room(std::size_t bytes, const std::string& what) override;
  void release_room(std::size_t bytes) override;
  bool page_hears(std::string_view label, std::string_view event) override;
  Result<void> open_page_window(const PageWindow& page, const HandoverItem& item) override;
  Result<void> set_window_page(std::string_view label, std::string app_path) override;
  void spawn(std::function<void()> work, std::chrono::milliseconds delay) override;
  void spawn_blocking(std::function<void()> work) override;
  void post_to_gui(std::function<void()> work) override;
  void exit(int code) override;
  void quitting() override;
  void ends_at_once() override;

  const webview::App& app() const { return app_; }
  // What `quitting` does besides giving up the single-instance name, and
  // what `ends_at_once` does before the answers go out; set before the app
  // can quit.
  void on_quitting(std::function<void()> hook) { on_quitting_ = std::move(hook); }
  void on_ending(std::function<void()> hook) { on_ending_ = std::move(hook); }

 private:
  webview::App app_;
  Runtime* runtime_;
  std::function<void()> on_quitting_;
  std::function<void()> on_ending_;
  void own_thread(std::function<void()> work);
  std::mutex threads_mu_;
  std::list<std::thread> threads_;
  // Set aside for items whose payloads are being made.
  std::mutex room_mu_;
  webview::KeptSize reserved_;
};

// The framework's window event as the shell's handlers see it.
MainWindowEvent window_event_of(const webview::WindowEvent& event);

// Opens a window of our own front end on `app`; waits for the GUI thread.
Result<void> open_page_window(const webview::App& app, const PageWindow& page);

// The main web view keeps no memory cache (documents, not browsing).
void use_document_viewer_cache(const webview::Window& window);
// Drops the web view's cache, for a hidden window.
void clear_web_cache(const webview::Window& window);

}  // namespace tavrin::shell
