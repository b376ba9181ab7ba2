// The file and folder request bodies: what is left out when the page gave
// nothing, both array forms' lengths, and the readers' exact errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "daemon-client/records/file_requests.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::expect_roads;

TEST(RegisterFolderRequest, LeavesOutNoChannelNoExclusionsAndNotLanOnly) {
  RegisterFolderRequest bare{"a", {}, std::nullopt, "/r", {}, false};
  EXPECT_EQ(json::write_text(bare), R"({"alias":"a","members":[],"local_root":"/r"})");
  RegisterFolderRequest full{"a", {"E1"}, "", "/r", {"b", "a"}, true};
  EXPECT_EQ(json::write_text(full),
            R"({"alias":"a","members":["E1"],"notify_channel":"","local_root":"/r",)"
            R"("exclude":["b","a"],"lan_only":true})");
}

const std::string kFile =
    R"("content_hash":"EH","path":"/a","filename":"a","file_type":"","file_size":0,)"
    R"("actor_aid":"EA","actor_name":"")";

TEST(RegisterFileRequest, ReadsBothFormsAndWritesSchemaTextsOnlyWhenKnown) {
  expect_roads<RegisterFileRequest>({
      {"{" + kFile + R"(,"custom_metadata":null,"schema_id":null,"x":1})",
       "ok {" + kFile + R"(,"custom_metadata":null})"},
      {"{" + kFile + R"(,"schema_version":"2","custom_metadata":[1]})",
       "ok {" + kFile + R"(,"schema_version":"2","custom_metadata":[1]})"},
      {R"(["EH","/a","a","",0,"EA","",null,"S",{}])",
       R"(ok {)" + kFile + R"(,"schema_version":"S","custom_metadata":{}})"},
      {"{" + kFile + "}", "missing field `custom_metadata`" + at_end("{" + kFile + "}")},
      {R"({"path":"/a","custom_metadata":1})", "missing field `content_hash` at line 1 column 33"},
      {R"(["EH","/a","a","",0,"EA","",null,"S"])",
       "invalid length 9, expected struct RegisterFileRequest with 10 elements at line 1 column "
       "37"},
      {R"(["EH","/a","a","",0,"EA","",null,"S",{},1])", "trailing characters at line 1 column 41",
       "invalid length 11, expected fewer elements in array"},
      {R"({"file_size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {R"({"file_size":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 16"},
      {"7", "invalid type: integer `7`, expected struct RegisterFileRequest at line 1 column 1"},
  });
}

const std::string kShare =
    R"("file_hash":"h","file_name":"n","recipient_name":"r","recipient_aid":"EB",)"
    R"("sharing_mode":"m","confidentiality":"")";

TEST(RecordShareRequest, OptionalMembersGoOnlyWhenPresentAndMayBeCutOffTheArray) {
  expect_roads<RecordShareRequest>({
      {"{" + kShare + R"(,"shared_by_name":null,"file_path":"/p","extra":1})",
       "ok {" + kShare + R"(,"file_path":"/p"})"},
      {R"(["h","n","r","EB","m",""])", "ok {" + kShare + "}"},
      {R"(["h","n","r","EB","m","",null,"EA"])", "ok {" + kShare + R"(,"shared_by_aid":"EA"})"},
      {R"(["h","n","r","EB","m"])",
       "invalid length 5, expected struct RecordShareRequest with 10 elements at line 1 column 22"},
      {R"({"recipient_name":"r","confidentiality":""})",
       "missing field `file_hash` at line 1 column 43"},
      {R"({"file_hash":1})", "invalid type: integer `1`, expected a string at line 1 column 14"},
  });
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
