// What the shell asks of the running application: windows by label, page
// events, a second page window, detached work and the exit. The real app
// adapts the web-view framework (webview_port.hpp); tests record calls.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/handover_queue.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

namespace tavrin::shell {

enum class WindowOp { Show, Hide, Focus, Unminimize };

struct PageWindow {
  std::string label;
  std::string title;
  std::string app_path;  // a page of our own front end, with its query
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;  // 0: no minimum
};

class AppPort {
 public:
  virtual ~AppPort() = default;
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<void> window(std::string_view label, WindowOp op) = 0;
  // To every page that listens.
  virtual Result<void> emit(std::string_view event, const json::Value& payload) = 0;
  virtual Result<void> emit_to(std::string_view label, std::string_view event,
                               const json::Value& payload) = 0;
  // What a later launch handed over: to the page of window `label`, kept
  // until one of its pages has heard it (a page that loads late, reloads or
  // whose process ended and is loaded again gets it); to other windows'
  // pages that listen once a page of its own heard it, and to none while it
  // did not (the instance refused it, or that page is stuck). `item` hears what becomes of it.
  virtual Result<void> emit_kept_to(std::string_view label, std::string_view event,
                                    const json::Value& payload, const HandoverItem& item) = 0;
  Result<void> emit_kept(std::string_view event, const json::Value& payload,
                         const HandoverItem& item) {
    return emit_kept_to(kMainWindow, event, payload, item);
  }
  // To the page of window `label`, kept until one of its documents has
  // heard it (then `heard` runs): one replaced, or whose process ended,
  // before it heard it leaves it to the next. Whether it was kept (the
  // window keeps no more than its bound). A port that keeps nothing sends
  // it as emit_to does, and counts it heard.
  virtual Result<bool> emit_until_heard(std::string_view label, std::string_view event,
                                        const json::Value& payload, std::function<void()> heard) {
    if (auto sent = emit_to(label, event, payload); !sent) return std::unexpected(sent.error());
    if (heard) heard();
    return true;
  }
  // Sets one item of `bytes` aside in what the main window may keep for its
  // page, while its payload is made (a file read): why it cannot (naming
  // the item as `what`, "file of 3 MiB"), or nothing once set aside.
  // `release_room` gives back one that was set aside, once the item was
  // emitted, or not.
  virtual std::optional<std::string> reserve_room(std::size_t bytes, const std::string& what) = 0;
  virtual void release_room(std::size_t bytes) = 0;
  // Whether the page of window `label` has a listener for `event` now (not
  // while it loads, nor once its process ended).
  virtual bool page_hears(std::string_view label, std::string_view event) = 0;
  // With an item, it is heard once the new window's page listens.
  virtual Result<void> open_page_window(const PageWindow& page, const HandoverItem& item) = 0;
  // The page of the app that window `label` loads whenever its page loads
  // again (its web process ended, a reload); the document shown stays.
  virtual Result<void> set_window_page(std::string_view label, std::string app_path) = 0;
  // Runs `work` later, off the caller, after `delay`; nothing waits for it.
  virtual void spawn(std::function<void()> work,
                     std::chrono::milliseconds delay = std::chrono::milliseconds(0)) = 0;
  // Runs `work` on the blocking pool (file reads and the like); nothing waits.
  virtual void spawn_blocking(std::function<void()> work) = 0;
  // Runs `work` on the GUI thread after what is queued there, in the order
  // asked, where later launches are acted on.
  virtual void post_to_gui(std::function<void()> work) { work(); }
  // Ends the application in order with `code`.
  virtual void exit(int code) = 0;
  // The app has begun to end (nothing stops a quit once asked): later
  // launches are no longer taken, so they start as an instance of their own.
  virtual void quitting() {}
  // The process ends at once, without closing its windows: what still waits
  // for a page goes with it.
  virtual void ends_at_once() {}
};

// Shows, then focuses the main window when it exists; failures are ignored.
void bring_main_window_forward(AppPort& app);

}  // namespace tavrin::shell
