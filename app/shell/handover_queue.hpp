// Later launches' hand-overs, acted on in the order they came, and what
// becomes of the item each one carries until a page of the main window has
// it. Until the main window's page has listened once, hand-overs wait, not
// acted on: an instance that dies meanwhile has told no launch anything, so
// each starts as the instance with its own. A launch is told its item was
// taken once a page heard it; where the item waits on slow work (a file
// read, the service asked) at the latest a short while after that work has
// started, while a page listens and responds, so that no launch waits long
// on the service or a file; and, past the bound of a page that has not
// listened, once its event is kept or its work has started. A page given up,
// or one that does not respond, has the launches not answered yet told so.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::shell {

enum class LaunchAnswer : std::uint8_t {
  Taken,    // its item is on a page, or on its way there
  Refused,  // this instance is ending: the launch starts as the instance itself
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
  // Its event is kept for the page: the answer waits until a page heard it.
  void claim() const;
  // Work will send its event, which may take long (a file read, the service
  // asked): no answer goes before that work has started or its event is kept.
  void claim_work() const;
  // Its event waits on slow work that has begun (its room set aside): the
  // launch need not wait for that work past kSlowWorkGrace while a page
  // listens and responds. Once its event is kept, a page that listens hears
  // it soon, or is found stuck: the launch waits for that.
  void started() const;
  // A page heard it, or nothing of it goes to a page: done.
  void heard() const;
  // The main window went (the app ends) before a page heard it.
  void gone() const;
  // It cannot reach a page: `why` says why.
  void failed(const std::string& why) const;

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
  // Loads the main window's page again after it was given up.
  using Reload = std::function<void()>;
  // Runs work after a delay, off the caller.
  using Later = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  struct Hooks {
    Handler act;
    Post post;
    Reload reload;
    Later later;
  };

  // How long after setup launches wait for a page that has not listened;
  // then they are answered as they are acted on, and what they carry waits
  // for the page.
  static constexpr std::chrono::seconds kPageBound{15};
  // How long a launch whose item waits on slow work waits for a page to
  // hear it: most files are read, and most answers of the service come,
  // well within it, and then a quit right after cannot lose the item. It
  // runs only while a page of the main window listens and responds: else
  // the item waits as any other, for a page that hears it.
  static constexpr std::chrono::milliseconds kSlowWorkGrace{2000};

  HandoverQueue();
  ~HandoverQueue();
  HandoverQueue(const HandoverQueue&) = delete;
  HandoverQueue& operator=(const HandoverQueue&) = delete;

  void arrive(Handover handover);
  // The app is set up: from here the hooks act on hand-overs, once the
  // main window's page has listened, was given up or the bound passed.
  void ready(Hooks hooks);
  // The main window's page: a document of it listens (again).
  void page_listens();
  // No document of it listens: a new one loads, or its web process ended.
  void page_stopped_listening();
  // Its web process ended soon after each of its last reloads and no
  // reload follows: launches not answered yet are told no page shows their
  // item, and the next hand-over loads the page again.
  void page_given_up();
  // Its web process does not answer: launches not answered yet, and those
  // acted on until it does, are told no page shows their item.
  void page_unresponsive();
  void page_responsive();
  void bound_passed();
  // The app is quitting: hand-overs not acted on yet, and any that still
  // come, are refused. Those acted on wait for a page to hear them while the
  // quit goes on: refusing one that a page is about to show would have its
  // launch show it again.
  void close();
  // The process ends: as close, then the launches acted on and not
  // answered yet are refused, and one line goes for each item whose launch
  // was told it was taken and that no page heard.
  void finish();

  // How many wait to be acted on; for tests and the log.
  std::size_t waiting() const;

  struct Shared;

 private:
  void pump(std::unique_lock<std::mutex> lock);
  void act_on_kept();

  std::shared_ptr<Shared> shared_;
};

// The line of an item whose launch was told it was taken and that no page
// heard ("what a later launch handed over was dropped: ...").
void log_dropped_item(const std::string& kind, const std::string& why);

}  // namespace tavrin::shell
