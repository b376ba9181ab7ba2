#include "app/shell/webview_port.hpp"

#include <webkit2/webkit2.h>

#include <thread>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "webview/plugins.hpp"

namespace tavrin::shell {

bool WebviewPort::has_window(std::string_view label) {
  return app_.window(label).has_value();
}

Result<void> WebviewPort::window(std::string_view label, WindowOp op) {
  auto w = app_.window(label);
  if (!w) return std::unexpected(Error("no window " + std::string(label)));
  switch (op) {
    case WindowOp::Show:
      return w->show();
    case WindowOp::Hide:
      return w->hide();
    case WindowOp::Focus:
      return w->focus();
    case WindowOp::Unminimize:
      return w->unminimize();
  }
  return {};
}

Result<void> WebviewPort::emit(std::string_view event, const json::Value& payload) {
  return app_.emit(event, payload);
}

Result<void> WebviewPort::emit_to(std::string_view label, std::string_view event,
                                  const json::Value& payload) {
  return app_.emit_to(label, event, payload);
}

namespace {

std::string bound_text(const webview::KeptSize& bound) {
  return std::to_string(bound.events) + " items or " + std::to_string(bound.bytes >> 20) + " MiB";
}

}  // namespace

Result<void> WebviewPort::emit_kept_to(std::string_view label, std::string_view event,
                                       const json::Value& payload, const HandoverItem& item) {
  if (!app_.window(label)) {
    // No page of its own to keep it for: those that listen now get it,
    // unless the instance refused it meanwhile (its launch shows it).
    app_.run_on_main([app = app_, item, name = std::string(event), payload] {
      if (!item.sendable()) return;
      (void)app.emit(name, payload);
      item.heard();
    });
    return {};
  }
  // Nothing answers its launch before it is known to be kept. The other
  // windows' pages get their copy as it goes to its own page, by the same
  // decision: once the instance quits, none of them does.
  item.claim_work(label);
  auto kept = app_.emit_kept(
      label, event, payload,
      [item, bound = app_.kept_bound(), window = std::string(label)](webview::KeptEnd end) {
        switch (end) {
          case webview::KeptEnd::Heard:
            return item.heard();
          case webview::KeptEnd::WindowClosed:
            return item.failed("the " + window + " window closed before its page showed this " +
                               "launch's " + item.kind());
          case webview::KeptEnd::AppEnded:
            return item.gone();
          case webview::KeptEnd::Withdrawn:  // refused already
            return;
          case webview::KeptEnd::OverBound:
            return item.failed("the " + window + " window keeps as much as it may for its page (" +
                               bound_text(bound) + "), which has not shown it yet; this launch's " +
                               item.kind() + " was not taken");
        }
      },
      [item] { return item.sendable(); }, true);
  if (!kept) return std::unexpected(kept.error());
  if (*kept) item.claim(label);
  return {};
}

Result<bool> WebviewPort::emit_until_heard(std::string_view label, std::string_view event,
                                           const json::Value& payload,
                                           std::function<void()> heard) {
  return app_.emit_kept(label, event, payload, [heard = std::move(heard)](webview::KeptEnd end) {
    if (end == webview::KeptEnd::Heard && heard) heard();
  });
}

std::optional<std::string> WebviewPort::reserve_room(std::size_t bytes, const std::string& what) {
  std::lock_guard lock(room_mu_);
  webview::KeptSize kept = app_.kept_for(kMainWindow);
  kept.events += reserved_.events;
  kept.bytes += reserved_.bytes;
  const webview::KeptSize bound = app_.kept_bound();
  if (kept.events < bound.events && kept.bytes + bytes <= bound.bytes) {
    ++reserved_.events;
    reserved_.bytes += bytes;
    return std::nullopt;
  }
  return "the main window keeps " + std::to_string(kept.events) + " items (" +
         std::to_string(kept.bytes >> 20) + " MiB) for its page, which has not shown them yet, " +
         "and may keep " + bound_text(bound) + "; this launch's " + what +
         " would pass that, so it was not taken";
}

void WebviewPort::release_room(std::size_t bytes) {
  std::lock_guard lock(room_mu_);
  if (reserved_.events) --reserved_.events;
  reserved_.bytes -= std::min(bytes, reserved_.bytes);
}

void WebviewPort::ends_at_once() {
  if (on_ending_) on_ending_();
  // The answers just given go out before the process does.
  webview::flush_single_instance(app_);
}

bool WebviewPort::page_hears(std::string_view label, std::string_view event) {
  return app_.page_hears(label, event);
}

// The framework's window event as the shell's handlers see it.
MainWindowEvent window_event_of(const webview::WindowEvent& event) {
  using Kind = webview::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::CloseRequested:
      return MainWindowEvent::CloseRequested;
    case Kind::Focused:
      return event.focused ? MainWindowEvent::FocusGained : MainWindowEvent::FocusLost;
    default:
      return MainWindowEvent::Other;
  }
}

