#include "base/http_status.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(HttpStatus, ReasonPhrases) {
  struct Case {
    std::uint16_t status;
    std::string_view phrase;
  };
  const Case cases[] = {
      {200, "OK"},
      {404, "Not Found"},
      {408, "Request Timeout"},
      {422, "Unprocessable Entity"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {511, "Network Authentication Required"},
      // Statuses with no standard phrase, unofficial ones included.
      {0, ""},
      {299, ""},
      {444, ""},
      {499, ""},
      {599, ""},
      {1000, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(http_reason_phrase(c.status), c.phrase) << c.status;
}

}  // namespace
}  // namespace tavrin
