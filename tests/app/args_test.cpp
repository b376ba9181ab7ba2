// Command argument reading: finding a key in the invocation, absent and null
// for required and optional kinds, conversion, and the rejection texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "daemon-client/records/contacts.hpp"
#include "daemon-client/records/settings.hpp"
#include "daemon-client/records/signatures.hpp"
#include "media/page_helpers.hpp"

namespace {

using namespace tavrin;

InvokePayload payload_of(std::string_view json_text) {
  auto v = json::parse(json_text);
  EXPECT_TRUE(v) << json_text;
  return v ? InvokePayload(std::move(*v)) : InvokePayload(json::Value());
}

// "ok " + the value as JSON text, or the rejection text.
template <class T>
std::string required(std::string_view payload, std::string_view key,
                     std::string_view command = "cmd") {
  InvokePayload p = payload_of(payload);
  auto r = CommandArgs(command, p).required<T>(key);
  return r ? "ok " + json::write_text(*r) : r.error().text;
}

// "none", "ok " + the value as JSON text, or the rejection text.
template <class T>
std::string optional(std::string_view payload, std::string_view key,
                     std::string_view command = "cmd") {
  InvokePayload p = payload_of(payload);
  auto r = CommandArgs(command, p).optional<T>(key);
  if (!r) return r.error().text;
  return *r ? "ok " + json::write_text(**r) : "none";
}

std::string rejected(std::string_view key, std::string_view reason,
                     std::string_view command = "cmd") {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

struct Row {
  std::string got;
  std::string want;
};

void check(const std::vector<Row>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(rows[i].got, rows[i].want);
  }
}

TEST(CommandArgs, FindingRequiredAndOptionalArguments) {
  const std::string missing_count =
      rejected("count", "command set_tray_unread missing required key count", "set_tray_unread");
  check({
      {required<json::Usize>("{}", "count", "set_tray_unread"), missing_count},
      {required<json::Usize>("[3]", "count", "set_tray_unread"), missing_count},
      {required<json::Usize>(R"("count")", "count", "set_tray_unread"), missing_count},
      {required<json::Usize>("null", "count", "set_tray_unread"), missing_count},
      {required<std::string>(R"({"Id":"x"})", "id"),
       rejected("id", "command cmd missing required key id")},
      {required<std::string>(R"({"":"x"})", ""),
       rejected("", "command cmd has an argument with no name with a non-optional value")},
      {required<std::string>(R"({"id":null})", "id"),
       rejected("id", "invalid type: null, expected a string")},
      {required<json::Value>(R"({"req":null})", "req"), "ok null"},
      {required<json::Value>(R"({"req":{"b":[1,{"c":2}],"a":true}})", "req"),
       R"(ok {"a":true,"b":[1,{"c":2}]})"},
      {optional<json::Value>(R"({"oobi":null})", "oobi"), "none"},
      {optional<bool>("{}", "refresh"), "none"},
      {optional<bool>(R"({"refresh":null})", "refresh"), "none"},
      {optional<bool>(R"({"refresh":false})", "refresh"), "ok false"},
      {optional<bool>(R"({"Refresh":true})", "refresh"), "none"},
      {optional<bool>(R"([true])", "refresh"), "none"},
      {optional<bool>(R"({"refresh":"true"})", "refresh"),
       rejected("refresh", "invalid type: string \"true\", expected a boolean")},
      {optional<std::string>(R"({"":"x"})", ""), "ok \"x\""},
  });
}

TEST(CommandArgs, RawBytesPayloadAnswersEveryRead) {
  InvokePayload raw = RawPayload{1, 2, 3};
  CommandArgs args("get_contact", raw);
  const std::string reason =
      "command get_contact expected a value for key id but the IPC call used a bytes payload";
  EXPECT_EQ(args.required<std::string>("id").error().text, rejected("id", reason, "get_contact"));
  EXPECT_EQ(args.optional<std::string>("id").error().text, rejected("id", reason, "get_contact"));
}

TEST(CommandArgs, IntegerAndFloatKinds) {
  check({
      {required<json::Usize>(R"({"count":3})", "count"), "ok 3"},
      {required<json::Usize>(R"({"count":18446744073709551615})", "count"),
       "ok 18446744073709551615"},
      {required<json::Usize>(R"({"count":3.0})", "count"),
       rejected("count", "invalid type: floating point `3.0`, expected usize")},
      {required<json::Usize>(R"({"count":1e1})", "count"),
       rejected("count", "invalid type: floating point `10.0`, expected usize")},
      {required<json::Usize>(R"({"count":-1})", "count"),
       rejected("count", "invalid value: integer `-1`, expected usize")},
      {required<json::Usize>(R"({"count":"3"})", "count"),
       rejected("count", "invalid type: string \"3\", expected usize")},
      {required<std::uint64_t>(R"({"beforeSn":18446744073709551616})", "beforeSn"),
       rejected("beforeSn", "invalid type: floating point `1.8446744073709552e19`, expected u64")},
      {optional<std::uint32_t>(R"({"days":4294967295})", "days"), "ok 4294967295"},
      {optional<std::uint32_t>(R"({"days":4294967296})", "days"),
       rejected("days", "invalid value: integer `4294967296`, expected u32")},
      {optional<std::int32_t>(R"({"quota":-2147483648})", "quota"), "ok -2147483648"},
      {optional<std::int32_t>(R"({"quota":-2147483649})", "quota"),
       rejected("quota", "invalid value: integer `-2147483649`, expected i32")},
      {optional<std::int32_t>(R"({"quota":2147483648})", "quota"),
       rejected("quota", "invalid value: integer `2147483648`, expected i32")},
      {optional<std::int64_t>(R"({"ttl":9223372036854775808})", "ttl"),
       rejected("ttl", "invalid value: integer `9223372036854775808`, expected i64")},
      {optional<std::int64_t>(R"({"ttl":-9223372036854775808})", "ttl"), "ok -9223372036854775808"},
      {optional<std::uint64_t>(R"({"fromSn":-1})", "fromSn"),
       rejected("fromSn", "invalid value: integer `-1`, expected u64")},
      {optional<double>(R"({"lat":52})", "lat"), "ok 52.0"},
      {optional<double>(R"({"lat":-1e300})", "lat"), "ok -1e300"},
      {optional<double>(R"({"lat":"52"})", "lat"),
       rejected("lat", "invalid type: string \"52\", expected f64")},
  });
}

TEST(CommandArgs, ListMapAndByteKinds) {
  using Bytes = std::vector<std::uint8_t>;
  using Texts = std::vector<std::string>;
  check({
      {required<Bytes>(R"({"bytes":[0,255]})", "bytes"), "ok [0,255]"},
      {required<Bytes>(R"({"bytes":[256]})", "bytes"),
       rejected("bytes", "invalid value: integer `256`, expected u8")},
      {required<Bytes>(R"({"bytes":[-1]})", "bytes"),
       rejected("bytes", "invalid value: integer `-1`, expected u8")},
      {required<Bytes>(R"({"bytes":[1.0]})", "bytes"),
       rejected("bytes", "invalid type: floating point `1.0`, expected u8")},
      {required<Bytes>(R"({"bytes":"AAE="})", "bytes"),
       rejected("bytes", "invalid type: string \"AAE=\", expected a sequence")},
      {required<std::vector<std::optional<std::string>>>(R"({"sourcePaths":["a",null]})",
                                                         "sourcePaths"),
       R"(ok ["a",null])"},
      {required<std::vector<std::optional<std::string>>>(R"({"sourcePaths":null})", "sourcePaths"),
       rejected("sourcePaths", "invalid type: null, expected a sequence")},
      {required<Texts>(R"({"messageIds":["a",1]})", "messageIds"),
       rejected("messageIds", "invalid type: integer `1`, expected a string")},
      {required<Texts>(R"({"messageIds":[]})", "messageIds"), "ok []"},
      {required<Texts>(R"({"MessageIds":["a"]})", "messageIds"),
       rejected("messageIds", "command cmd missing required key messageIds")},
      {optional<Texts>(R"({"tags":null})", "tags"), "none"},
      {optional<Texts>(R"({"tags":{}})", "tags"),
       rejected("tags", "invalid type: map, expected a sequence")},
      {required<std::map<std::string, std::string>>(R"({"m":{"b":"x","a":"y"}})", "m"),
       R"(ok {"a":"y","b":"x"})"},
      {required<std::map<std::string, std::string>>(R"({"m":{"a":"y","b":null}})", "m"),
       rejected("m", "invalid type: null, expected a string")},
      {required<std::map<std::string, std::string>>(R"({"m":[]})", "m"),
       rejected("m", "invalid type: sequence, expected a map")},
      {required<std::map<std::string, json::Value>>(R"({"attributes":{"n":[1,{"x":null}]}})",
                                                    "attributes"),
       R"(ok {"n":[1,{"x":null}]})"},
      {required<std::map<std::string, json::Value>>(R"({"attributes":"x"})", "attributes"),
       rejected("attributes", "invalid type: string \"x\", expected a map")},
  });
}

TEST(CommandArgs, WordAndRecordKinds) {
  check({
      {optional<MeasurementSystem>(R"({"ms":"imperial"})", "ms"), R"(ok "imperial")"},
      {optional<MeasurementSystem>(R"({"ms":{"imperial":null}})", "ms"), R"(ok "imperial")"},
      {optional<MeasurementSystem>(R"({"ms":null})", "ms"), "none"},
      {optional<MeasurementSystem>("{}", "ms"), "none"},
      {optional<MeasurementSystem>(R"({"ms":{"imperial":null,"metric":null}})", "ms"),
       rejected("ms", "invalid value: map, expected map with a single key")},
      {optional<MeasurementSystem>(R"({"ms":{}})", "ms"),
       rejected("ms", "invalid value: map, expected map with a single key")},
      {optional<MeasurementSystem>(R"({"ms":{"imperial":1}})", "ms"),
       rejected("ms", "invalid type: integer `1`, expected unit")},
      {optional<MeasurementSystem>(R"({"ms":1})", "ms"),
       rejected("ms", "invalid type: integer `1`, expected string or map")},
      {optional<MeasurementSystem>(R"({"ms":"feet"})", "ms"),
       rejected("ms",
                "unknown variant `feet`, expected one of `metric`, `imperial`, "
                "`us_customary`")},
      {required<std::vector<media::RasterPage>>(
           R"({"pages":[{"jpeg_b64":"","width_px":1,"height_px":2,"width_pt":0.5,"height_pt":3}]})",
           "pages"),
       R"(ok [{"jpeg_b64":"","width_px":1,"height_px":2,"width_pt":0.5,"height_pt":3.0}])"},
      {required<std::vector<media::RasterPage>>(R"({"pages":[{"jpeg_b64":"","height_px":2}]})",
                                                "pages"),
       rejected("pages", "missing field `width_px`")},
      {required<std::vector<media::RasterPage>>(R"({"pages":["x"]})", "pages"),
       rejected("pages", "invalid type: string \"x\", expected struct RasterPage")},
  });
}

// The contact entries that create_contact and update_contact take from the
// page: absent and null are none, a list (empty or not) or a record is read
// whole, and a bad entry rejects the call.
TEST(CommandArgs, ContactEntryArguments) {
  using Emails = std::vector<ContactEmail>;
  using Phones = std::vector<ContactPhone>;
  using Links = std::vector<ContactExternalLink>;
  check({
      {optional<Emails>("{}", "emails", "create_contact"), "none"},
      {optional<Emails>(R"({"emails":null})", "emails", "create_contact"), "none"},
      {optional<Emails>(R"({"emails":[]})", "emails", "create_contact"), "ok []"},
      {optional<Emails>(R"({"emails":[{"address":"a@x"},["b@x","home",true]]})", "emails",
                        "update_contact"),
       R"(ok [{"address":"a@x","label":"","primary":false},)"
       R"({"address":"b@x","label":"home","primary":true}])"},
      {optional<Emails>(R"({"emails":[{"label":"home"}]})", "emails", "create_contact"),
       rejected("emails", "missing field `address`", "create_contact")},
      {optional<Emails>(R"({"emails":[{"address":"a@x","primary":null}]})", "emails",
                        "create_contact"),
       rejected("emails", "invalid type: null, expected a boolean", "create_contact")},
      {optional<Phones>(R"({"phones":{"number":"+1"}})", "phones", "create_contact"),
       rejected("phones", "invalid type: map, expected a sequence", "create_contact")},
      {optional<Phones>(R"({"phones":[[]]})", "phones", "update_contact"),
       rejected("phones", "invalid length 0, expected struct ContactPhone with 3 elements",
                "update_contact")},
      {optional<Phones>(R"({"phones":[{"number":"+1","label":"cell"}]})", "phones",
                        "update_contact"),
       R"(ok [{"number":"+1","label":"cell","primary":false}])"},
      {optional<Links>(R"({"links":null})", "links", "create_contact"), "none"},
      {optional<Links>(R"({"links":[]})", "links", "update_contact"), "ok []"},
      {optional<Links>(R"({"links":[{"url":"https://a","label":"home"}]})", "links",
                       "create_contact"),
       R"(ok [{"label":"home","url":"https://a"}])"},
      {optional<Links>(R"({"links":"https://a"})", "links", "create_contact"),
       rejected("links", "invalid type: string \"https://a\", expected a sequence",
                "create_contact")},
      {optional<Links>(R"({"links":[["home"]]})", "links", "create_contact"),
       rejected("links", "invalid length 1, expected struct ContactExternalLink with 2 elements",
                "create_contact")},
      {optional<ContactSocialMedia>("[]", "socialMedia", "update_contact"), "none"},
      {optional<ContactSocialMedia>(R"({"socialMedia":null})", "socialMedia", "create_contact"),
       "none"},
      {optional<ContactSocialMedia>(R"({"socialMedia":{}})", "socialMedia", "create_contact"),
       "ok {}"},
      {optional<ContactSocialMedia>(R"({"socialMedia":{"website":"w","twitter":null}})",
                                    "socialMedia", "create_contact"),
       R"(ok {"website":"w"})"},
      {optional<ContactSocialMedia>(R"({"socialMedia":5})", "socialMedia", "create_contact"),
       rejected("socialMedia", "invalid type: integer `5`, expected struct ContactSocialMedia",
                "create_contact")},
      {optional<ContactSocialMedia>(R"({"socialMedia":true})", "socialMedia", "update_contact"),
       rejected("socialMedia", "invalid type: boolean `true`, expected struct ContactSocialMedia",
                "update_contact")},
      {optional<ContactSocialMedia>(R"({"socialMedia":"@a"})", "socialMedia", "update_contact"),
       rejected("socialMedia", "invalid type: string \"@a\", expected struct ContactSocialMedia",
                "update_contact")},
  });
  InvokePayload raw = RawPayload{1};
  EXPECT_EQ(CommandArgs("create_contact", raw).optional<Links>("links").error().text,
            rejected("links",
                     "command create_contact expected a value for key links but the IPC call "
                     "used a bytes payload",
                     "create_contact"));
}

// The signing options a share or an upload may carry under "sign".
TEST(CommandArgs, OptionalSigningOptions) {
  const std::string share = "share_file_in_channel";
  check({
      {optional<SignOptions>("{}", "sign", share), "none"},
      {optional<SignOptions>(R"({"sign":null})", "sign", share), "none"},
      {optional<SignOptions>(R"({"sign":{"mode":"embedded","role":"r"}})", "sign", share),
       R"(ok {"mode":"embedded","qr":null,"amends":null,"role":"r"})"},
      {optional<SignOptions>(R"({"sign":"detached"})", "sign", share),
       rejected("sign", "invalid type: string \"detached\", expected struct SignOptions", share)},
      {optional<SignOptions>(R"({"sign":{"qr":{"kind":"twin"},"mode":1}})", "sign", share),
       rejected("sign", "invalid type: integer `1`, expected string or map", share)},
  });
}

}  // namespace
