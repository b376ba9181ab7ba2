// Calendar records on both roads: calendars with their defaults and the
// array form that may stop after eight members, events read from one flat
// object in two stages, shares and subscriptions with their defaults,
// changes whose required members stand between defaulted ones, the sync and
// free/busy records, and the validity choice of an issued credential.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon-client/records/calendar.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::Case;
using json_roads::expect_roads;
using json_roads::via_text;
using json_roads::via_value;
using json_roads::with;

TEST(ValiditySpecRecord, ReadsTheTagThenTheChosenShape) {
  const std::string weeks = R"({"kind":"weeks","months":2})";
  const std::string capital = R"({"kind":"Months","months":2})";
  const std::string tag_number = R"({"kind":3})";
  const std::string negative = R"({"kind":"months","months":-1})";
  const std::string too_big = R"({"kind":"months","months":4294967296})";
  const std::string fraction = R"({"kind":"months","months":12.0})";
  const std::string text = R"({"kind":"months","months":"12"})";
  const std::string no_months = R"({"kind":"months"})";
  const std::string no_at = R"({"months":1,"kind":"until"})";
  const std::string lone_months = R"(["months"])";
  const std::string none_more = R"(["none",1])";
  const std::string months_more = R"(["months",1,2])";
  const std::string variants = "expected one of `none`, `months`, `until`";
  expect_roads<ValiditySpec>({
      {R"({"kind":"none","months":3})", R"(ok {"kind":"none"})"},
      {R"({"months":12,"kind":"months"})", R"(ok {"kind":"months","months":12})"},
      {R"({"kind":"months","months":4294967295})", R"(ok {"kind":"months","months":4294967295})"},
      {R"({"kind":"months","months":0})", R"(ok {"kind":"months","months":0})"},
      {R"({"at":"2027-01-01","months":1,"kind":"until"})",
       R"(ok {"kind":"until","at":"2027-01-01"})"},
      {R"({"kind":"until","at":""})", R"(ok {"kind":"until","at":""})"},
      {R"(["months",6])", R"(ok {"kind":"months","months":6})"},
      {R"(["until","x"])", R"(ok {"kind":"until","at":"x"})"},
      {R"(["none"])", R"(ok {"kind":"none"})"},
      {weeks, "unknown variant `weeks`, " + variants + at_end_of(weeks, R"("weeks")")},
      {capital, "unknown variant `Months`, " + variants + at_end_of(capital, R"("Months")")},
      {tag_number,
       "invalid type: integer `3`, expected variant identifier" + at_end_of(tag_number, "3")},
      {negative, "invalid value: integer `-1`, expected u32" + at_end(negative)},
      {too_big, "invalid value: integer `4294967296`, expected u32" + at_end(too_big)},
      {fraction, "invalid type: floating point `12.0`, expected u32" + at_end(fraction)},
      {text, "invalid type: string \"12\", expected u32" + at_end(text)},
      {no_months, "missing field `months`" + at_end(no_months)},
      {no_at, "missing field `at`" + at_end(no_at)},
      {R"({"months":1})", "missing field `kind` at line 1 column 12"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {lone_months,
       "invalid length 0, expected struct variant ValiditySpec::Months with 1 element" +
           at_end(lone_months)},
      {none_more, "invalid length 1, expected 0 elements in sequence" + at_end(none_more)},
      {months_more, "invalid length 2, expected 1 element in sequence" + at_end(months_more)},
      {"null",
       "invalid type: null, expected internally tagged enum ValiditySpec at line 1 column 4"},
      {R"("none")",
       "invalid type: string \"none\", expected internally tagged enum ValiditySpec at line 1 "
       "column 6"},
  });
}

TEST(ValiditySpecRecord, GoesIntoARequestBodyInBothForms) {
  const ValiditySpec until{ValiditySpec::Until{"2027-01-01"}};
  const ValiditySpec months{ValiditySpec::Months{6}};
  EXPECT_EQ(json::write_text(until), R"({"kind":"until","at":"2027-01-01"})");
  EXPECT_EQ(json::to_text(json::to_value(until)), R"({"at":"2027-01-01","kind":"until"})");
  EXPECT_EQ(json::write_text(months), R"({"kind":"months","months":6})");
  EXPECT_EQ(json::to_text(json::to_value(months)), R"({"kind":"months","months":6})");
  EXPECT_EQ(json::to_text(json::to_value(ValiditySpec{})), R"({"kind":"none"})");
}

const std::string kCalendarPrefix =
    R"({"said":"c1","name":"n","owner_aid":"A","color":"#f","is_default":false,"timezone":"z",)"
    R"("created_at":"t0","modified_at":"t1")";
const std::string kCalendarOut = "ok " + kCalendarPrefix + R"(,"affects_availability":true})";

TEST(CalendarRecord, DefaultsAvailabilityAndKeepsNoneApartFromEmpty) {
  const std::string bare = kCalendarPrefix + "}";
  const std::string null_availability = kCalendarPrefix + R"(,"affects_availability":null})";
  const std::string eight = R"(["c1","n","A","#f",false,"z","t0","t1"])";
  const std::string seven = R"(["c1","n","A","#f",false,"z","t0"])";
  const std::string twelve =
      R"(["c1","n","A","#f",false,"z","t0","t1",false,null,"t2",[[5,"email"],{"method":"popup","offset_minutes":0,"kind":"after"}]])";
  const std::string thirteen = R"(["c1","n","A","#f",false,"z","t0","t1",true,null,null,null,1])";
  const std::string source_twice = kCalendarPrefix + R"(,"source":null,"source":"ics"})";
  const std::string no_name_color =
      R"({"said":"c1","owner_aid":"A","is_default":false,"timezone":"z","created_at":"t0","modified_at":"t1"})";
  const std::string short_reminder = kCalendarPrefix + R"(,"default_reminders":[[5]]})";
  const std::string negative = kCalendarPrefix + R"(,"default_reminders":[[-1,"email"]]})";
  const std::string reminders_object = kCalendarPrefix + R"(,"default_reminders":{}})";
  expect_roads<Calendar>({
      {bare, kCalendarOut},
      {R"({"Said":"x",)" + bare.substr(1), kCalendarOut},
      {null_availability,
       "invalid type: null, expected a boolean" + at_end_of(null_availability, "null")},
      {kCalendarPrefix + R"(,"source":null,"archived_at":null,"default_reminders":null})",
       kCalendarOut},
      {kCalendarPrefix + R"(,"default_reminders":[]})",
       "ok " + kCalendarPrefix + R"(,"affects_availability":true,"default_reminders":[]})"},
      {eight, kCalendarOut},
      {seven, "invalid length 7, expected struct Calendar with 12 elements" + at_end(seven)},
      {twelve, "ok " + kCalendarPrefix +
                   R"(,"affects_availability":false,"archived_at":"t2","default_reminders":[)"
                   R"({"offset_minutes":5,"method":"email","kind":"before"},)"
                   R"({"offset_minutes":0,"method":"popup","kind":"after"}]})"},
      {thirteen, "trailing characters" + at_end_of(thirteen, ",1"),
       "invalid length 13, expected fewer elements in array"},
      {source_twice, "duplicate field `source`" + at_end_of(source_twice, R"(null,"source")"),
       "ok " + kCalendarPrefix + R"(,"affects_availability":true,"source":"ics"})"},
      {no_name_color, "missing field `name`" + at_end(no_name_color)},
      {short_reminder, "invalid length 1, expected struct ReminderConfig with 3 elements" +
                           at_end_of(short_reminder, "[[5]")},
      {negative, "invalid value: integer `-1`, expected u32" + at_end_of(negative, "-1")},
      {reminders_object, "invalid type: map, expected a sequence" +
                             at_end_of(reminders_object, R"("default_reminders":{)")},
      {"null", "invalid type: null, expected struct Calendar at line 1 column 4"},
  });
}

const std::string kEventRequired =
    R"("said":"e1","calendar_said":"c1","encrypted_payload":"p","start_utc":"s","end_utc":"e",)"
    R"("is_all_day":false,"visibility":"v","source":"local","created_at":"t0","modified_at":"t1")";
const std::string kEventOut =
    R"(ok {"said":"e1","calendar_said":"c1","encrypted_payload":"p","start_utc":"s",)"
    R"("end_utc":"e","is_all_day":false,"attendees":[],"reminders":[],"visibility":"v",)"
    R"("source":"local","encrypted_keys":[],"created_at":"t0","modified_at":"t1"})";

std::string event_with(std::string_view more) {
  return "{" + kEventRequired + std::string(more) + "}";
}

TEST(CalendarEventViewRecord, ReadsOneFlatObjectDetailsFirst) {
  const std::string array = R"(["e1","c1","p","s","e",false])";
  const std::string null_attendees = event_with(R"(,"attendees":null)");
  const std::string number_title = R"({"said":1,"title":2})";
  const std::string no_said_source = R"({"calendar_said":"c1","title":"t"})";
  const std::string title_twice = event_with(R"(,"title":null,"title":"T")");
  const std::string said_twice = event_with(R"(,"said":"e2")");
  const std::string long_attendee = event_with(R"(,"attendees":[["a","r","s","x"]])");
  const std::string short_attendee = event_with(R"(,"attendees":[["a","r"]])");
  const std::string long_reminder = event_with(R"(,"reminders":[[1,"m","k","x"]])");
  const std::string short_key = event_with(R"(,"encrypted_keys":[["R"]])");
  const std::string null_key = event_with(R"(,"encrypted_keys":[null])");
  expect_roads<CalendarEventView>({
      {event_with(""), kEventOut},
      {event_with(R"(,"custom_reminders":false,"x":{"y":[1]},"Title":"t")"), kEventOut},
      {event_with(
           R"(,"url":"u","custom_reminders":true,"attendees":[{"rsvp_status":"yes","aid":"A","role":"r","name":"x"},["B","r","no"]],"reminders":[[5,"m"]],"encrypted_keys":[["R","D"]],"recurrence_rule":null,"tzid":"Europe/Berlin")"),
       R"(ok {"said":"e1","calendar_said":"c1","encrypted_payload":"p","start_utc":"s",)"
       R"("end_utc":"e","is_all_day":false,"attendees":[{"aid":"A","role":"r","rsvp_status":"yes"},)"
       R"({"aid":"B","role":"r","rsvp_status":"no"}],"reminders":[{"offset_minutes":5,)"
       R"("method":"m","kind":"before"}],"custom_reminders":true,"visibility":"v",)"
       R"("source":"local","encrypted_keys":[{"recipient_aid":"R","encrypted_dek":"D"}],)"
       R"("created_at":"t0","modified_at":"t1","tzid":"Europe/Berlin","url":"u"})"},
      {array, "invalid type: sequence, expected struct CalendarEventView at line 1 column 1"},
      {null_attendees, "invalid type: null, expected a sequence" + at_end(null_attendees)},
      {number_title, "invalid type: integer `2`, expected a string" + at_end_of(number_title, "2")},
      {no_said_source, "missing field `said`" + at_end(no_said_source)},
      {R"({"said":"e1","calendar_said":"c1","encrypted_payload":"p","start_utc":"s","end_utc":"e","is_all_day":true,"source":"s"})",
       "missing field `visibility` at line 1 column 119"},
      {title_twice, "duplicate field `title`" + at_end_of(title_twice, R"(null,"title")"),
       "ok " + kEventOut.substr(3, kEventOut.size() - 4) + R"(,"title":"T"})"},
      {said_twice, "duplicate field `said`" + at_end(said_twice),
       kEventOut.substr(0, 13) + "2" + kEventOut.substr(14)},
      {long_attendee, "invalid length 4, expected 3 elements in sequence" + at_end(long_attendee)},
      {short_attendee, "invalid length 2, expected struct CalendarAttendee with 3 elements" +
                           at_end(short_attendee)},
      {long_reminder, "invalid length 4, expected 3 elements in sequence" + at_end(long_reminder)},
      {short_key,
       "invalid length 1, expected struct EncryptedKey with 2 elements" + at_end(short_key)},
      {null_key, "invalid type: null, expected struct EncryptedKey" + at_end(null_key)},
  });
}

TEST(CalendarShareRecords, FillTheDefaultsOfSharesAndSubscriptions) {
  const std::string share_out =
      R"(ok {"said":"s1","calendar_said":"c1","target_aid":"T","target_kind":"contact",)"
      R"("channel_said":"","detail":"details","permission":"viewer","status":"pending",)"
      R"("granted_at":"g","modified_at":"","head_protocol":false,"subscribers":[]})";
  const std::string twelve =
      R"(["s1","c1","T","team","ch","all","editor",["E"],"active",null,null,"g"])";
  const std::string eleven = R"(["s1","c1","T","team","ch","all","editor",[],"active",null,null])";
  const std::string null_permission =
      R"({"said":"s1","calendar_said":"c1","target_aid":"T","granted_at":"g","permission":null})";
  const std::string empty_subscriber =
      R"({"said":"s1","calendar_said":"c1","target_aid":"T","granted_at":"g","subscribers":[[]]})";
  expect_roads<CalendarShare>({
      {R"({"granted_at":"g","target_aid":"T","calendar_said":"c1","said":"s1","editors":[],"last_head":null})",
       share_out},
      {R"({"said":"s1","calendar_said":"c1","target_aid":"T","granted_at":"g","last_head":"","subscribers":[{"aid":"A","applied_head":null,"last_in_sync_at":"t"},["B"]]})",
       R"(ok {"said":"s1","calendar_said":"c1","target_aid":"T","target_kind":"contact",)"
       R"("channel_said":"","detail":"details","permission":"viewer","status":"pending",)"
       R"("granted_at":"g","modified_at":"","head_protocol":false,"last_head":"",)"
       R"("subscribers":[{"aid":"A","last_in_sync_at":"t"},{"aid":"B"}]})"},
      {twelve, R"(ok {"said":"s1","calendar_said":"c1","target_aid":"T","target_kind":"team",)"
               R"("channel_said":"ch","detail":"all","permission":"editor","editors":["E"],)"
               R"("status":"active","granted_at":"g","modified_at":"","head_protocol":false,)"
               R"("subscribers":[]})"},
      {eleven,
       "invalid length 11, expected struct CalendarShare with 17 elements" + at_end(eleven)},
      {R"(["s1","c1"])",
       "invalid length 2, expected struct CalendarShare with 17 elements at line 1 column 11"},
      {null_permission,
       "invalid type: null, expected a string" + at_end_of(null_permission, "null")},
      {R"({"said":"s1","calendar_said":"c1","target_aid":"T"})",
       "missing field `granted_at` at line 1 column 51"},
      {empty_subscriber,
       "invalid length 0, expected struct CalendarShareSubscriber with 4 elements" +
           at_end_of(empty_subscriber, "[[]")},
  });

  const std::string ten = R"(["sh","c1","O","ch","n","c","z","d","pending","r"])";
  const std::string nine = R"(["sh","c1","O","ch","n","c","z","d","pending"])";
  const std::string subscription_out =
      R"(ok {"share_id":"sh","calendar_said":"c1","owner_aid":"O","channel_said":"ch","name":"n",)"
      R"("color":"c","timezone":"z","detail":"d","status":"pending","received_at":"r",)"
      R"("permission":"viewer"})";
  const std::string null_editors = ten.substr(0, ten.size() - 1) + R"(,null,null,"viewer",null])";
  expect_roads<CalendarSubscription>({
      {ten, subscription_out},
      {ten.substr(0, ten.size() - 1) + R"(,null,"h","owner",["E"],null,null,null])",
       R"(ok {"share_id":"sh","calendar_said":"c1","owner_aid":"O","channel_said":"ch","name":"n",)"
       R"("color":"c","timezone":"z","detail":"d","status":"pending","received_at":"r",)"
       R"("applied_head":"h","permission":"owner","editors":["E"]})"},
      {nine,
       "invalid length 9, expected struct CalendarSubscription with 17 elements" + at_end(nine)},
      {null_editors, "invalid type: null, expected a sequence at line 1 column " +
                         std::to_string(null_editors.size() - 1)},
  });
}

const std::string kChangeRequired =
    R"("change_id":"k1","share_id":"sh","calendar_said":"c1","op":"update",)"
    R"("proposer_aid":"P","status":"open","created_at":"t")";
const std::string kChangeOut =
    R"(ok {"change_id":"k1","share_id":"sh","calendar_said":"c1","op":"update","fields":{},)"
    R"("proposer_aid":"P","status":"open","created_at":"t","role":""})";

TEST(CalendarChangeRecord, RequiredPositionsStandBetweenDefaultedOnes) {
  const std::string five = R"(["k1","sh","c1","update",null])";
  const std::string ten = R"(["k1","sh","c1","update",null,null,{},"P",null,"open"])";
  const std::string twelve = R"(["k1","sh","c1","update",null,null,[],"P",null,"open",null,"t"])";
  const std::string null_fields = "{" + kChangeRequired + R"(,"fields":null})";
  const std::string null_undelivered = "{" + kChangeRequired + R"(,"undelivered":null})";
  const std::string bad_current = "{" + kChangeRequired + R"(,"current":"x"})";
  const std::string fields_twice = "{" + kChangeRequired + R"(,"fields":{},"fields":[]})";
  expect_roads<CalendarChange>({
      {"{" + kChangeRequired + "}", kChangeOut},
      {"{" + kChangeRequired + R"(,"current":null,"undelivered":[],"fields":{},"OP":"x"})",
       kChangeOut},
      {"{" + kChangeRequired +
           R"(,"undelivered":["u"],"role":"owner","fields":["P",null,null,false],"current":{"event_said":"e","start_utc":"s","end_utc":"e","is_all_day":true,"modified_at":"m","deleted":true}})",
       R"(ok {"change_id":"k1","share_id":"sh","calendar_said":"c1","op":"update",)"
       R"("fields":{"encrypted_payload":"P","is_all_day":false},"proposer_aid":"P",)"
       R"("status":"open","created_at":"t","current":{"event_said":"e","start_utc":"s",)"
       R"("end_utc":"e","is_all_day":true,"deleted":true,"modified_at":"m"},"role":"owner",)"
       R"("undelivered":["u"]})"},
      {five, "invalid length 7, expected struct CalendarChange with 16 elements" + at_end(five)},
      {ten, "invalid length 11, expected struct CalendarChange with 16 elements" + at_end(ten)},
      {twelve, kChangeOut},
      {null_fields,
       "invalid type: null, expected struct CalendarChangeFields" + at_end_of(null_fields, "null")},
      {null_undelivered,
       "invalid type: null, expected a sequence" + at_end_of(null_undelivered, "null")},
      {bad_current, "invalid type: string \"x\", expected struct SharedCalendarEntry" +
                        at_end_of(bad_current, R"("x")")},
      {fields_twice, "duplicate field `fields`" + at_end_of(fields_twice, R"({},"fields")"),
       kChangeOut},
      {R"({"share_id":"sh","status":"s"})", "missing field `change_id` at line 1 column 30"},
  });
}

TEST(SharedCalendarEntryRecord, NeedsItsModificationTimeAfterTheDefaults) {
  const std::string five = R"(["e","s","x",false,null])";
  const std::string two = R"(["e","s"])";
  expect_roads<SharedCalendarEntry>({
      {R"(["e","s","x",false,null,null,false,null,"m"])",
       R"(ok {"event_said":"e","start_utc":"s","end_utc":"x","is_all_day":false,"deleted":false,"modified_at":"m"})"},
      {five,
       "invalid length 8, expected struct SharedCalendarEntry with 10 elements" + at_end(five)},
      {two, "invalid length 2, expected struct SharedCalendarEntry with 10 elements" + at_end(two)},
  });
  expect_roads<CalendarChangeFields>({
      {"[]", "ok {}"},
      {R"({"tzid":null,"TZID":"x","start_utc":"s"})", R"(ok {"start_utc":"s"})"},
      {R"(["p",null,null,null,null,null,null,null])", "trailing characters at line 1 column 36",
       "invalid length 8, expected fewer elements in array"},
  });
}

TEST(CalendarSyncRecords, HoldEveryArrayPositionAndWriteNoNull) {
  const std::string eleven =
      R"(["y1","c1","caldav","u","ENC",null,18446744073709551615,true,"both",null,null])";
  const std::string ten = R"(["y1","c1","caldav","u","ENC",null,0,true,"both",null])";
  const std::string negative =
      R"({"said":"y","calendar_said":"c","provider":"p","sync_url":"u","credentials_encrypted":"E","sync_interval_secs":-1})";
  expect_roads<CalendarSyncConfig>({
      {eleven, R"(ok {"said":"y1","calendar_said":"c1","provider":"caldav","sync_url":"u",)"
               R"("credentials_encrypted":"ENC","sync_interval_secs":18446744073709551615,)"
               R"("sync_enabled":true,"import_direction":"both"})"},
      {ten, "invalid length 10, expected struct CalendarSyncConfig with 11 elements" + at_end(ten)},
      {negative, "invalid value: integer `-1`, expected u64" + at_end_of(negative, "-1")},
      {R"({"said":"y","calendar_said":"c","provider":"p","sync_url":"u","credentials_encrypted":"E","sync_interval_secs":1})",
       "missing field `sync_enabled` at line 1 column 113"},
  });
  const std::string four = R"(["p",null,null,true])";
  expect_roads<SyncStatus>({
      {R"(["p",null,null,true,60])",
       R"(ok {"provider":"p","sync_enabled":true,"sync_interval_secs":60})"},
      {four, "invalid length 4, expected struct SyncStatus with 5 elements" + at_end(four)},
  });
  const std::string two_strings = R"([["1","2"]])";
  expect_roads<std::vector<FreeBusySlot>>({
      {R"([{"status":"busy","x":[1],"end_utc":"2","start_utc":"1"},["3","4","free"]])",
       R"(ok [{"start_utc":"1","end_utc":"2","status":"busy"},{"start_utc":"3","end_utc":"4","status":"free"}])"},
      {two_strings, "invalid length 2, expected struct FreeBusySlot with 3 elements" +
                        at_end_of(two_strings, R"("2"])")},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"[]", "ok []"},
  });
  expect_roads<std::vector<SyncProviderInfo>>({
      {R"([{"id":"i","name":"n"}])", "missing field `auth_type` at line 1 column 22"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
