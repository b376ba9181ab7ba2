#include "app/shell/handover_queue.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/log/log.hpp"

namespace tavrin::shell {
namespace {
namespace TAVRIN_UNITY_ID {

using Strings = std::vector<std::string>;
using webview::PageStatus;

// A GUI thread of its own: posted work waits until the test runs it. The
// handler claims the item of each hand-over whose argument starts with
// "kept" (its event is kept for the main window's page), "ctx" (kept for the
// context window's), "opens" (the context window opens with it) or "slow"
// (work sends it; its event is kept once the test tells it `claim`), and
// keeps it for the test to tell.
struct Fixture {
  HandoverQueue queue;
  std::vector<std::function<void()>> posted;
  Strings events;  // "act a", "answer a taken", "answer b refused", in order
  std::map<std::string, HandoverItem> items;
  Strings reloads;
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
                       if (name.starts_with("ctx")) item.claim(kContextWindow);
                       if (name.starts_with("opens")) item.opens_with(kContextWindow);
                       if (name.starts_with("slow")) item.claim_work();
                       items[name] = item;
                     },
                 .post = [this](std::function<void()> work) { posted.push_back(std::move(work)); },
                 .reload = [this](const std::string& label) { reloads.push_back(label); },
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
  // The page of window `label` is in `status` now (given up after
  // `stopped` ends and `not_loaded` loads that never came).
  void page(std::string_view label, PageStatus status, int stopped = 6, int not_loaded = 0) {
    webview::PageState state;
    state.status = status;
    if (status == PageStatus::GivenUp) {
      state.stopped_in_a_row = stopped;
      state.not_loaded_in_a_row = not_loaded;
    }
    queue.page_changed(std::string(label), state);
  }
  void main_page(PageStatus status) { page(kMainWindow, status); }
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
      f.main_page(PageStatus::Listening);
      f.run_posted();
      EXPECT_TRUE(f.events.empty()) << "acted on before the app was set up";
      f.ready();
    } else {
      f.ready();
      f.run_posted();
      EXPECT_TRUE(f.events.empty()) << "acted on before the page listened";
      f.main_page(PageStatus::Listening);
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

// What was acted on stays known, heard by its page or not, so that an
// instance that gives way passes it on: each command line with its folder,
// oldest first, the oldest let go past the bound; what was not acted on yet
// is not among them.
TEST(HandoverQueue, WhatWasActedOnStaysKnownForAnInstanceThatGivesWay) {
  Fixture f;
  f.ready();
  f.main_page(PageStatus::Listening);
  f.arrive("kept-a");
  f.arrive("b");
  f.items["kept-a"].heard();
  using Lines = std::vector<std::pair<Strings, std::string>>;
  EXPECT_EQ(f.queue.acted_on(), (Lines{{{"tavrin-desktop", "kept-a"}, "/home/u"},
                                       {{"tavrin-desktop", "b"}, "/home/u"}}));
  f.main_page(PageStatus::Loading);
  f.queue.arrive(f.handover("waits"));
  EXPECT_EQ(f.queue.acted_on().size(), 2u) << "one not acted on yet is among them";
  f.queue.close();
  EXPECT_EQ(f.queue.acted_on().size(), 2u) << "the quit's close forgot them";
  Fixture many;
  many.ready();
  many.main_page(PageStatus::Listening);
  for (std::size_t i = 0; i < HandoverQueue::kActedKept + 3; ++i)
    many.arrive("n" + std::to_string(i));
  const Lines kept = many.queue.acted_on();
  ASSERT_EQ(kept.size(), HandoverQueue::kActedKept);
  EXPECT_EQ(kept.front().first.at(1), "n3");
  EXPECT_EQ(kept.back().first.at(1), "n" + std::to_string(HandoverQueue::kActedKept + 2));
}

// A launch is told its item was taken once a page heard it, or, where slow
// work sends it, once a page heard it or a short while after that work has
// started; the window going first refuses it (the launch starts as the
// instance), and a failure says why.
TEST(HandoverQueue, ALaunchIsAnsweredOnceAPageHasItsItem) {
  Fixture f;
  f.ready();
  f.main_page(PageStatus::Listening);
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
            "the main window's page has not listened within 15 s; later launches are acted on "
            "as they come, each answered once what it carries is kept for the page until it "
            "listens");
  // A page that listens afterwards has the next launch wait for it again,
  // and a second bound changes nothing.
  f.main_page(PageStatus::Listening);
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
  f.main_page(PageStatus::Listening);
  f.arrive("kept-before");
  f.main_page(PageStatus::GivenUp);
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_TRUE(
      f.events[1].starts_with("answer kept-before failed: the main window's page stopped "
                              "several times in a row just after loading"))
      << f.events[1];
  EXPECT_TRUE(f.reloads.empty());
  f.events.clear();
  f.arrive("slow-1");
  f.arrive("slow-2");
  EXPECT_EQ(f.reloads, Strings{"main"}) << "one launch loads the page again, not each";
  f.items["slow-1"].started();
  f.run_delayed();
  EXPECT_EQ(f.events, (Strings{"act slow-1", "act slow-2"}));
  f.main_page(PageStatus::Listening);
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
  f.main_page(PageStatus::Listening);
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
  f.main_page(PageStatus::Listening);
  f.page(kContextWindow, PageStatus::Listening);
  for (const char* name : {"kept-unheard", "kept-heard-in-the-quit", "slow-unsent", "slow-heard",
                           "plain", "ctx-its-window-closes"})
    f.arrive(name);
  EXPECT_TRUE(f.items["kept-unheard"].sendable());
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
  // An orderly quit closes the windows before the end: that refuses their
  // items rather than failing them.
  f.page(kContextWindow, PageStatus::Closed);
  EXPECT_EQ(f.events, (Strings{"answer waiting refused", "answer after refused"}));
  // Once quitting, what is not on a page yet stays off it: the end refuses
  // it, and its launch shows it itself.
  EXPECT_FALSE(f.items["slow-unsent"].sendable());
  EXPECT_TRUE(HandoverItem().sendable());
  // The page answers for what it was sent before it was asked to quit.
  f.items["kept-heard-in-the-quit"].heard();
  f.queue.finish();
  EXPECT_EQ(f.events, (Strings{"answer waiting refused", "answer after refused",
                               "answer kept-heard-in-the-quit taken", "answer kept-unheard refused",
                               "answer ctx-its-window-closes refused"}));
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].message,
            "what a later launch handed over was dropped: the app ended before a page of its "
            "window heard it");
  EXPECT_EQ(sink.events()[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"kind", "slow-unsent"}}));
  // What is told after the end changes nothing.
  f.items["slow-unsent"].gone();
  f.items["kept-unheard"].heard();
  EXPECT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(f.events.size(), 5u);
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
  f.main_page(PageStatus::Listening);
  f.arrive("slow-a");
  f.arrive("slow-b");
  f.main_page(PageStatus::Loading);  // a new document loads
  f.items["slow-a"].started();
  f.main_page(PageStatus::Listening);  // its page listens again: the grace starts
  f.items["slow-b"].started();
  f.main_page(PageStatus::Loading);  // and the page goes before it is up
  f.run_delayed();
  EXPECT_EQ(f.events, (Strings{"act slow-a", "act slow-b"}));
  f.main_page(PageStatus::Listening);
  f.run_delayed();
  EXPECT_EQ(f.events,
            (Strings{"act slow-a", "act slow-b", "answer slow-a taken", "answer slow-b taken"}));

  // Its page hangs: what waits, and what comes meanwhile, fails; no grace
  // answers. Once it responds the next launch goes as before.
  f.events.clear();
  f.arrive("slow-c");
  f.items["slow-c"].started();
  f.main_page(PageStatus::NotResponding);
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
  f.main_page(PageStatus::Listening);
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
// its item is kept, whether a link's or a file's after its read, not
// before: a file that turns out too large for what the window keeps fails
// it with why instead. A page that does not respond fails both alike.
TEST(HandoverQueue, PastTheBoundAnItemIsAnsweredOnceItIsKept) {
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
  EXPECT_EQ(f.events.size(), 5u) << "taken before its event was kept";
  f.items["slow-room"].claim();
  EXPECT_EQ(f.events, (Strings{"act slow-room", "act slow-no-room", "act kept", "answer kept taken",
                               "answer slow-no-room failed: no room", "answer slow-room taken"}));
  EXPECT_TRUE(f.delayed.empty()) << "no grace where the page never listened";

  // A page that does not respond: a link's launch and a file's end alike,
  // the file's once its read settled whether it is kept (or a short while
  // after its work began, without that word).
  f.events.clear();
  f.main_page(PageStatus::NotResponding);
  f.arrive("kept-stuck");
  f.arrive("slow-stuck");
  f.arrive("slow-stuck-long");
  f.items["slow-stuck"].started();
  f.items["slow-stuck-long"].started();
  EXPECT_EQ(f.events.size(), 4u) << "a file's launch was answered before its read settled";
  f.items["slow-stuck"].claim();
  f.run_delayed();
  ASSERT_EQ(f.events.size(), 6u);
  EXPECT_EQ(f.events[1],
            "answer kept-stuck failed: the main window's page does not respond, so no page shows "
            "what this launch carried; it is kept, and shown should the page respond again (the "
            "window offers Reload)");
  EXPECT_EQ(f.events[4],
            "answer slow-stuck failed: the main window's page does not respond, so no page shows "
            "what this launch carried; it is kept, and shown should the page respond again (the "
            "window offers Reload)");
  EXPECT_EQ(f.events[5],
            "answer slow-stuck-long failed: the main window's page does not respond, so no page "
            "shows what this launch carried (the window offers Reload)");
}

