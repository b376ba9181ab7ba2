#include "app/shell/handover_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log/log.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using Strings = std::vector<std::string>;

// A GUI thread of its own: posted work waits until the test runs it, and
// the handler keeps each hand-over's `done` for the test to call.
struct Fixture {
  HandoverQueue queue;
  std::vector<std::function<void()>> posted;
  Strings handled;                           // argv[1] of each, in order
  std::vector<std::function<void()>> dones;  // of each handled one
  Strings answers;                           // "a taken", "b refused"

  Handover handover(const std::string& name) {
    return {{"tavrin-desktop", name}, "/home/u", [this, name](bool taken) {
              answers.push_back(name + (taken ? " taken" : " refused"));
            }};
  }
  void ready() {
    queue.ready(
        [this](const Handover& h, std::function<void()> done) {
          handled.push_back(h.argv.at(1));
          dones.push_back(std::move(done));
        },
        [this](std::function<void()> work) { posted.push_back(std::move(work)); });
  }
  void take_all() {
    for (LaunchQueue q : {LaunchQueue::View, LaunchQueue::Links, LaunchQueue::CalendarFile})
      queue.queue_taken(q);
  }
  // Runs what was posted, as the GUI loop would.
  void run_posted() {
    while (!posted.empty()) {
      auto work = std::move(posted.front());
      posted.erase(posted.begin());
      work();
    }
  }
};

// Until the page has every queue, nothing goes to it; then one at a time,
// in the order they came, each answered only once it is done.
TEST(HandoverQueue, KeptUntilThePageHasTakenEveryQueueThenOneAtATimeInOrder) {
  struct Case {
    const char* title;
    bool takes_before_ready;
  } cases[] = {{"the page takes after setup", false}, {"the page takes before setup", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Fixture f;
    f.queue.arrive(f.handover("a"));
    f.queue.arrive(f.handover("b"));
    if (c.takes_before_ready) {
      f.take_all();
      f.run_posted();
      EXPECT_TRUE(f.handled.empty()) << "handled before the app was set up";
      f.ready();
    } else {
      f.ready();
      f.queue.queue_taken(LaunchQueue::View);
      f.queue.queue_taken(LaunchQueue::CalendarFile);
      f.run_posted();
      EXPECT_TRUE(f.handled.empty()) << "handled before the page took its links";
      f.queue.queue_taken(LaunchQueue::Links);
    }
    EXPECT_TRUE(f.handled.empty()) << "handled at once, not after the take's own answer";
    f.run_posted();
    ASSERT_EQ(f.handled, (Strings{"a"}));
    EXPECT_TRUE(f.answers.empty()) << "answered before it was acted on";
    f.queue.arrive(f.handover("c"));
    f.run_posted();
    EXPECT_EQ(f.handled, (Strings{"a"})) << "a second one began beside the first";
    f.dones[0]();
    f.dones[0]();  // a second call answers nothing more
    f.run_posted();
    EXPECT_EQ(f.handled, (Strings{"a", "b"}));
    f.dones[1]();
    f.run_posted();
    f.dones[2]();
    EXPECT_EQ(f.handled, (Strings{"a", "b", "c"}));
    EXPECT_EQ(f.answers, (Strings{"a taken", "b taken", "c taken"}));
    EXPECT_EQ(f.queue.waiting(), 0u);
  }
}

TEST(HandoverQueue, APageThatTakesNothingHoldsThemOnlyUntilTheBound) {
  Fixture f;
  log::TestSink sink(log::Level::Warn);
  f.queue.bound_passed();  // before setup the bound does not run yet
  f.queue.arrive(f.handover("a"));
  f.ready();
  f.run_posted();
  EXPECT_TRUE(f.handled.empty());
  f.queue.bound_passed();
  f.run_posted();
  EXPECT_EQ(f.handled, (Strings{"a"}));
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].message,
            "the page has not taken what this launch carried within 15 s; later launches are "
            "acted on as they come, and the page may miss them");
  // Taking the queues afterwards changes nothing.
  f.take_all();
  f.queue.bound_passed();
  f.dones[0]();
  f.run_posted();
  EXPECT_EQ(f.answers, (Strings{"a taken"}));
  EXPECT_EQ(sink.events().size(), 1u);
}

// A quitting instance refuses what waits and what still comes, so each of
// those launches starts as an instance itself; the one being acted on ends.
TEST(HandoverQueue, QuittingRefusesWhatWaitsAndWhatComes) {
  Fixture f;
  f.queue.arrive(f.handover("a"));
  f.queue.arrive(f.handover("b"));
  f.ready();
  f.take_all();
  f.run_posted();
  ASSERT_EQ(f.handled, (Strings{"a"}));
  f.queue.close();
  EXPECT_EQ(f.answers, (Strings{"b refused"}));
  f.queue.arrive(f.handover("c"));
  EXPECT_EQ(f.answers, (Strings{"b refused", "c refused"}));
  // Done from another thread, as a blocking read finishes.
  std::thread([done = f.dones[0]] { done(); }).join();
  f.run_posted();
  EXPECT_EQ(f.handled, (Strings{"a"}));
  EXPECT_EQ(f.answers, (Strings{"b refused", "c refused", "a taken"}));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
