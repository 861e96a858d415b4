/*
 * Both functions hand their record to write_json, so the json_record lists in the header decide
 * which keys are written.
 */
#include "core/organisation/catalog_forms.h"

#include "support/json_write.h"

namespace qv::core::organisation {

nlohmann::ordered_json serialize_material_view(const MaterialCatalog& catalog) {
  return json::write_json(catalog);
}

void serialize_evidence_card(const VisualEvidenceCard& card, std::vector<nlohmann::json>& out) {
  out.emplace_back(json::write_json(card));
}

}  // namespace qv::core::organisation
