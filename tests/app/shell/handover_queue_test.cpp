#include "app/shell/handover_queue.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/log/log.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using Strings = std::vector<std::string>;

// A GUI thread of its own: posted work waits until the test runs it. The
// handler claims the item of each hand-over whose argument starts with
// "kept" (its event is kept for the page) or "slow" (work sends it; its
// event is kept once the test tells it `claim`), and keeps it for the test
// to tell.
struct Fixture {
  HandoverQueue queue;
  std::vector<std::function<void()>> posted;
  Strings events;  // "act a", "answer a taken", "answer b refused", in order
  std::map<std::string, HandoverItem> items;
  int reloads = 0;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> delayed;

  Handover handover(const std::string& name) {
    return {{"tavrin-desktop", name},
            "/home/u",
            [this, name](LaunchAnswer answer, const std::string& why) {
              static const char* words[] = {" taken", " refused", " failed: "};
              events.push_back("answer " + name + words[int(answer)] + why);
            }};
  }
  void ready() {
    queue.ready({.act =
                     [this](const Handover& h, const HandoverItem& item) {
                       const std::string& name = h.argv.at(1);
                       events.push_back("act " + name);
                       item.set_kind(name);
                       if (name.starts_with("kept")) item.claim();
                       if (name.starts_with("slow")) item.claim_work();
                       items[name] = item;
                     },
                 .post = [this](std::function<void()> work) { posted.push_back(std::move(work)); },
                 .reload = [this] { ++reloads; },
                 .later =
                     [this](std::chrono::milliseconds delay, std::function<void()> work) {
                       delayed.emplace_back(delay, std::move(work));
                     }});
  }
  // Runs what waits for a delay, as if it had passed.
  void run_delayed() {
    for (auto& [delay, work] : std::exchange(delayed, {})) work();
  }
  // Runs what was posted, as the GUI loop would.
  void run_posted() {
    while (!posted.empty()) {
      auto work = std::move(posted.front());
      posted.erase(posted.begin());
      work();
    }
  }
  void arrive(const std::string& name) {
    queue.arrive(handover(name));
    run_posted();
  }
};

// Nothing is acted on until the app is set up and the main window's page
// listens, in whichever order the two come; then each in the order it came,
// on the GUI thread and never at once. One whose item goes to no page is
// answered as it is acted on.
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
    f.arrive("c");
    EXPECT_EQ(f.events.back(), "answer c taken");
    EXPECT_EQ(f.queue.waiting(), 0u);
  }
}

// A launch is told its item was taken once a page heard it, or, where slow
// work sends it, once a page heard it or a short while after that work has
// started; the window going first refuses it (the launch starts as the
// instance), and a failure says why.
TEST(HandoverQueue, ALaunchIsAnsweredOnceAPageHasItsItem) {
  Fixture f;
  f.ready();
  f.queue.page_listens();
  for (const char* name : {"kept-heard", "kept-gone", "kept-failed", "slow-heard", "slow"})
    f.arrive(name);
  EXPECT_EQ(f.events.size(), 5u) << "answered before a page heard it";
  f.items["slow"].started();
  f.items["slow-heard"].started();
  ASSERT_EQ(f.delayed.size(), 2u);
  EXPECT_EQ(f.delayed[0].first, HandoverQueue::kSlowWorkGrace);
  f.items["slow-heard"].heard();
  f.items["kept-heard"].heard();
  f.items["kept-gone"].gone();
  f.items["kept-failed"].failed("no room");
  EXPECT_EQ(f.events.size(), 9u) << "the slow one was answered before its grace";
  f.run_delayed();
  // Told once: what comes after the first answer changes nothing.
  f.items["kept-heard"].gone();
  f.items["slow"].heard();
  EXPECT_EQ(f.events, (Strings{"act kept-heard", "act kept-gone", "act kept-failed",
                               "act slow-heard", "act slow", "answer slow-heard taken",
                               "answer kept-heard taken", "answer kept-gone refused",
                               "answer kept-failed failed: no room", "answer slow taken"}));
}

