// Task records: the task with its required, defaulted and any-JSON members in
// both forms, and the task counters with their count maps. Each on both
// roads, with writer goldens for minimal and full forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "daemon-client/records/tasks.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::Case;
using json_roads::expect_roads;
using json_roads::with;
using json_roads::with_more;

const std::string kTaskMinimal =
    R"({"said":"Es","description":"d","status":"pending","owner_aid":"Eo","created_at":"t0",)"
    R"("modified_at":"t1","urgency":1.5,"event_count":3,"last_event_said":"Ee"})";
const std::string kTaskMinimalOut =
    R"({"said":"Es","description":"d","status":"pending","tags":[],"depends":[],"owner_aid":"Eo",)"
    R"("assignee_aids":[],"annotations":[],"udas":null,"created_at":"t0","modified_at":"t1",)"
    R"("urgency":1.5,"event_count":3,"last_event_said":"Ee","description_version":0})";
const std::string kTaskFull =
    R"({"said":"Es","description":"d","status":"waiting","priority":"H","project":"home",)"
    R"("tags":["a","b"],"due":"t2","wait":"t3","scheduled":"t4","recur":{"z":1,"a":[true]},)"
    R"("depends":["Ed"],"parent_task":"Ep","owner_aid":"Eo","assignee_aids":["Ea"],)"
    R"("annotations":[{"y":1,"x":"n"},"plain",2],"source_ref":"msg","udas":{"k":null},)"
    R"("created_at":"t0","modified_at":"t1","completed_at":"t5","active_since":"t6",)"
    R"("urgency":-2.25,"event_count":18446744073709551615,"last_event_said":"Ee",)"
    R"("description_version":7})";
const std::string kTaskFullOut =
    with(with(kTaskFull, R"({"z":1,"a":[true]})", R"({"a":[true],"z":1})"), R"({"y":1,"x":"n"})",
         R"({"x":"n","y":1})");

// The full task's values in array form, `description_version` left off.
const std::string kTaskArray24 =
    R"(["Es","d","pending",null,null,[],null,null,null,null,[],null,"Eo",[],[],null,null,)"
    R"("t0","t1",null,null,5,2,"Ee"])";

TEST(TaskItemRecord, RequiredDefaultedAndAnyJsonMembers) {
  const std::string no_owner_urgency =
      with(with(kTaskMinimal, R"("owner_aid":"Eo",)", ""), R"("urgency":1.5,)", "");
  const std::string no_last = with(kTaskMinimal, R"(,"last_event_said":"Ee")", "");
  const std::string null_priority = with_more(kTaskMinimal, R"(,"priority":null)");
  const std::string empty_priority = with_more(kTaskMinimal, R"(,"priority":"")");
  const std::string null_recur_source =
      with_more(kTaskMinimal, R"(,"recur":null,"source_ref":null)");
  const std::string null_udas = with_more(kTaskMinimal, R"(,"udas":null)");
  const std::string whole_urgency = with(kTaskMinimal, R"("urgency":1.5)", R"("urgency":5)");
  const std::string text_urgency = with(kTaskMinimal, R"("urgency":1.5)", R"("urgency":"5")");
  const std::string null_urgency = with(kTaskMinimal, R"("urgency":1.5)", R"("urgency":null)");
  const std::string negative_count =
      with(kTaskMinimal, R"("event_count":3)", R"("event_count":-1)");
  const std::string fraction_count =
      with(kTaskMinimal, R"("event_count":3)", R"("event_count":2.5)");
  const std::string over_count =
      with(kTaskMinimal, R"("event_count":3)", R"("event_count":18446744073709551616)");
  const std::string said_twice = with(kTaskMinimal, R"("said":"Es")", R"("said":"Es","said":"x")");
  const std::string null_priority_twice =
      with_more(kTaskMinimal, R"(,"priority":null,"priority":"H")");
  const std::string unknown_object = with_more(kTaskMinimal, R"(,"extra":{"a":[1,{"b":2}]})");

  std::vector<Case> cases = {
      {kTaskMinimal, "ok " + kTaskMinimalOut},
      {kTaskFull, "ok " + kTaskFullOut},
      {no_owner_urgency, "missing field `owner_aid`" + at_end(no_owner_urgency)},
      {no_last, "missing field `last_event_said`" + at_end(no_last)},
      {null_priority, "ok " + kTaskMinimalOut},
      {empty_priority, "ok " + with(kTaskMinimalOut, R"("status":"pending",)",
                                    R"("status":"pending","priority":"",)")},
      {null_recur_source, "ok " + kTaskMinimalOut},
      {null_udas, "ok " + kTaskMinimalOut},
      {whole_urgency, "ok " + with(kTaskMinimalOut, R"("urgency":1.5)", R"("urgency":5.0)")},
      {text_urgency,
       R"(invalid type: string "5", expected f64)" + at_end_of(text_urgency, R"("urgency":"5")")},
      {null_urgency,
       "invalid type: null, expected f64" + at_end_of(null_urgency, R"("urgency":null)")},
      {negative_count, "invalid value: integer `-1`, expected u64" +
                           at_end_of(negative_count, R"("event_count":-1)")},
      {fraction_count, "invalid type: floating point `2.5`, expected u64" +
                           at_end_of(fraction_count, R"("event_count":2.5)")},
      {over_count, "invalid type: floating point `1.8446744073709552e19`, expected u64" +
                       at_end_of(over_count, "18446744073709551616")},
      // A parsed value keeps the later of two equal keys.
      {said_twice, "duplicate field `said`" + at_end_of(said_twice, R"("Es","said")"),
       "ok " + with(kTaskMinimalOut, R"("said":"Es")", R"("said":"x")")},
      {null_priority_twice,
       "duplicate field `priority`" + at_end_of(null_priority_twice, R"(null,"priority")"),
       "ok " + with(kTaskMinimalOut, R"("status":"pending",)",
                    R"("status":"pending","priority":"H",)")},
      {unknown_object, "ok " + kTaskMinimalOut},
      {"null", "invalid type: null, expected struct TaskItem at line 1 column 4"},
      {R"("task")", R"(invalid type: string "task", expected struct TaskItem at line 1 column 6)"},
  };
  for (const char* list : {"tags", "depends", "assignee_aids", "annotations"}) {
    std::string input = with_more(kTaskMinimal, ",\"" + std::string(list) + "\":null");
    cases.push_back({input, "invalid type: null, expected a sequence" +
                                at_end_of(input, std::string(list) + "\":null")});
  }
  expect_roads<TaskItem>(cases);
}

