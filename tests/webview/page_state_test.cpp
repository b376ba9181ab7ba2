#include "webview/page_state.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::webview {
namespace {
namespace TAVRIN_UNITY_ID {

using namespace std::chrono_literals;
using S = PageStatus;
using E = PageEvent;
using A = PageAction;

struct Step {
  E event;
  S status;                              // after it
  A action = A::None;                    // what the window does then
  bool quitting = false;                 // the app ends meanwhile
  std::chrono::milliseconds after = 2s;  // since the step before
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Each road a page takes, step by step: its status and what the window
// does after each thing that befalls it.
TEST(PageMachine, EachRoadGivesItsStatusesAndActions) {
  const Case cases[] = {
      {"a load that lists",
       {{E::LoadBegun, S::Loading},
        {E::Committed, S::Loading},
        {E::Loaded, S::Loaded},
        {E::Listens, S::Listening}}},
      {"a listener before the load's end",
       {{E::LoadBegun, S::Loading},
        {E::Committed, S::Loading},
        {E::Listens, S::Listening},
        {E::Loaded, S::Listening}}},
      {"a load's end with no document committed is no load",
       {{E::LoadBegun, S::Loading}, {E::Loaded, S::Loading}}},
      {"a page that stops answering and answers again",
       {{E::LoadBegun, S::Loading},
        {E::Committed, S::Loading},
        {E::Listens, S::Listening},
        {E::Unanswered, S::NotResponding},
        {E::Answered, S::Listening}}},
      {"a load that brings nothing: shown as stuck, its process ended, loaded at once",
       {{E::LoadBegun, S::Loading},
        {E::Unanswered, S::NotResponding},
        {E::LoadOverdue, S::NotResponding, A::EndProcess},
        {E::ProcessEnded, S::Ended, A::Load}}},
      {"a load overdue before the answer wait",
       {{E::LoadBegun, S::Loading},
        {E::LoadOverdue, S::Loading, A::EndProcess},
        {E::ProcessEnded, S::Ended, A::Load}}},
      {"a listening page is not overdue",
       {{E::LoadBegun, S::Loading},
        {E::Committed, S::Loading},
        {E::Listens, S::Listening},
        {E::LoadOverdue, S::Listening}}},
      {"a stuck load that ends its wait by loading",
       {{E::LoadBegun, S::Loading},
        {E::Committed, S::Loading},
        {E::Unanswered, S::NotResponding},
        {E::Loaded, S::Loaded}}},
      {"the bar's Reload ends a stuck process, and the end loads at once",
       {{E::LoadBegun, S::Loading},
        {E::Committed, S::Loading},
        {E::Listens, S::Listening},
        {E::Unanswered, S::NotResponding},
        {E::ReloadAsked, S::NotResponding, A::EndProcess},
        {E::ProcessEnded, S::Ended, A::Load},
        {E::LoadBegun, S::Loading}}},
      {"what a process being ended says before its end changes nothing",
       {{E::LoadBegun, S::Loading},
        {E::Committed, S::Loading},
        {E::Listens, S::Listening},
        {E::Unanswered, S::NotResponding},
        {E::ReloadAsked, S::NotResponding, A::EndProcess},
        {E::Answered, S::NotResponding},
        {E::ReloadAsked, S::NotResponding},
        {E::ProcessEnded, S::Ended, A::Load}}},
      {"a Reload of a live page loads it",
       {{E::LoadBegun, S::Loading},
        {E::Committed, S::Loading},
        {E::Listens, S::Listening},
        {E::ReloadAsked, S::Listening, A::Load}}},
      {"ends soon after each reload: at once, at doubling waits, then given up",
       {{E::LoadBegun, S::Loading},
        {E::ProcessEnded, S::Ended, A::Load},
        {E::LoadBegun, S::Loading},
        {E::ProcessEnded, S::Ended, A::LoadLater},
        {E::LoadBegun, S::Loading},
        {E::ProcessEnded, S::Ended, A::LoadLater},
        {E::LoadBegun, S::Loading},
        {E::ProcessEnded, S::Ended, A::LoadLater},
        {E::LoadBegun, S::Loading},
        {E::ProcessEnded, S::Ended, A::LoadLater},
        {E::LoadBegun, S::Loading},
        {E::ProcessEnded, S::GivenUp},
        {E::Listens, S::GivenUp},
        {E::ReloadAsked, S::GivenUp, A::Load},
        {E::LoadBegun, S::Loading},
        {E::ProcessEnded, S::Ended, A::Load}}},
      {"an end long after its reload starts the count afresh",
       {{E::LoadBegun, S::Loading},
        {E::ProcessEnded, S::Ended, A::Load},
        {E::LoadBegun, S::Loading},
        {E::ProcessEnded, S::Ended, A::Load, false, 1min}}},
      {"quitting: an ended page is not loaded again",
       {{E::LoadBegun, S::Loading},
        {E::Listens, S::Listening},
        {E::ProcessEnded, S::Ended, A::None, true}}},
      {"a closed window's page stays closed",
       {{E::LoadBegun, S::Loading},
        {E::Closed, S::Closed},
        {E::Listens, S::Closed},
        {E::ProcessEnded, S::Closed},
        {E::LoadBegun, S::Closed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageMachine machine;
    PageState::Clock::time_point now{};
    int n = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++n));
      now += s.after;
      const PageStep step = machine.on(s.event, now, s.quitting);
      EXPECT_EQ(status_name(machine.state().status), std::string(status_name(s.status)));
      EXPECT_EQ(int(step.action), int(s.action));
    }
  }
}

// A given-up page says how its ends in a row came; a stopped page says
// what it is once it answers; a page's time in its status starts anew.
TEST(PageMachine, KeepsHowItsEndsCameAndWhatItResumes) {
  PageMachine machine;
  PageState::Clock::time_point now{};
  machine.on(E::LoadBegun, now);
  for (int i = 0; i < 6; ++i) {
    now += 2s;
    // Every other load never came: its process is ended for it.
    if (i % 2 == 0) EXPECT_EQ(machine.on(E::LoadOverdue, now).action, A::EndProcess);
    machine.on(E::ProcessEnded, now);
    if (i < 5) machine.on(E::LoadBegun, now);
  }
  const PageState& given_up = machine.state();
  EXPECT_EQ(given_up.status, S::GivenUp);
  EXPECT_EQ(given_up.not_loaded_in_a_row, 3);
  EXPECT_EQ(given_up.stopped_in_a_row, 3);
  EXPECT_EQ(given_up.end, PageEnd::Stopped);

  PageMachine stuck;
  now = {};
  stuck.on(E::LoadBegun, now);
  EXPECT_FALSE(stuck.has_document());
  stuck.on(E::Committed, now + 1s);
  EXPECT_TRUE(stuck.has_document());
  EXPECT_EQ(stuck.state().since, now + 1s);
  EXPECT_TRUE(stuck.on(E::Unanswered, now + 6s).changed);
  EXPECT_EQ(stuck.state().resumes, S::Loading);
  EXPECT_TRUE(stuck.state().stuck());
  EXPECT_FALSE(stuck.on(E::Unanswered, now + 7s).changed);
  // Its process answers, but its load has not come: still stuck.
  EXPECT_FALSE(stuck.on(E::Answered, now + 8s).changed);
  EXPECT_TRUE(stuck.on(E::Loaded, now + 9s).changed);
  EXPECT_EQ(stuck.state().status, S::Loaded);
  EXPECT_EQ(stuck.state().since, now + 9s);
  EXPECT_TRUE(stuck.on(E::Unanswered, now + 10s).changed);
  EXPECT_EQ(stuck.state().resumes, S::Loaded);
  EXPECT_TRUE(stuck.on(E::Answered, now + 11s).changed);
  EXPECT_EQ(stuck.state().status, S::Loaded);
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
}  // namespace tavrin::webview
