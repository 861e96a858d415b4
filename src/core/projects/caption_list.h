// The evidence cards of a set of pictures as one JSON array, the form the cloud takes them in.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/organisation/catalog_forms.h"

namespace qv::core::projects {

// One object per card in list order, each as serialize_evidence_card gives it; the first card
// that cannot be written ends it with the writer's text.
std::expected<nlohmann::json, std::string> captions_to_json_list(
    const std::vector<organisation::VisualEvidenceCard>& cards);

}  // namespace qv::core::projects
