#include "app/shell/handover_queue.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using Strings = std::vector<std::string>;

// A GUI thread of its own: posted work waits until the test runs it.
struct Fixture {
  HandoverQueue queue;
  std::vector<std::function<void()>> posted;
  Strings events;  // "act a", "answer a taken", "answer b refused", in order

  Handover handover(const std::string& name) {
    return {{"tavrin-desktop", name}, "/home/u", [this, name](bool taken) {
              events.push_back("answer " + name + (taken ? " taken" : " refused"));
            }};
  }
  void ready() {
    queue.ready([this](const Handover& h) { events.push_back("act " + h.argv.at(1)); },
                [this](std::function<void()> work) { posted.push_back(std::move(work)); });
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

// Nothing is acted on until the app is set up and the main window's page
// listens, in whichever order the two come; then each in the order it came,
// answered once acted on, on the GUI thread and never at once.
TEST(HandoverQueue, KeptUntilThePageListensThenActedOnInOrder) {
  for (bool listens_first : {false, true}) {
    SCOPED_TRACE(listens_first ? "the page listens before setup" : "setup comes first");
    Fixture f;
    f.queue.arrive(f.handover("a"));
    f.queue.arrive(f.handover("b"));
    if (listens_first) {
      f.queue.page_listens();
      f.run_posted();
      EXPECT_TRUE(f.events.empty()) << "acted on before the app was set up";
      f.ready();
    } else {
      f.ready();
      f.run_posted();
      EXPECT_TRUE(f.events.empty()) << "acted on before the page listened";
      f.queue.page_listens();
    }
    EXPECT_TRUE(f.events.empty()) << "acted on at once, not on the GUI thread";
    EXPECT_EQ(f.queue.waiting(), 2u);
    f.run_posted();
    EXPECT_EQ(f.events, (Strings{"act a", "answer a taken", "act b", "answer b taken"}));
    f.queue.arrive(f.handover("c"));
    f.run_posted();
    EXPECT_EQ(f.events.back(), "answer c taken");
    EXPECT_EQ(f.queue.waiting(), 0u);
  }
}

// Without a page that listens, launches are answered once the bound has
// passed: what they carry then goes to the page's keeping.
TEST(HandoverQueue, APageThatDoesNotListenHoldsThemOnlyUntilTheBound) {
  Fixture f;
  log::TestSink sink(log::Level::Warn);
  f.queue.bound_passed();  // before setup the bound does not run yet
  f.queue.arrive(f.handover("a"));
  f.ready();
  f.run_posted();
  EXPECT_TRUE(f.events.empty());
  f.queue.bound_passed();
  f.run_posted();
  EXPECT_EQ(f.events, (Strings{"act a", "answer a taken"}));
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].message,
            "the main window's page has not listened within 15 s; later launches are answered "
            "as they come, and what they carry is kept for the page until it listens");
  // A page that listens afterwards changes nothing, nor a second bound.
  f.queue.page_listens();
  f.queue.bound_passed();
  EXPECT_EQ(sink.events().size(), 1u);
}

// One that comes while others are still to be acted on says it waits.
TEST(HandoverQueue, ALaunchThatWaitsBehindOthersSaysSo) {
  Fixture f;
  f.ready();
  f.queue.page_listens();
  log::TestSink sink(log::Level::Info);
  f.queue.arrive(f.handover("a"));
  f.queue.arrive(f.handover("b"));
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].message, "a later launch waits while those before it are acted on");
  f.run_posted();
  f.queue.arrive(f.handover("c"));
  EXPECT_EQ(sink.events().size(), 1u);
}

// A quitting instance refuses what waits and what still comes, so each of
// those launches starts as an instance itself.
TEST(HandoverQueue, QuittingRefusesWhatWaitsAndWhatComes) {
  Fixture f;
  f.queue.arrive(f.handover("a"));
  f.queue.arrive(f.handover("b"));
  f.ready();
  f.queue.page_listens();
  f.queue.close();
  EXPECT_EQ(f.events, (Strings{"answer a refused", "answer b refused"}));
  f.queue.arrive(f.handover("c"));
  f.run_posted();
  EXPECT_EQ(f.events, (Strings{"answer a refused", "answer b refused", "answer c refused"}));
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
