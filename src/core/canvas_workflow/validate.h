// Deciding whether a workflow document may be stored, and which library assets it references.
//
// The check reads the document and never changes it. It runs in phases and stops at the first
// broken rule: the document (schema version, size of its canonical text, node count), each node
// in document order (fields, kind rules, text-target ownership, ports and their entries,
// outputs), the dependencies between nodes (an unknown node is invalid, then a cycle), and the
// runs (loop progress, order, status, locks shared between active runs). Every refusal is
// Other "工作流数据无效" except a cycle, which is Other "工作流包含循环"; the page is not told
// which rule failed.
//
// Equality is strict JSON equality: an integer never equals a fraction, and a missing key reads
// as null.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "support/app_error.h"

namespace qv::core::canvas_workflow {

// Distinct asset ids, in ascending byte order.
using AssetIdSet = std::set<std::string>;

struct CheckedWorkflowDocument {
  AssetIdSet asset_ids;
  std::string text;  // the canonical text, measured against the size limit
};

// The whole check; on success the referenced asset ids and the canonical text.
Result<CheckedWorkflowDocument> check_workflow_document(const nlohmann::json& document);

// The same, giving only the asset ids.
Result<AssetIdSet> validate_workflow_document(const nlohmann::json& document);

// The loop rules of one run: its loop card's progress, items and completed records. Adds the
// asset ids of the items and of the completed outputs to `asset_ids`. A run that is no object or
// has no `loop` passes.
Result<void> check_run_loop(const nlohmann::json& run, const nlohmann::json& nodes,
                            AssetIdSet& asset_ids);

}  // namespace qv::core::canvas_workflow
