#include "app/shell/handover_queue.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/log/log.hpp"

namespace tavrin::shell {
namespace {

constexpr std::string_view kHandoverLog = "tavrin_lib";

constexpr const char* kGivenUpWhy =
    "the main window's page stopped several times in a row just after loading, so no page shows "
    "what this launch carried; it is kept, and shown should the page load again (the window "
    "offers Reload)";
constexpr const char* kHangsWhy =
    "the main window's page does not respond, so no page shows what this launch carried; it is "
    "kept, and shown should the page respond again (the window offers Reload)";
constexpr const char* kWindowWentWhy = "the main window went before its page heard it";

enum class Told : std::uint8_t { Nothing, Taken, Refused, Failed };

}  // namespace

void log_dropped_item(const std::string& kind, const std::string& why) {
  log::event(log::Level::Warn, kHandoverLog, "what a later launch handed over was dropped: " + why,
             {{"kind", kind}});
}

struct HandoverItem::State {
  std::weak_ptr<HandoverQueue::Shared> queue;
  std::function<void(LaunchAnswer, const std::string&)> answer;
  std::string kind = "arguments";
  Told told = Told::Nothing;
  bool claimed = false;       // told where its event goes
  bool work_pending = false;  // slow work will send it, and has not started
  bool started = false;       // slow work that sends it has begun
  bool kept = false;          // its event is kept for the page
  bool finished = false;      // heard, gone or failed
};

struct HandoverQueue::Shared {
  std::mutex mu;
  std::deque<Handover> kept;                             // not acted on yet
  std::list<std::shared_ptr<HandoverItem::State>> live;  // acted on, not finished
  Hooks hooks;
  bool set_up = false;
  bool open = false;    // hand-overs are acted on as they come
  bool posted = false;  // the GUI thread will act on what is kept
  bool closed = false;  // ending
  // The bound passed before the page listened: launches are answered as
  // they are acted on, until a page listens.
  bool answer_at_once = false;
  bool given_up = false;   // the page was given up and not loaded again since
  bool listening = false;  // a document of the main window listens now
  bool responsive = true;  // its web process answers

