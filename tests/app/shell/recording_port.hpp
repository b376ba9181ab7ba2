// An AppPort that records what the shell asks of the application.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/shell/app_port.hpp"

namespace tavrin::shell::test {

class RecordingPort : public AppPort {
 public:
  std::set<std::string, std::less<>> windows{"main"};
  std::set<std::string, std::less<>> refusing;  // "main:Focus" fails
  bool emit_fails = false;
  bool page_listening = true;                     // page_hears answers this
  std::optional<std::size_t> room;                // reserve_room refuses more
  std::vector<std::string> kept_as;               // the kind of each emit_kept
  std::vector<shell::HandoverItem> kept_items;    // each emit_kept's, for the test to tell
  std::vector<shell::HandoverItem> opened_items;  // each window opened for an item
  std::vector<std::size_t> reserved;              // each reserve_room's bytes
  std::vector<std::size_t> released;              // each release_room's

  // "show main", "focus main", "emit set-view {...}", "emit_to main x null",
  // "keep set-view {...}" (emit_kept), "keep_for context x {...}" (another
  // window's), "until_heard main app:quit-requested null", "open context index.html?..", "page
  // context index.html?..", "spawn 500", "blocking", "quitting", "exit 0"; "<label>:open" in
  // `refusing` fails the opening
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  bool has_window(std::string_view label) override { return windows.contains(label); }
  Result<void> window(std::string_view label, WindowOp op) override {
    static const char* names[] = {"show", "hide", "focus", "unminimize"};
    std::string name = names[static_cast<int>(op)];
    record(name + " " + std::string(label));
    if (refusing.contains(std::string(label) + ":" + name))
      return std::unexpected(Error("window refused"));
    return {};
  }
  Result<void> emit(std::string_view event, const json::Value& payload) override {
    record("emit " + std::string(event) + " " + json::to_text(payload));
    if (emit_fails) return std::unexpected(Error("page gone"));
    return {};
  }
  Result<void> emit_to(std::string_view label, std::string_view event,
                       const json::Value& payload) override {
    record("emit_to " + std::string(label) + " " + std::string(event) + " " +
           json::to_text(payload));
    if (emit_fails) return std::unexpected(Error("page gone"));
    return {};
  }
  Result<void> emit_kept_to(std::string_view label, std::string_view event,
                            const json::Value& payload, const HandoverItem& item) override {
    record((label == kMainWindow ? "keep " : "keep_for " + std::string(label) + " ") +
           std::string(event) + " " + json::to_text(payload));
    if (emit_fails) return std::unexpected(Error("page gone"));
    item.claim(label);
    std::lock_guard lock(mutex_);
    kept_as.push_back(item.kind());
    kept_items.push_back(item);
    return {};
  }
  // Heard by a document once the test says (`heard_now`).
  Result<bool> emit_until_heard(std::string_view label, std::string_view event,
                                const json::Value& payload, std::function<void()> heard) override {
    record("until_heard " + std::string(label) + " " + std::string(event) + " " +
           json::to_text(payload));
    if (emit_fails) return std::unexpected(Error("page gone"));
    std::lock_guard lock(mutex_);
    heard_ = std::move(heard);
    return true;
  }
  void heard_now() {
    std::function<void()> heard;
    {
      std::lock_guard lock(mutex_);
      heard = std::move(heard_);
    }
    if (heard) heard();
  }
  std::optional<std::string> reserve_room(std::size_t bytes, const std::string& what) override {
    {
      std::lock_guard lock(mutex_);
      reserved.push_back(bytes);
    }
    if (room && bytes > *room) return "no room for " + what;
    return std::nullopt;
  }
  void release_room(std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    released.push_back(bytes);
  }
  bool page_hears(std::string_view label, std::string_view) override {
    return page_listening && windows.contains(label);
  }
  Result<void> open_page_window(const PageWindow& page, const HandoverItem& item) override {
    record("open " + page.label + " " + page.title + " " + page.app_path + " " +
           std::to_string(int(page.width)) + "x" + std::to_string(int(page.height)));
    if (refusing.contains(page.label + ":open")) return std::unexpected(Error("no display"));
    windows.insert(page.label);
    if (item) {
      item.opens_with(page.label);
      std::lock_guard lock(mutex_);
      opened_items.push_back(item);
    }
    return {};
  }
  Result<void> set_window_page(std::string_view label, std::string app_path) override {
    record("page " + std::string(label) + " " + app_path);
    return {};
  }
  void spawn(std::function<void()> work, std::chrono::milliseconds delay) override {
    record("spawn " + std::to_string(delay.count()));
    work();
  }
  void spawn_blocking(std::function<void()> work) override {
    record("blocking");
    work();
  }
  void exit(int code) override { record("exit " + std::to_string(code)); }
  void quitting() override { record("quitting"); }
  void ends_at_once() override { record("ends at once"); }

 private:
  void record(std::string text) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(text));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::function<void()> heard_;
};

}  // namespace tavrin::shell::test
