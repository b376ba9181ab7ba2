#include "app/commands/cosign_commands.hpp"

#include <cstdint>
#include <vector>

#include "app/commands/bridge_table.hpp"
#include "daemon-client/records/governance.hpp"

namespace tavrin::app {
namespace {

// The bodies go with their keys sorted on both roads. An approval or a
// rejection carries nothing back for the page, whatever the service says.
constexpr auto kCosignRows = bridge_table(
    bridge<ProposalSubmitResponse>("cosign_threshold", "POST", "/cosign/threshold",
                                   member("mainAid", "main_aid"),
                                   member("localAlias", "local_alias"),
                                   member<std::uint64_t>("newThreshold", "new_threshold")),
    bridge<ProposalSubmitResponse>("cosign_revoke", "POST", "/cosign/revoke",
                                   member("mainAid", "main_aid"),
                                   member("localAlias", "local_alias"),
                                   member("memberPkCesr", "member_pk_cesr"), member("reason")),
    bridge<ProposalSubmitResponse>("cosign_rotate_keys", "POST", "/cosign/rotate-keys",
                                   member("mainAid", "main_aid"),
                                   member("localAlias", "local_alias")),
    bridge<void>("cosign_approve", "POST", "/cosign/proposals/{proposalId}/approve",
                 member("localAlias", "local_alias")),
    bridge<void>("cosign_reject", "POST", "/cosign/proposals/{proposalId}/reject", member("reason"),
                 member("localAlias", "local_alias")),
    // Without an identity every proposal is listed; an empty one is still a
    // filter.
    bridge<std::vector<CosignProposalView>>("cosign_list_proposals", "GET", "/cosign/proposals",
                                            query("mainAid", "main_aid").optional()));

}  // namespace

void register_cosign_commands(CommandRegistry& registry) {
  add_bridges(registry, kCosignRows);
}

}  // namespace tavrin::app
