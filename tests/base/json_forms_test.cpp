// Record and word forms beyond the plain member table: object-only records,
// on the text, value and buffered roads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "tests/support/json_roads.hpp"

namespace {

using namespace tavrin;

struct EventView {
  std::string said;
  std::optional<std::string> title;
};

}  // namespace

template <>
inline constexpr auto tavrin::json::record_of<EventView> =
    json::record(json::object_only("EventView"), json::member("said", &EventView::said),
                 json::member("title", &EventView::title, json::omit_if_absent));

namespace {

using json_roads::expect_roads;
using json_roads::via_buffered;
using json_roads::via_text;

TEST(JsonForms, ObjectOnlyRecordRefusesTheArrayForm) {
  expect_roads<EventView>({
      {R"({"title":null,"said":"e"})", R"(ok {"said":"e"})"},
      {R"(["e","t"])", "invalid type: sequence, expected struct EventView at line 1 column 1"},
      {"[]", "invalid type: sequence, expected struct EventView at line 1 column 1"},
      {"null", "invalid type: null, expected struct EventView at line 1 column 4"},
  });
  EXPECT_EQ(via_buffered<EventView>(R"(["e","t"])"),
            "invalid type: sequence, expected struct EventView");
  EXPECT_EQ(via_text<std::vector<EventView>>(R"([{"said":"a"},[]])"),
            "invalid type: sequence, expected struct EventView at line 1 column 15");
}

}  // namespace
