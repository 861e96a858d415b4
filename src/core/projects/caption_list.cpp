#include "core/projects/caption_list.h"

#include "support/json_write.h"

namespace qv::core::projects {

std::expected<nlohmann::json, std::string> captions_to_json_list(
    const std::vector<organisation::VisualEvidenceCard>& cards) {
  std::vector<nlohmann::json> out;
  out.reserve(cards.size());
  for (const auto& card : cards) {
    organisation::serialize_evidence_card(card, out);
    // Text that is not UTF-8 shows only when written out; refuse it here, not at the peer.
    if (auto written = json::write_compact(out.back()); !written) {
      return std::unexpected(written.error());
    }
  }
  return nlohmann::json(std::move(out));
}

}  // namespace qv::core::projects
