// The contact request bodies: each one's own rule for what was left out (a
// member left out, null, or an empty list), written as text in declaration
// order and as a value in key order; and the import entries' object and
// array forms with the reader's exact errors.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "daemon-client/records/contact_requests.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::expect_roads;

// A body read from JSON, then written both ways.
struct BodyCase {
  std::string input;
  std::string text;   // declaration order
  std::string value;  // key order
};

template <class T>
void expect_bodies(const std::vector<BodyCase>& cases) {
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.input);
    json::Decoded<T> body = json::read_text<T>(c.input);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(json::write_text(*body), c.text);
    EXPECT_EQ(json::to_text(json::to_value(*body)), c.value);
  }
}

TEST(CreateContactRequest, ListsAlwaysGoEmptyEverythingElseOnlyWhenGiven) {
  expect_bodies<CreateContactRequest>({
      {R"({"name":"n"})", R"({"name":"n","emails":[],"phones":[],"tags":[]})",
       R"({"emails":[],"name":"n","phones":[],"tags":[]})"},
      {R"({"name":"","social_media":{},"links":[],"oobi":{"b":1,"a":null}})",
       R"({"name":"","oobi":{"a":null,"b":1},"emails":[],"phones":[],"tags":[],"social_media":{},"links":[]})",
       R"({"emails":[],"links":[],"name":"","oobi":{"a":null,"b":1},"phones":[],"social_media":{},"tags":[]})"},
      {R"({"links":[{"url":"u","label":"l"}],"social_media":{"github":"g"},"tags":["t"],"notes":"no",)"
       R"("organization":"o","phones":[{"number":"1"}],"emails":[{"address":"a"}],"nickname":"k",)"
       R"("last_name":"l","first_name":"f","identifier_alias":"me","domain":"d","aid":"A","oobi":"x","name":"n"})",
       R"({"name":"n","oobi":"x","aid":"A","domain":"d","identifier_alias":"me","first_name":"f",)"
       R"("last_name":"l","nickname":"k","emails":[{"address":"a","label":"","primary":false}],)"
       R"("phones":[{"number":"1","label":"","primary":false}],"organization":"o","notes":"no",)"
       R"("tags":["t"],"social_media":{"github":"g"},"links":[{"label":"l","url":"u"}]})",
       R"({"aid":"A","domain":"d","emails":[{"address":"a","label":"","primary":false}],)"
       R"("first_name":"f","identifier_alias":"me","last_name":"l","links":[{"label":"l","url":"u"}],)"
       R"("name":"n","nickname":"k","notes":"no","oobi":"x","organization":"o",)"
       R"("phones":[{"label":"","number":"1","primary":false}],"social_media":{"github":"g"},"tags":["t"]})"},
  });
  expect_roads<CreateContactRequest>({
      {"{}", "missing field `name`" + at_end("{}")},
      {R"({"name":"n","tags":[1]})",
       "invalid type: integer `1`, expected a string" + at_end(R"({"name":"n","tags":[1)")},
  });
}

TEST(UpdateContactRequest, ListsRecordAndLinksGoNullTextsAreLeftOut) {
  expect_bodies<UpdateContactRequest>({
      {"{}", R"({"emails":null,"phones":null,"tags":null,"social_media":null,"links":null})",
       R"({"emails":null,"links":null,"phones":null,"social_media":null,"tags":null})"},
      {R"({"tags":[],"emails":[],"status":"","name":"n"})",
       R"({"name":"n","status":"","emails":[],"phones":null,"tags":[],"social_media":null,"links":null})",
       R"({"emails":[],"links":null,"name":"n","phones":null,"social_media":null,"status":"","tags":[]})"},
      {R"({"category":"c","links":[],"social_media":{},"notes":"x","organization":"o","nickname":"k",)"
       R"("last_name":"l","first_name":"f","domain":"d"})",
       R"({"domain":"d","first_name":"f","last_name":"l","nickname":"k","emails":null,"phones":null,)"
       R"("organization":"o","notes":"x","tags":null,"category":"c","social_media":{},"links":[]})",
       R"({"category":"c","domain":"d","emails":null,"first_name":"f","last_name":"l","links":[],)"
       R"("nickname":"k","notes":"x","organization":"o","phones":null,"social_media":{},"tags":null})"},
  });
}

TEST(ContactClaimRequest, AllFourMembersRequiredAndAlwaysWritten) {
  expect_bodies<ContactClaimRequest>({
      {R"({"governance":[],"signer":"s","summary":"","title":"t"})",
       R"({"title":"t","summary":"","signer":"s","governance":[]})",
       R"({"governance":[],"signer":"s","summary":"","title":"t"})"},
  });
  expect_roads<ContactClaimRequest>({
      {R"({"title":"t","summary":"s","signer":"x"})",
       "missing field `governance`" + at_end(R"({"title":"t","summary":"s","signer":"x"})")},
      {R"(["t","s","x",["g"]])",
       R"(ok {"title":"t","summary":"s","signer":"x","governance":["g"]})"},
  });
}