TEST(TaskItemRecord, ArrayFormNeedsTwentyFourElements) {
  const std::string array_out =
      R"({"said":"Es","description":"d","status":"pending","tags":[],"depends":[],)"
      R"("owner_aid":"Eo","assignee_aids":[],"annotations":[],"udas":null,"created_at":"t0",)"
      R"("modified_at":"t1","urgency":5.0,"event_count":2,"last_event_said":"Ee",)";
  const std::string with_version = with(kTaskArray24, R"("Ee"])", R"("Ee",9])");
  const std::string with_priority = with(kTaskArray24, R"("pending",null)", R"("pending","L")");
  const std::string twenty_three = with(kTaskArray24, R"(,"Ee"])", "]");
  const std::string twenty_six = with(kTaskArray24, R"("Ee"])", R"("Ee",9,1])");
  const std::string missing_priority = with(kTaskArray24, R"("pending",null,)", R"("pending",)");
  expect_roads<TaskItem>({
      {kTaskArray24, "ok " + array_out + R"("description_version":0})"},
      {with_version, "ok " + array_out + R"("description_version":9})"},
      {with_priority,
       "ok " + with(array_out, R"("status":"pending",)", R"("status":"pending","priority":"L",)") +
           R"("description_version":0})"},
      {twenty_three,
       "invalid length 23, expected struct TaskItem with 25 elements" + at_end(twenty_three)},
      {twenty_six, "trailing characters" + at_end_of(twenty_six, "9,1"),
       "invalid length 26, expected fewer elements in array"},
      {missing_priority,
       "invalid type: sequence, expected a string" + at_end_of(missing_priority, R"(null,[)")},
  });
}

TEST(TaskItemRecord, WritesNonFiniteUrgencyAsNull) {
  auto task = json::read_text<TaskItem>(kTaskMinimal);
  ASSERT_TRUE(task);
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    task->urgency = bad;
    EXPECT_EQ(json::write_text(*task),
              with(kTaskMinimalOut, R"("urgency":1.5)", R"("urgency":null)"));
  }
}

TEST(TaskItemRecord, ListFailsWithItsFirstBadElement) {
  const std::string no_said = with(kTaskMinimal, R"("said":"Es",)", "");
  const std::string three = "[" + kTaskMinimal + "," + no_said + "," + kTaskMinimal + "]";
  expect_roads<std::vector<TaskItem>>({
      {"[" + kTaskMinimal + "," + kTaskFull + "]",
       "ok [" + kTaskMinimalOut + "," + kTaskFullOut + "]"},
      {"[]", "ok []"},
      {three, "missing field `said`" + at_end_of(three, no_said)},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
  });
}

const std::string kStats =
    R"({"total":9,"pending":1,"active":2,"waiting":3,"completed":4,"deleted":5,"recurring":6,)"
    R"("overdue":7,"blocked":8,"projects":{},"tags":{}})";

