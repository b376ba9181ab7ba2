#include "webview/page_state.hpp"

#include <optional>

namespace tavrin::webview {

const char* status_name(PageStatus status) {
  switch (status) {
    case PageStatus::Loading:
      return "loading";
    case PageStatus::Loaded:
      return "loaded";
    case PageStatus::Listening:
      return "listening";
    case PageStatus::NotResponding:
      return "not responding";
    case PageStatus::Ended:
      return "ended";
    case PageStatus::GivenUp:
      return "given up";
    case PageStatus::Closed:
      return "closed";
  }
  return "?";
}

namespace {

using Mask = std::uint8_t;
constexpr Mask bit(PageStatus s) {
  return Mask(1u << unsigned(s));
}
constexpr Mask kLive = bit(PageStatus::Loading) | bit(PageStatus::Loaded) |
                       bit(PageStatus::Listening) | bit(PageStatus::NotResponding);
constexpr Mask kAny = kLive | bit(PageStatus::Ended) | bit(PageStatus::GivenUp);

// Where a row leads.
enum class PageTo : std::uint8_t {
  Loading,
  Loaded,
  Listening,
  NotResponding,  // what it was is what it resumes
  Resumed,        // back to what it was before it stopped answering
  Ended,          // Ended, or GivenUp after too many ends in a row
  Closed,
  Same,
};

// What a row needs besides the status.
enum class PageIf : std::uint8_t {
  Always,
  Committed,       // a document committed in the load under way
  ResumesLoading,  // it stopped answering while it loaded
  // It stopped answering what it was sent: while it loads, only its load
  // coming ends that (its process may answer while its load never comes).
  NotWhileLoading,
};

// What a row does besides moving.
enum class PageDo : std::uint8_t {
  Nothing,
  Begin,        // a new load: nothing of it committed yet
  Commit,       // its document committed
  EndOverdue,   // end its web process: the load never came
  CountAfresh,  // its ends count afresh, then it is loaded again
  EndAfresh,    // its ends count afresh, then its stuck web process is ended
};

struct PageRow {
  PageEvent event;
  Mask from;
  PageIf only_if;
  PageTo to;
  PageDo does;
};

// The first row that fits is taken; an event no row takes changes nothing.
constexpr PageRow kPageRows[] = {
    {PageEvent::Closed, kAny, PageIf::Always, PageTo::Closed, PageDo::Nothing},
    {PageEvent::LoadBegun, kAny, PageIf::Always, PageTo::Loading, PageDo::Begin},
    {PageEvent::Committed, kAny, PageIf::Always, PageTo::Loading, PageDo::Commit},
    {PageEvent::Loaded, bit(PageStatus::Loading), PageIf::Committed, PageTo::Loaded,
     PageDo::Nothing},
    {PageEvent::Loaded, bit(PageStatus::NotResponding), PageIf::ResumesLoading, PageTo::Loaded,
     PageDo::Nothing},
    {PageEvent::Listens,
     bit(PageStatus::Loading) | bit(PageStatus::Loaded) | bit(PageStatus::NotResponding),
     PageIf::Always, PageTo::Listening, PageDo::Nothing},
    {PageEvent::Answered, bit(PageStatus::NotResponding), PageIf::NotWhileLoading, PageTo::Resumed,
     PageDo::Nothing},
    {PageEvent::Unanswered,
     bit(PageStatus::Loading) | bit(PageStatus::Loaded) | bit(PageStatus::Listening),
     PageIf::Always, PageTo::NotResponding, PageDo::Nothing},
    {PageEvent::LoadOverdue, bit(PageStatus::Loading), PageIf::Always, PageTo::Same,
     PageDo::EndOverdue},
    {PageEvent::LoadOverdue, bit(PageStatus::NotResponding), PageIf::ResumesLoading, PageTo::Same,
     PageDo::EndOverdue},
    {PageEvent::ProcessEnded, kLive, PageIf::Always, PageTo::Ended, PageDo::Nothing},
    {PageEvent::ReloadAsked, bit(PageStatus::NotResponding), PageIf::Always, PageTo::Same,
     PageDo::EndAfresh},
    {PageEvent::ReloadAsked, kAny, PageIf::Always, PageTo::Same, PageDo::CountAfresh},
};

}  // namespace

PageStep PageMachine::move_to(PageStatus status, Clock::time_point now) {
  PageStep step;
  if (state_.status == status) return step;
  state_.status = status;
  state_.since = now;
  step.changed = true;
  return step;
}

PageStep PageMachine::ended(Clock::time_point now, bool quitting) {
  const PageEnd end = ending_overdue_ ? PageEnd::NotLoaded : PageEnd::Stopped;
  ending_ = ending_overdue_ = false;
  committed_ = false;
  if (quitting) {
    // The app ends: nothing loads it again, and nothing counts.
    state_.end = end;
    PageStep step = move_to(PageStatus::Ended, now);
    step.changed = true;
    return step;
  }
  std::optional<std::chrono::milliseconds> wait = reloads_.after_end(now);
  if (reloads_.in_a_row() == 1) state_.stopped_in_a_row = state_.not_loaded_in_a_row = 0;
  ++(end == PageEnd::NotLoaded ? state_.not_loaded_in_a_row : state_.stopped_in_a_row);
  state_.end = end;
  PageStep step = move_to(wait ? PageStatus::Ended : PageStatus::GivenUp, now);
  step.changed = true;
  if (wait) {
    step.action = wait->count() == 0 ? PageAction::Load : PageAction::LoadLater;
    step.wait = *wait;
  }
  return step;
}

PageStep PageMachine::on(PageEvent event, Clock::time_point now, bool quitting) {
  if (ending_ && (event == PageEvent::Answered || event == PageEvent::Unanswered ||
                  event == PageEvent::Loaded || event == PageEvent::Listens ||
                  event == PageEvent::LoadOverdue || event == PageEvent::ReloadAsked))
    return {};
  for (const PageRow& row : kPageRows) {
    if (row.event != event || !(row.from & bit(state_.status))) continue;
    if (row.only_if == PageIf::Committed && !committed_) continue;
    if (row.only_if == PageIf::NotWhileLoading && state_.resumes == PageStatus::Loading) continue;
    if (row.only_if == PageIf::ResumesLoading &&
        (state_.resumes != PageStatus::Loading || (event == PageEvent::Loaded && !committed_)))
      continue;
    PageStep step;
    switch (row.does) {
      case PageDo::Nothing:
        break;
      case PageDo::Begin:
        committed_ = false;
        break;
      case PageDo::Commit:
        committed_ = has_document_ = true;
        break;
      case PageDo::EndOverdue:
        ending_ = ending_overdue_ = true;
        step.action = PageAction::EndProcess;
        break;
      case PageDo::CountAfresh:
        reloads_ = PageReloads(first_wait_);
        step.action = PageAction::Load;
        break;
      case PageDo::EndAfresh:
        reloads_ = PageReloads(first_wait_);
        ending_ = true;
        step.action = PageAction::EndProcess;
        break;
    }
    const PageStatus was = state_.status;
    PageStep moved;
    switch (row.to) {
      case PageTo::Loading:
        moved = move_to(PageStatus::Loading, now);
        // A new load or document starts its waits afresh.
        state_.since = now;
        break;
      case PageTo::Loaded:
        moved = move_to(PageStatus::Loaded, now);
        break;
      case PageTo::Listening:
        moved = move_to(PageStatus::Listening, now);
        break;
      case PageTo::NotResponding:
        state_.resumes = was;
        moved = move_to(PageStatus::NotResponding, now);
        break;
      case PageTo::Resumed:
        moved = move_to(state_.resumes, now);
        break;
      case PageTo::Ended:
        return ended(now, quitting);
      case PageTo::Closed:
        moved = move_to(PageStatus::Closed, now);
        break;
      case PageTo::Same:
        break;
    }
    step.changed = moved.changed;
    return step;
  }
  return {};
}

}  // namespace tavrin::webview
