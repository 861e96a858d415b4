// The two JSON forms labels travel in: the label definitions of lists and folder records, and one
// picture's label predictions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/labels/labels.h"

namespace qv::core::labels {

// One label's score for one picture.
struct LabelPrediction {
  std::string key;  // the option key it was offered under
  std::string name;
  double probability = 0;
  bool selected = false;
};

// An array of the labels' objects (id, name, description, enabled, count, has_examples,
// dimension, provenance, in that order; absent dimension and provenance as null), in list order.
nlohmann::ordered_json write_label_definitions(const std::vector<Label>& labels);

// An array of {key, name, probability, selected} in the given order; a probability that is not
// finite is null.
nlohmann::ordered_json predictions_to_json(const std::vector<LabelPrediction>& predictions);

}  // namespace qv::core::labels
