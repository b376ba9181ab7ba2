// Words of the channel and messaging records, and the small words they share
// with other areas: exact names, declaration order, the forms a word may take
// on each road, and the full list an unknown word is refused with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon-client/records/area_words.hpp"
#include "tests/support/json_roads.hpp"

namespace {

using namespace tavrin;
using json_roads::at_end_of;
using json_roads::Case;
using json_roads::expect_roads;
using json_roads::via_buffered;

// Every word written in declaration order, each read back to its own value.
template <class E>
std::string words_in_order(std::size_t n) {
  std::string all;
  for (std::size_t i = 0; i < n; ++i) {
    E e = static_cast<E>(i);
    std::string text = json::write_text(e);
    auto back = json::read_text<E>(text);
    EXPECT_TRUE(back && *back == e) << text;
    all += (i ? " " : "") + text;
  }
  return all;
}

TEST(AreaWords, NamesInDeclarationOrder) {
  EXPECT_EQ(words_in_order<DownloadStatus>(7),
            R"("available" "downloading" "downloaded" "expired" "failed" "already_local" )"
            R"("waiting_for_sender")");
  EXPECT_EQ(words_in_order<QrSealKind>(2), R"("offline" "twin")");
  EXPECT_EQ(words_in_order<FileChangeType>(6),
            R"("InitialVersion" "ContentModified" "MetadataModified" "SchemaApplied" )"
            R"("SchemaUpdated" "SignatureAdded")");
  EXPECT_EQ(words_in_order<RosterTrust>(2), R"("signed" "unsigned")");
}

TEST(AreaWords, ExactNamesOnlyAndNoNull) {
  const std::string seven =
      "expected one of `available`, `downloading`, `downloaded`, `expired`, `failed`, "
      "`already_local`, `waiting_for_sender`";
  const std::string six =
      "expected one of `InitialVersion`, `ContentModified`, `MetadataModified`, "
      "`SchemaApplied`, `SchemaUpdated`, `SignatureAdded`";
  expect_roads<DownloadStatus>({
      {R"("already_local")", R"(ok "already_local")"},
      {R"({"waiting_for_sender":null})", R"(ok "waiting_for_sender")"},
      {R"("Available")", "unknown variant `Available`, " + seven + " at line 1 column 11"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
      {"0", "expected value at line 1 column 1",
       "invalid type: integer `0`, expected string or map"},
  });
  expect_roads<QrSealKind>({
      {R"("twin")", R"(ok "twin")"},
      {R"("Twin")", "unknown variant `Twin`, expected `offline` or `twin` at line 1 column 6"},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
  });
  expect_roads<FileChangeType>({
      {R"("SchemaUpdated")", R"(ok "SchemaUpdated")"},
      {R"("schema_updated")", "unknown variant `schema_updated`, " + six + " at line 1 column 16"},
  });
  expect_roads<RosterTrust>({
      {R"("unsigned")", R"(ok "unsigned")"},
      {R"({"signed":null,"unsigned":null})", "expected value at line 1 column 14",
       "invalid value: map, expected map with a single key"},
      {"{}", "expected value at line 1 column 2",
       "invalid value: map, expected map with a single key"},
  });
  // Buffered content (a file entry inside a "shared" result) also takes an
  // empty map as the word's value.
  EXPECT_EQ(via_buffered<DownloadStatus>(R"({"expired":{}})"), R"(ok "expired")");
  EXPECT_EQ(via_buffered<DownloadStatus>(R"({"expired":1})"),
            "invalid type: integer `1`, expected unit");
}

}  // namespace