TEST(TaskStatsRecord, CountersAndCountMaps) {
  const std::string maps = with(kStats, R"("projects":{},"tags":{})",
                                R"("projects":{"work":2,"":1,"work":5},"tags":{"b":1,"a":2})");
  const std::string no_tags = with(kStats, R"(,"tags":{})", "");
  const std::string no_pending_tags = with(no_tags, R"("pending":1,)", "");
  const std::string null_projects = with(kStats, R"("projects":{})", R"("projects":null)");
  const std::string array_projects = with(kStats, R"("projects":{})", R"("projects":["a"])");
  const std::string negative_overdue = with(kStats, R"("overdue":7)", R"("overdue":-1)");
  const std::string fraction_overdue = with(kStats, R"("overdue":7)", R"("overdue":1.5)");
  const std::string max_total = with(kStats, R"("total":9)", R"("total":18446744073709551615)");
  const std::string negative_count = with(kStats, R"("tags":{})", R"("tags":{"a":-2})");
  const std::string total_twice = with(kStats, R"("total":9)", R"("total":9,"total":9)");
  const std::string unknown = with_more(kStats, R"(,"other":[{"x":null}])");
  const std::string eleven = R"([9,1,2,3,4,5,6,7,8,{"p":1},{}])";
  const std::string ten = R"([9,1,2,3,4,5,6,7,8,{}])";
  expect_roads<TaskStats>({
      {kStats, "ok " + kStats},
      {maps, "ok " + with(kStats, R"("projects":{},"tags":{})",
                          R"("projects":{"":1,"work":5},"tags":{"a":2,"b":1})")},
      {no_tags, "missing field `tags`" + at_end(no_tags)},
      {no_pending_tags, "missing field `pending`" + at_end(no_pending_tags)},
      {null_projects,
       "invalid type: null, expected a map" + at_end_of(null_projects, R"("projects":null)")},
      {array_projects,
       "invalid type: sequence, expected a map" + at_end_of(array_projects, R"("projects":[)")},
      {negative_overdue, "invalid value: integer `-1`, expected u64" +
                             at_end_of(negative_overdue, R"("overdue":-1)")},
      {fraction_overdue, "invalid type: floating point `1.5`, expected u64" +
                             at_end_of(fraction_overdue, R"("overdue":1.5)")},
      {max_total, "ok " + max_total},
      {negative_count,
       "invalid value: integer `-2`, expected usize" + at_end_of(negative_count, R"("a":-2)")},
      {total_twice, "duplicate field `total`" + at_end_of(total_twice, R"(9,"total")"),
       "ok " + kStats},
      {unknown, "ok " + kStats},
      {eleven, "ok " + with(kStats, R"("projects":{})", R"("projects":{"p":1})")},
      {ten, "invalid length 10, expected struct TaskStats with 11 elements" + at_end(ten)},
      {"null", "invalid type: null, expected struct TaskStats at line 1 column 4"},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace

namespace {
namespace TAVRIN_UNITY_ID {

const std::string kStatusWords =
    "expected one of `pending`, `accepted`, `declined`, `expired`, `updated`";
const std::string kActionWords = "expected one of `share`, `update`, `accept`, `decline`, `cancel`";

TEST(WidgetWords, ReadBothFormsAndWriteTheBareWord) {
  expect_roads<WidgetStatus>({
      {R"("updated")", R"(ok "updated")"},
      {R"({"expired":null})", R"(ok "expired")"},
      {R"("Pending")", "unknown variant `Pending`, " + kStatusWords + " at line 1 column 9"},
      {R"("update")", "unknown variant `update`, " + kStatusWords + " at line 1 column 8"},
      {R"({"expired":1})", "invalid type: integer `1`, expected unit at line 1 column 12"},
      {"{}", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key"},
      {"7", "expected value at line 1 column 1",
       "invalid type: integer `7`, expected string or map"},
  });
  expect_roads<WidgetAction>({
      {R"("cancel")", R"(ok "cancel")"},
      {R"({"decline":null})", R"(ok "decline")"},
      {R"("updated")", "unknown variant `updated`, " + kActionWords + " at line 1 column 9"},
  });
}

const std::string kWidget =
    R"({"widget_id":"w1","widget_type":"anything at all","version":0,"title":"T","summary":"S",)"
    R"("status":"pending","action":"share","sender_aid":"Es","data":null,)"
    R"("transport_meta":{"origin":"mail"},"created_at":"t0","updated_at":"t1"})";
const std::string kWidgetOut =
    with(kWidget, R"("data":null)", R"("recipient_aids":[],"data":null)");
const std::string kWidgetArray13 =
    R"(["w1","task",18446744073709551615,"T","S",{"expired":null},"cancel","Es",["Ea","Eb"],)"
    R"({"z":[1],"a":{}},[null,null,"mail",null,null,null],"t0","t1"])";
const std::string kWidgetArrayOut =
    R"({"widget_id":"w1","widget_type":"task","version":18446744073709551615,"title":"T",)"
    R"("summary":"S","status":"expired","action":"cancel","sender_aid":"Es",)"
    R"("recipient_aids":["Ea","Eb"],"data":{"a":{},"z":[1]},"transport_meta":{"origin":"mail"},)"
    R"("created_at":"t0","updated_at":"t1"})";

TEST(WidgetPayloadRecord, RequiredMembersDefaultedRecipientsAndAnyData) {
  const std::string no_id_updated =
      with(with(kWidget, R"("widget_id":"w1",)", ""), R"(,"updated_at":"t1")", "");
  const std::string no_data_meta =
      with(kWidget, R"("data":null,"transport_meta":{"origin":"mail"},)", "");
  const std::string null_meta =
      with(kWidget, R"("transport_meta":{"origin":"mail"})", R"("transport_meta":null)");
  const std::string null_recipients = with_more(kWidget, R"(,"recipient_aids":null)");
  const std::string null_recipient = with_more(kWidget, R"(,"recipient_aids":["Ea",null])");
  const std::string negative_version = with(kWidget, R"("version":0)", R"("version":-1)");
  const std::string fraction_version = with(kWidget, R"("version":0)", R"("version":1.5)");
  const std::string null_version = with(kWidget, R"("version":0)", R"("version":null)");
  const std::string null_title = with(kWidget, R"("title":"T")", R"("title":null)");
  const std::string status_twice = with_more(kWidget, R"(,"status":"pending")");
  const std::string unknown = with_more(kWidget, R"(,"extra":[{"a":null}])");
  const std::string meta_without_origin =
      with(kWidget, R"({"origin":"mail"})", R"({"channel_said":"C"})");
  const std::string twelve = with(kWidgetArray13, R"(,"t1"])", "]");
  const std::string fourteen = with(kWidgetArray13, R"("t1"])", R"("t1",1])");
  const std::string eight = R"(["w1","task",1,"T","S","pending","share","Es"])";
  expect_roads<WidgetPayload>({
      {kWidget, "ok " + kWidgetOut},
      {kWidgetArray13, "ok " + kWidgetArrayOut},
      {no_id_updated, "missing field `widget_id`" + at_end(no_id_updated)},
      {no_data_meta, "missing field `data`" + at_end(no_data_meta)},
      {null_meta, "invalid type: null, expected struct TransportMeta" +
                      at_end_of(null_meta, R"("transport_meta":null)")},
      {meta_without_origin, "missing field `origin`" + at_end_of(meta_without_origin, R"("C"})")},
      {null_recipients, "invalid type: null, expected a sequence" +
                            at_end_of(null_recipients, R"("recipient_aids":null)")},
      {null_recipient,
       "invalid type: null, expected a string" + at_end_of(null_recipient, R"("Ea",null)")},
      {negative_version, "invalid value: integer `-1`, expected u64" +
                             at_end_of(negative_version, R"("version":-1)")},
      {fraction_version, "invalid type: floating point `1.5`, expected u64" +
                             at_end_of(fraction_version, R"("version":1.5)")},
      {null_version,
       "invalid type: null, expected u64" + at_end_of(null_version, R"("version":null)")},
      {null_title,
       "invalid type: null, expected a string" + at_end_of(null_title, R"("title":null)")},
      // A parsed value keeps the later of two equal keys.
      {status_twice, "duplicate field `status`" + at_end_of(status_twice, R"("t1","status")"),
       "ok " + kWidgetOut},
      {unknown, "ok " + kWidgetOut},
      {twelve,
       "invalid length 12, expected struct WidgetPayload with 13 elements" + at_end(twelve)},
      {fourteen, "trailing characters" + at_end_of(fourteen, R"("t1",1)"),
       "invalid length 14, expected fewer elements in array"},
      {eight, "invalid length 9, expected struct WidgetPayload with 13 elements" + at_end(eight)},
      {"null", "invalid type: null, expected struct WidgetPayload at line 1 column 4"},
  });
}

TEST(WidgetPayloadRecord, ValueFormListsKeysInByteOrder) {
  auto widget = json::read_text<WidgetPayload>(kWidgetArray13);
  ASSERT_TRUE(widget);
  EXPECT_EQ(json::to_text(json::to_value(*widget)),
            R"({"action":"cancel","created_at":"t0","data":{"a":{},"z":[1]},)"
            R"("recipient_aids":["Ea","Eb"],"sender_aid":"Es","status":"expired","summary":"S",)"
            R"("title":"T","transport_meta":{"origin":"mail"},"updated_at":"t1",)"
            R"("version":18446744073709551615,"widget_id":"w1","widget_type":"task"})");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
