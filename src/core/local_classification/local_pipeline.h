// The local pipeline of a classification run: the preparation, then one asset at a time the
// local model proposes labels (at most eight existing ones shown, so that it reuses their names)
// and every label with examples is judged alone, by the vector model when it is loaded or else
// by the local model with the example pictures; the answer is written under the revision read
// for the asset. At the end the server is ended and the vector model released.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/labels/label_records.h"
#include "core/local_classification/classification_run.h"
#include "core/local_classification/local_model_server.h"

namespace qv::core::local_classification {

inline constexpr std::size_t kNamingLabels = 8;

// SipHash-1-3 with both keys zero over the label id, 0xFF, the asset id, 0xFF.
std::uint64_t label_naming_key(std::string_view label_id, std::string_view asset_id);

// SipHash-1-3 of `bytes` under the key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// The labels shown to the model for `asset_id`: all of them when at most eight, else the eight
// with the smallest naming key, smallest first, ties in list order.
std::vector<labels::Label> labels_for_naming(const std::vector<labels::Label>& kept,
                                             std::string_view asset_id);

// Equal after mapping ASCII A–Z to lower case; every other byte must be equal.
bool label_names_match(std::string_view a, std::string_view b);

struct LocalPipelineParts {
  std::shared_ptr<LocalModelRuntime> runtime;
};

std::shared_ptr<ClassificationPipeline> make_local_pipeline(LocalPipelineParts parts);

}  // namespace qv::core::local_classification