// Each item follows the page of the window its event goes to: the main
// page's state touches the main window's items only; the context window's
// page not responding or given up fails its own with its words, and a
// closed context window fails them at once; a claim loads a given-up page
// of its window again; the window an item opens with answers it once its
// page listens.
TEST(HandoverQueue, EachItemFollowsItsOwnWindowsPage) {
  Fixture f;
  f.ready();
  f.main_page(PageStatus::Listening);
  f.page(kContextWindow, PageStatus::Listening);
  f.arrive("ctx-a");
  f.main_page(PageStatus::NotResponding);
  EXPECT_EQ(f.events, (Strings{"act ctx-a"})) << "the main page's state failed a context item";
  f.page(kContextWindow, PageStatus::NotResponding);
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[1],
            "answer ctx-a failed: the context window's page does not respond, so no page shows "
            "what this launch carried; it is kept, and shown should the page respond again (the "
            "window offers Reload)");

  f.events.clear();
  f.page(kContextWindow, PageStatus::Listening);
  f.arrive("ctx-b");
  f.page(kContextWindow, PageStatus::Closed);
  EXPECT_EQ(f.events, (Strings{"act ctx-b",
                               "answer ctx-b failed: the context window closed "
                               "before its page showed this launch's ctx-b"}));

  f.events.clear();
  f.page(kContextWindow, PageStatus::GivenUp, 0, 6);
  f.arrive("ctx-c");
  EXPECT_EQ(f.reloads, Strings{"context"});
  EXPECT_EQ(f.events, (Strings{"act ctx-c"})) << "failed while its page loads again";
  f.page(kContextWindow, PageStatus::Loading);
  f.page(kContextWindow, PageStatus::GivenUp, 0, 6);
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_TRUE(f.events[1].starts_with(
      "answer ctx-c failed: the context window's page did not load several times in a row"))
      << f.events[1];
  f.items["ctx-c"].heard();

  f.events.clear();
  f.page(kContextWindow, PageStatus::Closed);
  f.arrive("opens-d");
  f.page(kContextWindow, PageStatus::Loading);
  f.arrive("opens-e");
  EXPECT_EQ(f.events, (Strings{"act opens-d",
                               "answer opens-d failed: the context window closed "
                               "before its page showed this launch's opens-d",
                               "act opens-e"}));
  f.page(kContextWindow, PageStatus::Listening);
  EXPECT_EQ(f.events.back(), "answer opens-e taken");
}

