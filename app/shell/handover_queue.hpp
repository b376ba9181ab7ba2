// Later launches' hand-overs, acted on in the order they came, and what
// becomes of the item each one carries until a page of the window it goes
// to has it. Until the main window's page has listened once, hand-overs
// wait, not acted on: an instance that dies meanwhile has told no launch
// anything, so each starts as the instance with its own. Each item carries
// the window its event goes to, and its launch's answer comes from that
// window's page state, as the framework tells it (page_changed):
//   listening      a page heard it: taken. Where it waits on slow work (a
//                  file read, the service asked), at the latest a short
//                  while after that work started: taken, its item on its way.
//   not responding, given up
//                  failed with why; kept items stay kept and are shown
//                  should the page answer or load again (a later launch
//                  loads a given-up page again).
//   closed         failed at once with why (the app ending refuses instead).
//   loading, loaded, ended
//                  it waits; past the bound of a main page that never
//                  listened, an item is taken once its event is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webview/page_state.hpp"

namespace tavrin::shell {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kContextWindow = "context";

enum class LaunchAnswer : std::uint8_t {
  Taken,    // its item is on a page, or on its way there
  Refused,  // this instance is ending: the launch starts as the instance itself,
            // or goes to the restarted app
  Failed,   // it cannot be acted on; the launch says why and ends with 1
};

struct Handover {
  std::vector<std::string> argv;
  std::string cwd;
  // Tells the later launch, once and from any thread.
  std::function<void(LaunchAnswer answer, const std::string& why)> answer;
};

// The item of one hand-over, told by whoever carries it to the page what
// becomes of it. The first of heard, gone and failed ends it. Any thread;
// copies share one item. An empty one stands for no hand-over (the page's
// own requests): telling it does nothing.
class HandoverItem {
 public:
  struct State;
  HandoverItem() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // What it is, for the log ("channel link", "calendar file", ...).
  void set_kind(std::string kind) const;
  std::string kind() const;
  // Its event is kept for the page of `window`: the answer waits until a
  // page of it heard it. A given-up page of it is loaded again.
  void claim(std::string_view window = kMainWindow) const;
  // It is what the new window `window` opens with (its address carries it):
  // heard once a page of that window listens.
  void opens_with(std::string_view window) const;
  // Work will send its event to the page of `window`, which may take long
  // (a file read, the service asked): no answer goes before that work has
  // started or its event is kept.
  void claim_work(std::string_view window = kMainWindow) const;
  // Its event waits on slow work that has begun (its room set aside): the
  // launch need not wait for that work past kSlowWorkGrace while a page of
  // its window listens. Once its event is kept, a page that listens hears
  // it soon, or is found stuck: the launch waits for that.
  void started() const;
  // A page heard it, or nothing of it goes to a page: done.
  void heard() const;
  // The app ends before a page heard it.
  void gone() const;
  // It cannot reach a page: `why` says why.
  void failed(const std::string& why) const;
  // Whether its event may still go to a page: not once the instance quits
  // (the end refuses its launch, which shows it itself), nor once refused.
  // Asked as the event goes, so that refusing it and sending it are one
  // decision: one sent before waits for its page's answer.
  bool sendable() const;

 private:
  friend class HandoverQueue;
  explicit HandoverItem(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class HandoverQueue {
 public:
  // Acts on one hand-over on the GUI thread, telling `item` where its
  // event goes. An item it tells nothing is done when it returns.
  using Handler = std::function<void(const Handover&, const HandoverItem& item)>;
  // Runs work on the GUI thread after what is queued there, never at once.
  using Post = std::function<void(std::function<void()>)>;
  // Loads the page of window `label` again after it was given up.
  using Reload = std::function<void(const std::string& label)>;
  // Runs work after a delay, off the caller.
  using Later = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  struct Hooks {
    Handler act;
    Post post;
    Reload reload;
    Later later;
  };

  // How long after setup launches wait for a main page that has not
  // listened; then they are acted on, each answered once its event is
  // kept, and what they carry waits for the page.
  static constexpr std::chrono::seconds kPageBound{15};
  // How long a launch whose item waits on slow work waits for a page to
  // hear it: most files are read, and most answers of the service come,
  // well within it, and then a quit right after cannot lose the item. It
  // runs only while a page of the item's window listens: else the item
  // waits as any other, for a page that hears it.
  static constexpr std::chrono::milliseconds kSlowWorkGrace{2000};

  HandoverQueue();
  ~HandoverQueue();
  HandoverQueue(const HandoverQueue&) = delete;
  HandoverQueue& operator=(const HandoverQueue&) = delete;

  void arrive(Handover handover);
  // The app is set up: from here the hooks act on hand-overs, once the
  // main window's page has listened, was given up or the bound passed.
  void ready(Hooks hooks);
  // The page of window `label` is in `state` now; items waiting on that
  // window are answered from it.
  void page_changed(const std::string& label, const webview::PageState& state);
  void bound_passed();
  // The app is quitting (`restart`: restarting, so that the refused
  // launches go to the restarted app, as the log says): hand-overs not
  // acted on yet, and any that still come, are refused. Those acted on wait
  // for a page to hear them while the quit goes on: refusing one that a
  // page is about to show would have its launch show it again.
  void close(bool restart = false);
  // The process ends (or is replaced): as close, then the launches acted on
  // and not answered yet are refused, and one line goes for each item whose
  // launch was told something and that no page heard.
  void finish(bool restart = false);

  // How many wait to be acted on; for tests and the log.
  std::size_t waiting() const;
  // The command lines and folders of the hand-overs acted on, oldest first
  // (the last kActedKept): an instance that gives way to another passes
  // them on, since its pages, which showed them, go with it.
  static constexpr std::size_t kActedKept = 64;
  std::vector<std::pair<std::vector<std::string>, std::string>> acted_on() const;

  struct Shared;

 private:
  void pump(std::unique_lock<std::mutex> lock);
  void act_on_kept();

  std::shared_ptr<Shared> shared_;
};

// The line of an item whose launch was told something and that no page
// heard ("what a later launch handed over was dropped: ...").
void log_dropped_item(const std::string& kind, const std::string& why);

}  // namespace tavrin::shell
