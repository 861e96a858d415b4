// The database side of classification runs: which assets to classify, one asset's answer written
// only while the classification revision is the run's, clearing earlier local results, closing
// label jobs, example pictures for prompts and the thumbnail lookup.
//
// Assignment origins in asset_tags: 'manual' (the user; never touched by a run, the positive
// examples), 'local' (classification; replaced by later answers and cleared), 'legacy' (older
// rows; never touched, not examples). Every operation locks the database it is given for its
// whole duration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::labels {

// Classifier ids stored with each visual observation.
inline constexpr std::string_view kLocalClassifierId = "qwen3.5-0.8b-q4km-f16/b10809/v1";
inline constexpr std::string_view kCloudClassifierId = "qiv-choice-flat-top3-42/cloud-discovery-v8";

struct ClassificationAnswer {
  std::string description;               // the observation text to record
  std::vector<std::string> label_names;  // found by name or created
  std::vector<std::string> label_ids;    // existing labels the answer confirmed
};

// A new label the cloud discovery offered.
struct LabelProposal {
  std::string name;
  std::string description;
};

struct LabelExample {
  std::string asset_id;
  bool positive = false;  // a manual assignment when true, a rejection when false
  friend bool operator==(const LabelExample&, const LabelExample&) = default;
};

// Assets with a thumbnail and an image extension, oldest first. `pending_only`: only queued
// assets without a manual tag, and none while automatic classification is off. `skip_observed`:
// leaves out assets this classifier (or, for the newer cloud ids, an older cloud id) observed.
Result<std::vector<std::string>> select_assets_to_classify(db::Database& db, bool skip_observed,
                                                           std::string_view classifier_id,
                                                           bool pending_only);

struct ApplyRequest {
  std::string_view asset_id;
  std::int64_t expected_revision = 0;
  const ClassificationAnswer& answer;
  bool record_observation = true;
  // Labels judged for this asset: their 'local' rows go unless the answer confirmed them.
  const std::vector<std::string>& judged_label_ids;
  std::string_view classifier_id;
  const std::vector<LabelProposal>& proposals;  // empty for local runs
};

// Writes the answer in one transaction; false (nothing written) when the revision moved or the
// asset is gone. Names are normalized (an invalid one fails the call); unknown names become
// enabled labels of source 'auto' with their provenance. Labels are assigned only where enabled
// and not rejected; existing rows of any origin stay. Never bumps the revision.
Result<bool> apply_classification_result(db::Database& db, const ApplyRequest& request);

struct ClearedResults {
  std::int64_t revision = 0;  // the revision to go on with
  std::vector<std::string> asset_ids;
};

// Removes the 'local' rows and observations of the given assets that carry no manual tag (the
// protected "#ai生成" of a replication source stays). Refuses with
// "分类已被人工修改，请重新发起扫描" when the revision moved; bumps it only when something was
// cleared.
Result<ClearedResults> clear_local_results(db::Database& db,
                                           const std::vector<std::string>& asset_ids,
                                           std::int64_t expected_revision);

// Removes the label's job while the revision is still `revision`.
Result<void> finish_label_job(db::Database& db, std::string_view label_id, std::int64_t revision);

// Up to two positive examples then one negative, never `asset_id` itself nor assets without a
// thumbnail.
Result<std::vector<LabelExample>> pick_label_examples(db::Database& db, std::string_view label_id,
                                                      std::string_view asset_id);

// None when the asset does not exist or has no thumbnail.
Result<std::optional<std::string>> read_asset_thumb_path(db::Database& db,
                                                         std::string_view asset_id);

}  // namespace qv::core::labels
