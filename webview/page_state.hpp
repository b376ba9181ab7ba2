// What a window's page is now, as one state, and the one table of
// transitions that changes it: what befalls the page (a load begins, its
// document commits, listens, answers or does not, its web process ends, a
// reload is asked for) gives its next state and what the window does then.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "webview/page_reloads.hpp"

namespace tavrin::webview {

enum class PageStatus : std::uint8_t {
  // A load of it is under way since `since`: no document of it has loaded.
  Loading,
  // Its document has loaded; none of its listeners is there yet.
  Loaded,
  // Its document has a listener: what is kept for it reaches it.
  Listening,
  // What it was sent, or its load, has gone unanswered past the answer
  // wait, or the engine found it stuck: the window says so, with a Reload
  // that ends its web process.
  NotResponding,
  // Its web process ended (a crash, the out-of-memory killer, a load that
  // never came): it is loaded again, at once or after a wait.
  Ended,
  // It ended soon after each of its last reloads: not loaded again until
  // asked, and the window says so, with a Reload.
  GivenUp,
  // The window went.
  Closed,
};

// How a page's end came.
enum class PageEnd : std::uint8_t {
  None,
  Stopped,    // its web process ended after its document loaded, or while loading
  NotLoaded,  // a load brought no document within the load wait: its web process was ended
};

struct PageState {
  using Clock = std::chrono::steady_clock;
  PageStatus status = PageStatus::Loading;
  Clock::time_point since{};  // when it came to this status
  // NotResponding: what it is again once it answers (Loading, Loaded or Listening).
  PageStatus resumes = PageStatus::Loading;
  // Ended, GivenUp: how its last end came, and how its ends in a row did.
  PageEnd end = PageEnd::None;
  int stopped_in_a_row = 0;
  int not_loaded_in_a_row = 0;

  bool listening() const { return status == PageStatus::Listening; }
  // Stopped or given up: nothing shows what is sent to it now.
  bool stuck() const {
    return status == PageStatus::NotResponding || status == PageStatus::GivenUp;
  }
};

// A word for the status, for the log and tests ("loading", "not responding", ...).
const char* status_name(PageStatus status);

// What befalls a page.
enum class PageEvent : std::uint8_t {
  LoadBegun,     // a load of it began: the window's first, a reload, or its own navigation
  Committed,     // a new document
  Loaded,        // that document finished loading
  Listens,       // its document's first listener
  Answered,      // it answered what it was sent, or the engine found it responsive
  Unanswered,    // what it was sent, or its load, is unanswered past the answer wait
  LoadOverdue,   // its load brought no document within the load wait
  ProcessEnded,  // its web process ended
  ReloadAsked,   // a user or a launch asks for it again: its ends count afresh
  Closed,        // the window went
};

// What the window does after a step.
enum class PageAction : std::uint8_t {
  None,
  Load,        // load it again now
  LoadLater,   // load it again after `wait`
  EndProcess,  // end its web process: its end follows, and the next load gets a fresh one
};

struct PageStep {
  bool changed = false;  // its status (or how it ended) changed: tell who waits on it
  PageAction action = PageAction::None;
  std::chrono::milliseconds wait{0};
};

class PageMachine {
 public:
  using Clock = PageState::Clock;
  explicit PageMachine(std::chrono::milliseconds first_wait = PageReloads::kFirstWait)
      : first_wait_(first_wait), reloads_(first_wait) {}

  const PageState& state() const { return state_; }
  // A document of it committed once: before that there is nothing to reload.
  bool has_document() const { return has_document_; }
  // A document committed in the load under way.
  bool load_committed() const { return committed_; }
  // `quitting`: the app ends, so an ended page is not loaded again.
  PageStep on(PageEvent event, Clock::time_point now, bool quitting = false);

 private:
  PageStep move_to(PageStatus status, Clock::time_point now);
  PageStep ended(Clock::time_point now, bool quitting);

  std::chrono::milliseconds first_wait_;
  PageReloads reloads_;
  PageState state_;
  bool has_document_ = false;
  bool committed_ = false;  // a document committed in the load under way
  // Its web process is being ended: what the ending process says until its
  // end (that it answers, as its engine does when it goes) changes nothing.
  bool ending_ = false;
  // The end to come was asked for because the load never came.
  bool ending_overdue_ = false;
};

}  // namespace tavrin::webview
