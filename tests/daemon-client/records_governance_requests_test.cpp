// The governance and signing bodies: the signing request read from the page
// as an object or as its four members, and both bodies written in member
// order as text and with sorted keys as a value.
#include <gtest/gtest.h>

#include <string>

#include "daemon-client/records/governance_requests.hpp"
#include "tests/support/json_roads.hpp"

namespace {
namespace TAVRIN_UNITY_ID {

using namespace tavrin;
using json_roads::at_end;
using json_roads::at_end_of;
using json_roads::expect_roads;

const std::string kOptions = R"({"mode":"detached"})";
const std::string kOptionsOut = R"({"mode":"detached","qr":null,"amends":null})";
const std::string kRequestOut =
    R"(ok {"signer_aid":"EA","input_path":"/in.pdf","output_path":null,"options":)" + kOptionsOut +
    "}";

TEST(SignDocumentRequestRecord, ReadsAnObjectOrItsFourMembers) {
  const std::string three = R"(["EA","/in.pdf",null])";
  const std::string five = R"(["EA","/in.pdf",null,)" + kOptions + R"(,1])";
  const std::string no_options = R"({"signer_aid":"EA","input_path":"/in.pdf"})";
  expect_roads<SignDocumentRequest>({
      {R"({"signer_aid":"EA","input_path":"/in.pdf","options":)" + kOptions + R"(,"x":[1]})",
       kRequestOut},
      {R"({"signer_aid":"EA","input_path":"/in.pdf","output_path":null,"options":)" + kOptions +
           "}",
       kRequestOut},
      {R"({"signer_aid":"EA","input_path":"/in.pdf","output_path":"/o.pdf","options":)" + kOptions +
           "}",
       R"(ok {"signer_aid":"EA","input_path":"/in.pdf","output_path":"/o.pdf","options":)" +
           kOptionsOut + "}"},
      {R"(["EA","/in.pdf",null,)" + kOptions + "]", kRequestOut},
      {three,
       "invalid length 3, expected struct SignDocumentRequest with 4 elements" + at_end(three)},
      // A page value: the argument reader's road.
      {five, "trailing characters" + at_end_of(five, ",1"),
       "invalid length 5, expected fewer elements in array"},
      {no_options, "missing field `options`" + at_end(no_options)},
      {R"({"input_path":"/in.pdf"})",
       "missing field `signer_aid`" + at_end(R"({"input_path":"/in.pdf"})")},
      {"null", "invalid type: null, expected struct SignDocumentRequest at line 1 column 4"},
  });
}

TEST(GovernanceRequestBodies, TextInMemberOrderValueWithSortedKeys) {
  CreateGovernanceTemplateRequest create{"Board", "", {}};
  EXPECT_EQ(json::write_text(create),
            R"({"name":"Board","description":"","policies":{"file_addition_roles":[],)"
            R"("file_approval_roles":[],"metadata_modification_roles":[],"retention_days":null,)"
            R"("require_approval":false,"auto_apply_schema":false}})");
  EXPECT_EQ(json::to_text(json::to_value(create)),
            R"({"description":"","name":"Board","policies":{"auto_apply_schema":false,)"
            R"("file_addition_roles":[],"file_approval_roles":[],"metadata_modification_roles":[],)"
            R"("require_approval":false,"retention_days":null}})");
  SignDocumentRequest sign{"EA", "/in.pdf", std::nullopt, SignOptions{}};
  EXPECT_EQ(json::to_text(json::to_value(sign)),
            R"({"input_path":"/in.pdf","options":{"amends":null,"mode":"detached","qr":null},)"
            R"("output_path":null,"signer_aid":"EA"})");
}

}  // namespace TAVRIN_UNITY_ID
}  // namespace
