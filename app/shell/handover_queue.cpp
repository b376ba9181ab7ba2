#include "app/shell/handover_queue.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/log/log.hpp"

namespace tavrin::shell {
namespace {

using webview::PageState;
using webview::PageStatus;

constexpr std::string_view kHandoverLog = "tavrin_lib";

constexpr const char* kAppEndsWhy = "the app ended before a page of its window heard it";

enum class Told : std::uint8_t { Nothing, Taken, Refused, Failed };

// Why no page of `window` shows an item now; `kept`: its event is kept, so
// the words may say it is shown once the page answers or loads again.
std::string stuck_why(const std::string& window, const PageState& page, bool kept) {
  std::string why = "the " + window + " window's page ";
  if (page.status == PageStatus::NotResponding) {
    why += "does not respond";
  } else if (page.not_loaded_in_a_row == 0) {
    why += "stopped several times in a row just after loading";
  } else if (page.stopped_in_a_row == 0) {
    why += "did not load several times in a row";
  } else {
    why += "did not load, or stopped just after loading, several times in a row";
  }
  why += ", so no page shows what this launch carried";
  if (!kept) return why + " (the window offers Reload)";
  return why +
         (page.status == PageStatus::NotResponding
              ? "; it is kept, and shown should the page respond again"
              : "; it is kept, and shown should the page load again") +
         " (the window offers Reload)";
}

}  // namespace

void log_dropped_item(const std::string& kind, const std::string& why) {
  log::event(log::Level::Warn, kHandoverLog, "what a later launch handed over was dropped: " + why,
             {{"kind", kind}});
}

struct HandoverItem::State {
  std::weak_ptr<HandoverQueue::Shared> queue;
  std::weak_ptr<State> self;
  std::function<void(LaunchAnswer, const std::string&)> answer;
  std::string kind = "arguments";
  std::string window{kMainWindow};  // whose page its event goes to
  Told told = Told::Nothing;
  bool claimed = false;       // told where its event goes
  bool work_pending = false;  // slow work will send it, and has not started
  bool started = false;       // slow work that sends it has begun
  bool kept = false;          // its event is kept for the page
  bool opens = false;         // the window's own page carries it
  bool finished = false;      // heard, gone or failed
  // Its window's page is stuck while its work runs: it is told so once its
  // event is kept (or refused), or after a short while without a word of it.
  bool stuck_wait = false;
};

using Answer = std::optional<std::pair<LaunchAnswer, std::string>>;

struct HandoverQueue::Shared {
  std::mutex mu;
  std::deque<Handover> kept;                                           // not acted on yet
  std::list<std::shared_ptr<HandoverItem::State>> live;                // acted on, not finished
  std::deque<std::pair<std::vector<std::string>, std::string>> acted;  // their lines, bounded
  Hooks hooks;
  bool set_up = false;
  bool open = false;     // hand-overs are acted on as they come
  bool posted = false;   // the GUI thread will act on what is kept
  bool closed = false;   // ending
  bool restart = false;  // ending in a restart: refused launches go to the restarted app
  // The bound passed before the main page listened: its items are taken
  // once kept, until a page of it listens.
  bool past_bound = false;
  // The page state of each window, as the framework told it.
  std::map<std::string, PageState, std::less<>> pages;
  // Given-up windows a launch has asked to load again: not stuck any more
  // for the items that follow, until their state changes.
  std::set<std::string, std::less<>> reloading;

  PageState page(std::string_view window) const {
    auto it = pages.find(window);
    return it == pages.end() ? PageState{} : it->second;
  }
  bool stuck(std::string_view window) const {
    const PageState p = page(window);
    if (p.status == PageStatus::GivenUp && reloading.contains(window)) return false;
    return p.stuck();
  }

