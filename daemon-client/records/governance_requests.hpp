// Bodies the governance and document commands hand to the local service:
// written as a value over the WebSocket (keys sorted) and as text over HTTP
// (members in declaration order). Absent values are null, never left out.
#pragma once

#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "daemon-client/records/governance.hpp"
#include "daemon-client/records/signatures.hpp"

namespace tavrin {

// POST "/governance". The page names the template; the policy block is
// always the default one, which the page cannot change here.
struct CreateGovernanceTemplateRequest {
  std::string name;
  std::string description;
  GovernancePolicies policies;

  friend bool operator==(const CreateGovernanceTemplateRequest&,
                         const CreateGovernanceTemplateRequest&) = default;
};

// POST "/documents/sign", read from the page as an object or as the array
// of its four members (the third may be null).
struct SignDocumentRequest {
  std::string signer_aid;
  std::string input_path;
  std::optional<std::string> output_path;  // none: the service picks one
  SignOptions options;

  friend bool operator==(const SignDocumentRequest&, const SignDocumentRequest&) = default;
};

}  // namespace tavrin

template <>
inline constexpr auto tavrin::json::record_of<tavrin::CreateGovernanceTemplateRequest> =
    json::record("CreateGovernanceTemplateRequest",
                 json::member("name", &CreateGovernanceTemplateRequest::name),
                 json::member("description", &CreateGovernanceTemplateRequest::description),
                 json::member("policies", &CreateGovernanceTemplateRequest::policies));

template <>
inline constexpr auto tavrin::json::record_of<tavrin::SignDocumentRequest> = json::record(
    "SignDocumentRequest", json::member("signer_aid", &SignDocumentRequest::signer_aid),
    json::member("input_path", &SignDocumentRequest::input_path),
    json::member("output_path", &SignDocumentRequest::output_path),
    json::member("options", &SignDocumentRequest::options));