  // What to tell the launch of `s` (under `mu`), or nothing.
  static std::optional<std::pair<LaunchAnswer, std::string>> tell(HandoverItem::State& s, Told told,
                                                                  std::string why = {}) {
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
  // Whether the slow-work grace may answer: a page hears what it is sent.
  bool page_hears() const { return listening && responsive && !given_up; }
  // Answers to give out of the lock, with whom to give them to.
  using Answers = std::vector<std::pair<std::function<void(LaunchAnswer, const std::string&)>,
                                        std::optional<std::pair<LaunchAnswer, std::string>>>>;
  // Tells every launch not answered yet `why` it failed.
  Answers fail_unanswered(const char* why) {
    Answers told;
    for (const auto& s : live)
      if (auto a = tell(*s, Told::Failed, why)) told.emplace_back(s->answer, std::move(a));
    return told;
  }
};

namespace {

using Answer = std::optional<std::pair<LaunchAnswer, std::string>>;

void deliver(const std::function<void(LaunchAnswer, const std::string&)>& to, const Answer& a) {
  if (a && to) to(a->first, a->second);
}

// Runs `fn` on the item under its queue's lock, then tells its launch what
// `fn` decided, outside the lock.
template <class Fn>
void with_item(const std::shared_ptr<HandoverItem::State>& state, Fn fn, bool claim = true) {
  if (!state) return;
  auto queue = state->queue.lock();
  if (!queue) return;
  Answer answer;
  {
    std::lock_guard lock(queue->mu);
    if (claim) state->claimed = true;
    if (state->finished) return;
    answer = fn(*queue, *state);
  }
  deliver(state->answer, answer);
}

}  // namespace

void HandoverItem::set_kind(std::string kind) const {
  with_item(
      state_,
      [&](HandoverQueue::Shared&, State& s) -> Answer {
        s.kind = std::move(kind);
        return std::nullopt;
      },
      false);
}

std::string HandoverItem::kind() const {
  if (!state_) return {};
  auto queue = state_->queue.lock();
  if (!queue) return state_->kind;
  std::lock_guard lock(queue->mu);
  return state_->kind;
}

void HandoverItem::claim() const {
  with_item(state_, [](HandoverQueue::Shared& q, State& s) -> Answer {
    s.work_pending = false;
    s.kept = true;
    // Past the bound of a page that never listened: kept is as far as it goes.
    if (q.answer_at_once) return HandoverQueue::Shared::tell(s, Told::Taken);
    return std::nullopt;
  });
}

void HandoverItem::claim_work() const {
  with_item(state_, [](HandoverQueue::Shared&, State& s) -> Answer {
    s.work_pending = true;
    return std::nullopt;
  });
}

namespace {

// The launch of `state` is answered `kSlowWorkGrace` from now, should its
// work still be under way and a page listen and respond then. Once its event
// is kept, the page's answer comes soon, or the page is found stuck.
void start_grace(const HandoverQueue::Later& later, std::weak_ptr<HandoverItem::State> state) {
  later(HandoverQueue::kSlowWorkGrace, [state = std::move(state)] {
    // Still not heard: the launch goes on, its item on its way.
    with_item(
        state.lock(),
        [](HandoverQueue::Shared& q, HandoverItem::State& s) -> Answer {
          if (!q.page_hears() || s.kept) return std::nullopt;
          return HandoverQueue::Shared::tell(s, Told::Taken);
        },
        false);
  });
}

}  // namespace

void HandoverItem::started() const {
  HandoverQueue::Later later;
  with_item(state_, [&later](HandoverQueue::Shared& q, State& s) -> Answer {
    s.started = true;
    s.work_pending = false;
    if (s.told != Told::Nothing) return std::nullopt;
    if (q.answer_at_once) return HandoverQueue::Shared::tell(s, Told::Taken);
    if (!q.page_hears()) return std::nullopt;  // the next page that listens starts it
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
    if (s.told == Told::Taken) log_dropped_item(s.kind, kWindowWentWhy);
    // Not answered yet: the app ends, so the launch starts as the instance.
    return HandoverQueue::Shared::tell(s, Told::Refused);
  });
}

void HandoverItem::failed(const std::string& why) const {
  with_item(state_, [&why](HandoverQueue::Shared& q, State& s) -> Answer {
    q.finish(s);
    if (s.told == Told::Taken) log_dropped_item(s.kind, why);
    return HandoverQueue::Shared::tell(s, Told::Failed, why);
  });
}

HandoverQueue::HandoverQueue() : shared_(std::make_shared<Shared>()) {}
HandoverQueue::~HandoverQueue() = default;

void HandoverQueue::arrive(Handover handover) {
  std::unique_lock lock(shared_->mu);
  if (shared_->closed) {
    lock.unlock();
    log::event(log::Level::Info, kHandoverLog,
               "a later launch was refused: this instance is quitting, so the launch starts "
               "as the instance itself");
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

namespace {

void deliver_all(const HandoverQueue::Shared::Answers& told) {
  for (const auto& [to, a] : told) deliver(to, a);
}

// Starts the grace again for items whose work began while no page heard.
void restart_graces(HandoverQueue::Shared& q) {
  if (!q.page_hears() || !q.hooks.later) return;
  for (const auto& s : q.live)
    if (s->started && !s->kept && s->told == Told::Nothing) start_grace(q.hooks.later, s);
}

}  // namespace

void HandoverQueue::page_listens() {
  std::unique_lock lock(shared_->mu);
  shared_->open = true;
  shared_->answer_at_once = false;
  shared_->given_up = false;
  shared_->listening = true;
  restart_graces(*shared_);
  pump(std::move(lock));
}

void HandoverQueue::page_stopped_listening() {
  std::lock_guard lock(shared_->mu);
  shared_->listening = false;
}

void HandoverQueue::page_given_up() {
  Shared::Answers told;
  {
    std::unique_lock lock(shared_->mu);
    shared_->given_up = true;
    shared_->listening = false;
    shared_->answer_at_once = false;
    // No page will listen by itself: what waits is acted on now, and the
    // first of it loads the page again.
    shared_->open = true;
    told = shared_->fail_unanswered(kGivenUpWhy);
    pump(std::move(lock));
  }
  deliver_all(told);
}

void HandoverQueue::page_unresponsive() {
  Shared::Answers told;
  {
    std::lock_guard lock(shared_->mu);
    shared_->responsive = false;
    told = shared_->fail_unanswered(kHangsWhy);
  }
  deliver_all(told);
}

void HandoverQueue::page_responsive() {
  std::lock_guard lock(shared_->mu);
  shared_->responsive = true;
  restart_graces(*shared_);
}

void HandoverQueue::bound_passed() {
  std::unique_lock lock(shared_->mu);
  if (!shared_->set_up || shared_->open || shared_->closed) return;
  shared_->open = true;
  shared_->answer_at_once = !shared_->given_up;
  log::event(log::Level::Warn, kHandoverLog,
             "the main window's page has not listened within " +
                 std::to_string(kPageBound.count()) +
                 " s; later launches are answered as they come, and what they carry is kept "
                 "for the page until it listens",
             {{"waiting", std::to_string(shared_->kept.size())}});
  pump(std::move(lock));
}

void HandoverQueue::close() {
  std::deque<Handover> refused;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return;
    shared_->closed = true;
    refused.swap(shared_->kept);
  }
  if (!refused.empty())
    log::event(log::Level::Info, kHandoverLog,
               "later launches not acted on yet were refused: this instance is quitting, so one "
               "of them starts as the instance",
               {{"refused", std::to_string(refused.size())}});
  for (Handover& h : refused)
    if (h.answer) h.answer(LaunchAnswer::Refused, {});
}

void HandoverQueue::finish() {
  close();
  std::list<std::shared_ptr<HandoverItem::State>> left;
  std::vector<std::function<void(LaunchAnswer, const std::string&)>> unanswered;
  {
    std::lock_guard lock(shared_->mu);
    left.swap(shared_->live);
    for (const auto& s : left) {
      s->finished = true;
      if (Shared::tell(*s, Told::Refused)) unanswered.push_back(s->answer);
    }
  }
  if (!unanswered.empty())
    log::event(log::Level::Info, kHandoverLog,
               "later launches that no page heard yet were refused: this instance ends, so one "
               "of them starts as the instance",
               {{"refused", std::to_string(unanswered.size())}});
  for (const auto& to : unanswered)
    if (to) to(LaunchAnswer::Refused, {});
  for (const auto& s : left)
    if (s->told == Told::Taken) log_dropped_item(s->kind, kWindowWentWhy);
}

std::size_t HandoverQueue::waiting() const {
  std::lock_guard lock(shared_->mu);
  return shared_->kept.size();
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
    state->answer = std::move(next.answer);
    // A launch is the user's act: a page given up gets another round.
    const bool reload = q.given_up;
    q.given_up = false;
    q.live.push_back(state);
    Handler handler = q.hooks.act;
    Reload reload_page = q.hooks.reload;
    lock.unlock();
    if (reload) {
      log::event(log::Level::Info, kHandoverLog,
                 "a later launch loads the main window's page again: it was given up");
      if (reload_page) reload_page();
    }
    HandoverItem item(state);
    handler(next, item);
    Answer answer;
    lock.lock();
    if (!state->claimed) {
      // Nothing of it goes to a page.
      q.finish(*state);
      answer = Shared::tell(*state, Told::Taken);
    } else if (!state->finished && !q.responsive) {
      answer = Shared::tell(*state, Told::Failed, kHangsWhy);
    } else if (!state->finished && q.answer_at_once && !state->work_pending) {
      answer = Shared::tell(*state, Told::Taken);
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