// A whole entry with every position filled, as an array.
const std::string kTwelve =
    R"(["n","f","l","k",[{"address":"a"}],[],"o","no",["t"],"A",{"twitter":"@n"},[{"label":"x","url":"u"}]])";

std::string first(std::size_t n) {
  json::Value all = *json::parse(kTwelve);
  json::Array cut(all.if_array()->begin(), all.if_array()->begin() + n);
  return json::to_text(json::Value(std::move(cut)));
}

std::string short_array(std::size_t n, std::size_t position) {
  const std::string input = first(n);
  return "invalid length " + std::to_string(position) +
         ", expected struct ImportedContactData with 12 elements" + at_end(input);
}

constexpr const char* kBare =
    R"(ok {"name":"n","first_name":null,"last_name":null,"nickname":null,"emails":[],"phones":[],)"
    R"("organization":null,"notes":null,"tags":[],"aid":null})";

TEST(ImportedContactData, ObjectFormDefaultsAndNulls) {
  expect_roads<ImportedContactData>({
      {R"({"name":"n"})", kBare},
      // camelCase keys name no member and are skipped.
      {R"({"name":"n","firstName":"F","socialMedia":{}})", kBare},
      {R"({"name":"n","social_media":null,"links":null,"aid":null,"first_name":null})", kBare},
      {R"({"name":"n","social_media":{},"links":[]})",
       json_roads::with_more(kBare, R"(,"social_media":{},"links":[])")},
      {R"({"name":"n","emails":null})",
       "invalid type: null, expected a sequence" + at_end(R"({"name":"n","emails":null)")},
      {R"({"name":"n","tags":null})",
       "invalid type: null, expected a sequence" + at_end(R"({"name":"n","tags":null)")},
      {R"({"first_name":"f"})", "missing field `name`" + at_end(R"({"first_name":"f"})")},
      {R"({"name":null})", "invalid type: null, expected a string" + at_end(R"({"name":null)")},
      {R"({"name":"n","emails":[{"label":"x"}]})",
       "missing field `address`" + at_end(R"({"name":"n","emails":[{"label":"x"})")},
      {R"("n")",
       R"(invalid type: string "n", expected struct ImportedContactData)" + at_end(R"("n")")},
  });
}

// Positions 4, 5, 8, 10 and 11 have defaults; a short array fails at the
// first position without one that it does not reach.
TEST(ImportedContactData, ArrayFormByPosition) {
  expect_roads<ImportedContactData>({
      {first(0), short_array(0, 0)},
      {first(1), short_array(1, 1)},
      {first(3), short_array(3, 3)},
      {first(4), short_array(4, 6)},
      {first(6), short_array(6, 6)},
      {first(7), short_array(7, 7)},
      {first(8), short_array(8, 9)},
      {first(9), short_array(9, 9)},
      {first(10),
       R"(ok {"name":"n","first_name":"f","last_name":"l","nickname":"k",)"
       R"("emails":[{"address":"a","label":"","primary":false}],"phones":[],"organization":"o",)"
       R"("notes":"no","tags":["t"],"aid":"A"})"},
      {first(12),
       R"(ok {"name":"n","first_name":"f","last_name":"l","nickname":"k",)"
       R"("emails":[{"address":"a","label":"","primary":false}],"phones":[],"organization":"o",)"
       R"("notes":"no","tags":["t"],"aid":"A","social_media":{"twitter":"@n"},)"
       R"("links":[{"label":"x","url":"u"}]})"},
      {json_roads::with(kTwelve, "]]", "],null]"),
       "trailing characters" + at_end(json_roads::with(kTwelve, "]]", "],n")),
       "invalid length 13, expected fewer elements in array"},
  });
}

TEST(ImportContactsRequest, OwnerLeftOutWhenNone) {
  expect_bodies<ImportContactsRequest>({
      {R"({"source":"csv","contacts":[]})", R"({"contacts":[],"source":"csv"})",
       R"({"contacts":[],"source":"csv"})"},
      {R"({"owner_aid":"","source":"s","contacts":[{"name":"n","notes":"x"}]})",
       R"({"contacts":[{"name":"n","first_name":null,"last_name":null,"nickname":null,"emails":[],)"
       R"("phones":[],"organization":null,"notes":"x","tags":[],"aid":null}],"source":"s","owner_aid":""})",
       R"({"contacts":[{"aid":null,"emails":[],"first_name":null,"last_name":null,"name":"n",)"
       R"("nickname":null,"notes":"x","organization":null,"phones":[],"tags":[]}],"owner_aid":"",)"
       R"("source":"s"})"},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