// Without a page that listens, launches are answered as they are acted on
// once the bound has passed: what they carry goes to the page's keeping.
TEST(HandoverQueue, APageThatDoesNotListenHoldsThemOnlyUntilTheBound) {
  Fixture f;
  log::TestSink sink(log::Level::Warn);
  f.queue.bound_passed();  // before setup the bound does not run yet
  f.queue.arrive(f.handover("kept-a"));
  f.ready();
  f.run_posted();
  EXPECT_TRUE(f.events.empty());
  f.queue.bound_passed();
  f.run_posted();
  EXPECT_EQ(f.events, (Strings{"act kept-a", "answer kept-a taken"}));
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].message,
            "the main window's page has not listened within 15 s; later launches are answered "
            "as they come, and what they carry is kept for the page until it listens");
  // A page that listens afterwards has the next launch wait for it again,
  // and a second bound changes nothing.
  f.queue.page_listens();
  f.queue.bound_passed();
  EXPECT_EQ(sink.events().size(), 1u);
  f.arrive("kept-b");
  EXPECT_EQ(f.events.back(), "act kept-b");
}

// A page given up after its crashes: launches not answered yet are told no
// page shows their item, and the next launch loads the page again once, its
// answer waiting for a page that hears it even where its work has started.
TEST(HandoverQueue, AGivenUpPageFailsWhatWaitsForItAndTheNextLaunchLoadsItAgain) {
  Fixture f;
  f.ready();
  f.queue.page_listens();
  f.arrive("kept-before");
  f.queue.page_given_up();
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_TRUE(
      f.events[1].starts_with("answer kept-before failed: the main window's page stopped "
                              "several times in a row just after loading"))
      << f.events[1];
  EXPECT_EQ(f.reloads, 0);
  f.events.clear();
  f.arrive("slow-1");
  f.arrive("slow-2");
  EXPECT_EQ(f.reloads, 1) << "one launch loads the page again, not each";
  f.items["slow-1"].started();
  f.run_delayed();
  EXPECT_EQ(f.events, (Strings{"act slow-1", "act slow-2"}));
  f.queue.page_listens();
  f.items["slow-1"].heard();
  f.items["slow-2"].started();
  f.run_delayed();
  EXPECT_EQ(f.events,
            (Strings{"act slow-1", "act slow-2", "answer slow-1 taken", "answer slow-2 taken"}));
  // A page heard what was kept for it after its launch was told no page would.
  f.items["kept-before"].heard();
  EXPECT_EQ(f.events.size(), 4u);
}

// A one that comes while others are still to be acted on says it waits.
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
  f.arrive("c");
  EXPECT_EQ(sink.events().size(), 1u);
}

// A quitting instance refuses what waits to be acted on and what still
// comes, so each of those launches starts as an instance itself. What was
// acted on waits for a page to hear it while the quit goes on: refused then,
// that launch would show its item again. At the end what no page heard is
// refused, and one line names each item whose launch was told it was taken
// and that no page heard, and none other.
TEST(HandoverQueue, QuittingRefusesWhatIsNotActedOnAndTheEndWhatNoPageHeard) {
  Fixture f;
  f.ready();
  f.queue.page_listens();
  for (const char* name :
       {"kept-unheard", "kept-heard-in-the-quit", "slow-unsent", "slow-heard", "plain"})
    f.arrive(name);
  f.items["slow-unsent"].started();
  f.items["slow-heard"].started();
  f.run_delayed();
  f.items["slow-heard"].heard();
  f.queue.arrive(f.handover("waiting"));
  f.events.clear();
  log::TestSink sink(log::Level::Warn);
  f.queue.close();
  f.queue.arrive(f.handover("after"));
  f.run_posted();
  EXPECT_EQ(f.events, (Strings{"answer waiting refused", "answer after refused"}));
  // The page answers for what it was sent before it was asked to quit.
  f.items["kept-heard-in-the-quit"].heard();
  f.queue.finish();
  EXPECT_EQ(f.events,
            (Strings{"answer waiting refused", "answer after refused",
                     "answer kept-heard-in-the-quit taken", "answer kept-unheard refused"}));
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].message,
            "what a later launch handed over was dropped: the main window went before its page "
            "heard it");
  EXPECT_EQ(sink.events()[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"kind", "slow-unsent"}}));
  // What is told after the end changes nothing.
  f.items["slow-unsent"].gone();
  f.items["kept-unheard"].heard();
  EXPECT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(f.events.size(), 4u);
}

