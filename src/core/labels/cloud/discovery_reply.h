// The strict reading of a cloud label discovery's answer: matched labels of the list, one new
// label with its boundary, or undetermined. Pure; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/labels/label_records.h"
#include "core/labels/results.h"

namespace qv::core::labels::cloud {

// The validated reply: matched ids (first occurrence, reply order), at most one proposal, and
// the evidence that becomes the observation.
struct DiscoveryOutcome {
  std::vector<std::string> label_ids;
  std::vector<LabelProposal> proposals;
  std::string evidence;
};

// Strips a code fence on bytes and checks the reply against `labels` (the complete list the
// request was built from). Fails with the texts of each check.
std::expected<DiscoveryOutcome, std::string> parse_discovery_reply(
    std::string_view text, const std::vector<Label>& labels);

}  // namespace qv::core::labels::cloud