// What no page heard gets a line once its launch was told something: taken
// by a grace then refused by the bound, failed with "it is kept" and then
// dropped as the app ends; one never told anything is refused without one.
TEST(HandoverQueue, AnItemToldSomethingThatNoPageHeardGetsItsLine) {
  Fixture f;
  f.ready();
  f.main_page(PageStatus::Listening);
  f.arrive("slow-then-refused");
  f.items["slow-then-refused"].started();
  f.run_delayed();
  f.arrive("kept-while-stuck");
  f.arrive("kept-untold");
  f.main_page(PageStatus::NotResponding);
  f.main_page(PageStatus::Loading);
  f.arrive("kept-after");
  log::TestSink sink(log::Level::Warn);
  f.items["slow-then-refused"].failed("no room");
  f.queue.finish();
  Strings lines;
  for (const auto& e : sink.events()) lines.push_back(e.fields.at(0).second + ": " + e.message);
  EXPECT_EQ(lines, (Strings{"slow-then-refused: what a later launch handed over was dropped: no "
                            "room",
                            "kept-while-stuck: what a later launch handed over was dropped: the "
                            "app ended before a page of its window heard it",
                            "kept-untold: what a later launch handed over was dropped: the app "
                            "ended before a page of its window heard it"}));
  EXPECT_EQ(f.events.back(), "answer kept-after refused");
}

// Once the app quits or restarts, a page that stops responding tells its
// launches nothing: no page of this image will show their items, kept or
// not, so the end refuses them and each goes to the next instance, never
// told that its item is kept.
TEST(HandoverQueue, APageThatStopsRespondingWhileTheAppEndsLeavesItsLaunchesToTheEnd) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "a restart" : "a quit");
    Fixture f;
    f.ready();
    f.main_page(PageStatus::Listening);
    f.page(kContextWindow, PageStatus::Listening);
    f.arrive("kept-a");
    f.arrive("slow-b");
    f.items["slow-b"].started();
    f.arrive("ctx-c");
    f.queue.close(restart);
    f.main_page(PageStatus::NotResponding);
    f.page(kContextWindow, PageStatus::NotResponding);
    f.items["slow-b"].claim();
    f.run_delayed();
    f.main_page(PageStatus::GivenUp);
    EXPECT_EQ(f.events, (Strings{"act kept-a", "act slow-b", "act ctx-c"}))
        << "told as the app ends";
    f.queue.finish(restart);
    EXPECT_EQ(f.events, (Strings{"act kept-a", "act slow-b", "act ctx-c", "answer kept-a refused",
                                 "answer slow-b refused", "answer ctx-c refused"}));
  }
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::shell