// The grace of slow work answers only while that work is under way and a
// page listens and responds:
// work that began while none did, or whose page stopped listening before the
// grace was up, waits as any item does, for a page that hears it (the grace
// starts again once one listens), for the next give-up, or for a page that
// does not respond, each of which fails it with words.
TEST(HandoverQueue, SlowWorkIsAnsweredByItsGraceOnlyWhileAPageHearsIt) {
  Fixture f;
  f.ready();
  f.queue.page_listens();
  f.arrive("slow-a");
  f.arrive("slow-b");
  f.queue.page_stopped_listening();  // a new document loads
  f.items["slow-a"].started();
  f.queue.page_listens();  // its page listens again: the grace starts
  f.items["slow-b"].started();
  f.queue.page_stopped_listening();  // and the page goes before it is up
  f.run_delayed();
  EXPECT_EQ(f.events, (Strings{"act slow-a", "act slow-b"}));
  f.queue.page_listens();
  f.run_delayed();
  EXPECT_EQ(f.events,
            (Strings{"act slow-a", "act slow-b", "answer slow-a taken", "answer slow-b taken"}));

  // Its page hangs: what waits, and what comes meanwhile, fails; no grace
  // answers. Once it responds the next launch goes as before.
  f.events.clear();
  f.arrive("slow-c");
  f.items["slow-c"].started();
  f.queue.page_unresponsive();
  f.run_delayed();
  f.arrive("kept-d");
  f.arrive("plain");
  ASSERT_EQ(f.events.size(), 6u);
  EXPECT_TRUE(
      f.events[1].starts_with("answer slow-c failed: the main window's page does not "
                              "respond, so no page shows what this launch carried"))
      << f.events[1];
  EXPECT_TRUE(
      f.events[3].starts_with("answer kept-d failed: the main window's page does not "
                              "respond"))
      << f.events[3];
  EXPECT_EQ(f.events[5], "answer plain taken");
  f.queue.page_responsive();
  f.events.clear();
  f.arrive("slow-e");
  f.items["slow-e"].started();
  f.run_delayed();
  EXPECT_EQ(f.events, (Strings{"act slow-e", "answer slow-e taken"}));

  // Work done before the grace is up: its event is kept, and the page that
  // listens answers for it (or is found stuck); the grace no longer does.
  f.events.clear();
  f.arrive("slow-f");
  f.items["slow-f"].started();
  f.items["slow-f"].claim();
  f.run_delayed();
  EXPECT_EQ(f.events, (Strings{"act slow-f"}));
  f.items["slow-f"].heard();
  EXPECT_EQ(f.events, (Strings{"act slow-f", "answer slow-f taken"}));
}

// Past the bound of a page that never listened, a launch is answered once
// its item is kept or its work has started, not before: a file that turns
// out too large for what the window keeps fails it with why instead.
TEST(HandoverQueue, PastTheBoundSlowWorkIsAnsweredOnceItHasStarted) {
  Fixture f;
  f.ready();
  f.queue.bound_passed();
  f.arrive("slow-room");
  f.arrive("slow-no-room");
  f.arrive("kept");
  EXPECT_EQ(f.events,
            (Strings{"act slow-room", "act slow-no-room", "act kept", "answer kept taken"}));
  f.items["slow-no-room"].failed("no room");
  f.items["slow-room"].started();
  EXPECT_EQ(f.events, (Strings{"act slow-room", "act slow-no-room", "act kept", "answer kept taken",
                               "answer slow-no-room failed: no room", "answer slow-room taken"}));
  EXPECT_TRUE(f.delayed.empty()) << "no grace where the page never listened";
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
