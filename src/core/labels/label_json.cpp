/*
 * Converts label definitions and per-picture predictions to JSON that keeps its keys in insertion
 * order.
 */
#include "core/labels/label_json.h"

#include <cmath>

#include "support/json_write.h"

namespace qv::core::labels {

nlohmann::ordered_json write_label_definitions(const std::vector<Label>& labels) {
  return json::write_json(labels);
}

// An empty list gives an empty array, not null.
nlohmann::ordered_json predictions_to_json(const std::vector<LabelPrediction>& predictions) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : predictions) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["key"] = p.key;
    item["name"] = p.name;
    // JSON has no NaN or infinity, so null stands in for them.
    item["probability"] =
        std::isfinite(p.probability) ? nlohmann::ordered_json(p.probability) : nullptr;
    item["selected"] = p.selected;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace qv::core::labels