Result<void> open_page_window(const webview::App& app, const PageWindow& page) {
  webview::WindowDefinition def;
  def.label = page.label;
  def.url = webview::WindowUrl{webview::WindowUrl::Kind::AppPath, std::nullopt, page.app_path};
  def.title = page.title;
  def.width = page.width;
  def.height = page.height;
  if (page.min_width > 0) def.min_width = page.min_width;
  if (page.min_height > 0) def.min_height = page.min_height;
  auto created = app.create_window(std::move(def));
  if (!created) return std::unexpected(created.error());
  return {};
}

Result<void> WebviewPort::open_page_window(const PageWindow& page, const HandoverItem& item) {
  if (auto opened = shell::open_page_window(app_, page); !opened) return opened;
  std::optional<webview::Window> window = app_.window(page.label);
  // Its page reads what it shows from its address: it has it once it
  // listens; the window's page state answers the item.
  if (item && window) item.opens_with(page.label);
  return {};
}

Result<void> WebviewPort::set_window_page(std::string_view label, std::string app_path) {
  std::optional<webview::Window> window = app_.window(label);
  if (!window) return std::unexpected(Error("no window " + std::string(label)));
  return window->set_page(std::move(app_path));
}

namespace {

Task<void> run_later(std::function<void()> work, std::chrono::milliseconds delay) {
  if (delay.count() > 0) co_await sleep_for(delay);
  work();
}

Task<void> run_on_blocking_pool(Runtime* runtime, std::function<void()> work) {
  auto job = [&work] { work(); };
  co_await runtime->blocking(job);
}

}  // namespace

void WebviewPort::spawn_blocking(std::function<void()> work) {
  if (runtime_) {
    runtime_->spawn(run_on_blocking_pool(runtime_, std::move(work)));
    return;
  }
  own_thread(std::move(work));
}

void WebviewPort::spawn(std::function<void()> work, std::chrono::milliseconds delay) {
  if (runtime_) {
    runtime_->spawn(run_later(std::move(work), delay));
    return;
  }
  own_thread([work = std::move(work), delay] {
    std::this_thread::sleep_for(delay);
    work();
  });
}

void WebviewPort::own_thread(std::function<void()> work) {
  std::lock_guard lock(threads_mu_);
  threads_.emplace_back(std::move(work));
}

WebviewPort::~WebviewPort() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void WebviewPort::exit(int code) {
  app_.exit(code);
}

void WebviewPort::post_to_gui(std::function<void()> work) {
  app_.post_to_main(std::move(work));
}

void WebviewPort::quitting() {
  // An ended page is not loaded again during the quit.
  app_.quitting();
  // The name goes first: a later launch refused below then finds it free.
  webview::release_single_instance(app_);
  if (on_quitting_) on_quitting_();
}

void use_document_viewer_cache(const webview::Window& window) {
  (void)window.with_webview([](void* view) {
    WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(view));
    if (context) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  });
}

void clear_web_cache(const webview::Window& window) {
  (void)window.with_webview([](void* view) {
    WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(view));
    if (context) webkit_web_context_clear_cache(context);
  });
}

}  // namespace tavrin::shell