  // What to tell the launch of `s`, or nothing.
  static Answer tell(HandoverItem::State& s, Told told, std::string why = {}) {
    if (s.told != Told::Nothing) return std::nullopt;
    s.told = told;
    LaunchAnswer answer = told == Told::Taken     ? LaunchAnswer::Taken
                          : told == Told::Refused ? LaunchAnswer::Refused
                                                  : LaunchAnswer::Failed;
    return std::make_pair(answer, std::move(why));
  }
  void finish(HandoverItem::State& s) {
    s.finished = true;
    live.remove_if([&s](const auto& p) { return p.get() == &s; });
  }
  // The answer the state of its window's page gives `s` now, if any.
  Answer settle(HandoverItem::State& s) {
    if (s.finished || s.told != Told::Nothing || !s.claimed) return std::nullopt;
    const PageState p = page(s.window);
    if (p.status == PageStatus::Closed) {
      // The main window goes only as the app ends, and every window as the
      // app quits in order: the end refuses their items instead.
      if (s.window == kMainWindow || closed) return std::nullopt;
      finish(s);
      return tell(
          s, Told::Failed,
          "the " + s.window + " window closed before its page showed this launch's " + s.kind);
    }
    if (s.opens && p.listening()) {
      finish(s);
      return tell(s, Told::Taken);
    }
    if (stuck(s.window)) {
      // Once the app ends no page will show it again, kept or not: the end
      // refuses it, and its launch starts as the instance.
      if (closed) return std::nullopt;
      if (s.kept || s.opens) return tell(s, Told::Failed, stuck_why(s.window, p, true));
      // Its work (a file read) settles soon whether it is kept: the answer
      // can say so then.
      if (!hooks.later) return tell(s, Told::Failed, stuck_why(s.window, p, false));
      if (!s.stuck_wait) {
        s.stuck_wait = true;
        wait_while_stuck(s.self);
      }
      return std::nullopt;
    }
    if (s.kept && past_bound && s.window == kMainWindow) return tell(s, Told::Taken);
    return std::nullopt;
  }
  void wait_while_stuck(std::weak_ptr<HandoverItem::State> state);
  // Answers to give out of the lock, with whom to give them to.
  using Answers =
      std::vector<std::pair<std::function<void(LaunchAnswer, const std::string&)>, Answer>>;
  Answers settle_window(std::string_view window) {
    Answers told;
    // settle may finish an item: iterate over a copy.
    auto items = live;
    for (const auto& s : items)
      if (s->window == window)
        if (Answer a = settle(*s)) told.emplace_back(s->answer, std::move(a));
    return told;
  }
};

namespace {

void deliver(const std::function<void(LaunchAnswer, const std::string&)>& to, const Answer& a) {
  if (a && to) to(a->first, a->second);
}

void deliver_all(const HandoverQueue::Shared::Answers& told) {
  for (const auto& [to, a] : told) deliver(to, a);
}

// Runs `fn` on the item under its queue's lock, then tells its launch what
// `fn` decided, outside the lock.
template <class Fn>
void with_item(const std::shared_ptr<HandoverItem::State>& state, Fn fn) {
  if (!state) return;
  auto queue = state->queue.lock();
  if (!queue) return;
  Answer answer;
  {
    std::lock_guard lock(queue->mu);
    if (state->finished) return;
    answer = fn(*queue, *state);
  }
  deliver(state->answer, answer);
}

// A launch that was told something before its item went without a page
// hearing it: the log says so.
void say_dropped(const HandoverItem::State& s, const std::string& why) {
  if (s.told != Told::Nothing && s.told != Told::Refused) log_dropped_item(s.kind, why);
}

}  // namespace

void HandoverItem::set_kind(std::string kind) const {
  with_item(state_, [&](HandoverQueue::Shared&, State& s) -> Answer {
    s.kind = std::move(kind);
    return std::nullopt;
  });
}

std::string HandoverItem::kind() const {
  if (!state_) return {};
  auto queue = state_->queue.lock();
  if (!queue) return state_->kind;
  std::lock_guard lock(queue->mu);
  return state_->kind;
}

void HandoverItem::claim(std::string_view window) const {
  std::string reload;
  HandoverQueue::Reload hook;
  with_item(state_, [&](HandoverQueue::Shared& q, State& s) -> Answer {
    s.claimed = true;
    s.work_pending = false;
    s.kept = true;
    s.window = std::string(window);
    // A launch is the user's act: a given-up page of its window gets
    // another round.
    if (q.page(window).status == PageStatus::GivenUp && !q.reloading.contains(window) &&
        q.hooks.reload) {
      q.reloading.insert(s.window);
      reload = s.window;
      hook = q.hooks.reload;
    }
    return q.settle(s);
  });
  if (hook) {
    log::event(log::Level::Info, kHandoverLog,
               "a later launch loads the " + reload + " window's page again: it was given up");
    hook(reload);
  }
}

void HandoverItem::opens_with(std::string_view window) const {
  with_item(state_, [&](HandoverQueue::Shared& q, State& s) -> Answer {
    s.claimed = true;
    s.opens = true;
    s.window = std::string(window);
    return q.settle(s);
  });
}

void HandoverItem::claim_work(std::string_view window) const {
  with_item(state_, [window](HandoverQueue::Shared&, State& s) -> Answer {
    s.claimed = true;
    s.work_pending = true;
    s.window = std::string(window);
    return std::nullopt;
  });
}

namespace {

// The launch of `state` is answered `kSlowWorkGrace` from now, should its
// work still be under way and a page of its window listen then. Once its
// event is kept, the page's answer comes soon, or the page is found stuck.
void start_grace(const HandoverQueue::Later& later, std::weak_ptr<HandoverItem::State> state) {
  later(HandoverQueue::kSlowWorkGrace, [state = std::move(state)] {
    // Still not heard: the launch goes on, its item on its way.
    with_item(state.lock(), [](HandoverQueue::Shared& q, HandoverItem::State& s) -> Answer {
      if (!q.page(s.window).listening() || s.kept) return std::nullopt;
      return HandoverQueue::Shared::tell(s, Told::Taken);
    });
  });
}

}  // namespace

// An item whose work runs while its window's page is stuck: should its
// event not be kept (or refused) within kSlowWorkGrace, its launch is told
// the page is stuck, without the word that its item is kept.
void HandoverQueue::Shared::wait_while_stuck(std::weak_ptr<HandoverItem::State> state) {
  hooks.later(HandoverQueue::kSlowWorkGrace, [state = std::move(state)] {
    with_item(state.lock(), [](HandoverQueue::Shared& q, HandoverItem::State& s) -> Answer {
      s.stuck_wait = false;
      if (!q.stuck(s.window) || q.closed) return std::nullopt;
      if (s.kept) return q.settle(s);
      return HandoverQueue::Shared::tell(s, Told::Failed,
                                         stuck_why(s.window, q.page(s.window), false));
    });
  });
}

namespace {

// Starts the grace again for items of `window` whose work began while no
// page of it heard.
void restart_graces(HandoverQueue::Shared& q, std::string_view window) {
  if (!q.page(window).listening() || !q.hooks.later) return;
  for (const auto& s : q.live)
    if (s->window == window && s->started && !s->kept && s->told == Told::Nothing)
      start_grace(q.hooks.later, s);
}

}  // namespace

void HandoverItem::started() const {
  HandoverQueue::Later later;
  with_item(state_, [&later](HandoverQueue::Shared& q, State& s) -> Answer {
    s.started = true;
    s.work_pending = false;
    if (s.told != Told::Nothing) return std::nullopt;
    if (q.stuck(s.window)) return q.settle(s);
    if (!q.page(s.window).listening()) return std::nullopt;  // the next page that listens starts it
    if (!q.hooks.later) return HandoverQueue::Shared::tell(s, Told::Taken);
    later = q.hooks.later;
    return std::nullopt;
  });
  if (later) start_grace(later, state_);
}

void HandoverItem::heard() const {
  with_item(state_, [](HandoverQueue::Shared& q, State& s) -> Answer {
    q.finish(s);
    return HandoverQueue::Shared::tell(s, Told::Taken);
  });
}

void HandoverItem::gone() const {
  with_item(state_, [](HandoverQueue::Shared& q, State& s) -> Answer {
    q.finish(s);
    say_dropped(s, kAppEndsWhy);
    // Not answered yet: the app ends, so the launch starts as the instance.
    return HandoverQueue::Shared::tell(s, Told::Refused);
  });
}

void HandoverItem::failed(const std::string& why) const {
  with_item(state_, [&why](HandoverQueue::Shared& q, State& s) -> Answer {
    q.finish(s);
    say_dropped(s, why);
    return HandoverQueue::Shared::tell(s, Told::Failed, why);
  });
}

bool HandoverItem::sendable() const {
  if (!state_) return true;
  auto queue = state_->queue.lock();
  if (!queue) return false;
  std::lock_guard lock(queue->mu);
  // Once quitting, what is not on a page yet stays off it: the end refuses
  // it, and its launch shows it.
  return !state_->finished && !queue->closed;
}

HandoverQueue::HandoverQueue() : shared_(std::make_shared<Shared>()) {}
HandoverQueue::~HandoverQueue() = default;

void HandoverQueue::arrive(Handover handover) {
  std::unique_lock lock(shared_->mu);
  if (shared_->closed) {
    const bool restart = shared_->restart;
    lock.unlock();
    log::event(log::Level::Info, kHandoverLog,
               restart ? "a later launch was refused: this instance restarts, so the launch "
                         "goes to the restarted app"
                       : "a later launch was refused: this instance is quitting, so the launch "
                         "starts as the instance itself");
    if (handover.answer) handover.answer(LaunchAnswer::Refused, {});
    return;
  }
  shared_->kept.push_back(std::move(handover));
  if (!shared_->open)
    log::event(log::Level::Info, kHandoverLog,
               "a later launch waits until the main window's page listens",
               {{"waiting", std::to_string(shared_->kept.size())}});
  else if (shared_->kept.size() > 1)
    log::event(log::Level::Info, kHandoverLog,
               "a later launch waits while those before it are acted on",
               {{"before it", std::to_string(shared_->kept.size() - 1)}});
  pump(std::move(lock));
}

void HandoverQueue::ready(Hooks hooks) {
  std::unique_lock lock(shared_->mu);
  shared_->hooks = std::move(hooks);
  shared_->set_up = true;
  pump(std::move(lock));
}

void HandoverQueue::page_changed(const std::string& label, const PageState& state) {
  Shared::Answers told;
  {
    std::unique_lock lock(shared_->mu);
    Shared& q = *shared_;
    q.pages[label] = state;
    if (state.status != PageStatus::GivenUp) q.reloading.erase(label);
    if (label == kMainWindow && (state.listening() || state.status == PageStatus::GivenUp)) {
      // Hand-overs go ahead: to a page that listens, or, given up, to one
      // the first of them loads again.
      q.open = true;
      if (state.listening()) q.past_bound = false;
    }
    told = q.settle_window(label);
    restart_graces(q, label);
    pump(std::move(lock));
  }
  deliver_all(told);
}

void HandoverQueue::bound_passed() {
  Shared::Answers told;
  {
    std::unique_lock lock(shared_->mu);
    Shared& q = *shared_;
    if (!q.set_up || q.open || q.closed) return;
    q.open = true;
    q.past_bound = true;
    log::event(log::Level::Warn, kHandoverLog,
               "the main window's page has not listened within " +
                   std::to_string(kPageBound.count()) +
                   " s; later launches are acted on as they come, each answered once what it "
                   "carries is kept for the page until it listens",
               {{"waiting", std::to_string(q.kept.size())}});
    told = q.settle_window(kMainWindow);
    pump(std::move(lock));
  }
  deliver_all(told);
}

void HandoverQueue::close(bool restart) {
  std::deque<Handover> refused;
  {
    std::lock_guard lock(shared_->mu);
    shared_->restart = restart;
    if (shared_->closed) return;
    shared_->closed = true;
    refused.swap(shared_->kept);
  }
  if (!refused.empty())
    log::event(log::Level::Info, kHandoverLog,
               restart ? "later launches not acted on yet were refused: this instance restarts, "
                         "and they go to the restarted app"
                       : "later launches not acted on yet were refused: this instance is "
                         "quitting, so one of them starts as the instance",
               {{"refused", std::to_string(refused.size())}});
  for (Handover& h : refused)
    if (h.answer) h.answer(LaunchAnswer::Refused, {});
}

void HandoverQueue::finish(bool restart) {
  close(restart);
  std::list<std::shared_ptr<HandoverItem::State>> left;
  std::vector<std::function<void(LaunchAnswer, const std::string&)>> unanswered;
  {
    std::lock_guard lock(shared_->mu);
    left.swap(shared_->live);
    for (const auto& s : left) {
      s->finished = true;
      if (s->told == Told::Nothing) unanswered.push_back(s->answer);
    }
  }
  if (!unanswered.empty())
    log::event(log::Level::Info, kHandoverLog,
               restart ? "later launches that no page heard yet were refused: this instance "
                         "restarts, and they go to the restarted app"
                       : "later launches that no page heard yet were refused: this instance "
                         "ends, so one of them starts as the instance",
               {{"refused", std::to_string(unanswered.size())}});
  for (const auto& to : unanswered)
    if (to) to(LaunchAnswer::Refused, {});
  for (const auto& s : left) say_dropped(*s, kAppEndsWhy);
}

std::size_t HandoverQueue::waiting() const {
  std::lock_guard lock(shared_->mu);
  return shared_->kept.size();
}

std::vector<std::pair<std::vector<std::string>, std::string>> HandoverQueue::acted_on() const {
  std::lock_guard lock(shared_->mu);
  return {shared_->acted.begin(), shared_->acted.end()};
}

void HandoverQueue::pump(std::unique_lock<std::mutex> lock) {
  Shared& q = *shared_;
  if (!q.set_up || !q.open || q.posted || q.closed || q.kept.empty()) return;
  q.posted = true;
  Post post = q.hooks.post;
  lock.unlock();
  // Never at once: the caller may be the page's own listen, not yet answered.
  post([this] { act_on_kept(); });
}

void HandoverQueue::act_on_kept() {
  Shared& q = *shared_;
  std::unique_lock lock(q.mu);
  while (!q.kept.empty() && !q.closed) {
    Handover next = std::move(q.kept.front());
    q.kept.pop_front();
    auto state = std::make_shared<HandoverItem::State>();
    state->queue = shared_;
    state->self = state;
    state->answer = std::move(next.answer);
    // A launch is the user's act: a given-up main page gets another round.
    const std::string main(kMainWindow);
    const bool reload =
        q.page(main).status == PageStatus::GivenUp && !q.reloading.contains(main) && q.hooks.reload;
    if (reload) q.reloading.insert(main);
    q.live.push_back(state);
    q.acted.emplace_back(next.argv, next.cwd);
    if (q.acted.size() > kActedKept) q.acted.pop_front();
    Handler handler = q.hooks.act;
    Reload reload_page = q.hooks.reload;
    lock.unlock();
    if (reload) {
      log::event(log::Level::Info, kHandoverLog,
                 "a later launch loads the main window's page again: it was given up");
      reload_page(main);
    }
    HandoverItem item(state);
    handler(next, item);
    Answer answer;
    lock.lock();
    if (!state->claimed) {
      // Nothing of it goes to a page.
      q.finish(*state);
      answer = Shared::tell(*state, Told::Taken);
    } else {
      answer = q.settle(*state);
    }
    if (answer) {
      lock.unlock();
      deliver(state->answer, answer);
      lock.lock();
    }
  }
  q.posted = false;
}

}  // namespace tavrin::shell
