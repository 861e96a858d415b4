// The user's own label assignments: the tag counts of the tag list, one asset's tags of one
// source, and examples of a label. Both writes bump the classification revision in their own
// transaction, so a run that started before them drops its later answers instead of overwriting
// the user's decision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::labels {

struct TagCount {
  std::string id;
  std::string name;
  std::int64_t count = 0;
  static constexpr auto json_record =
      json::record({.name = "TagCount"}, json::field("id", &TagCount::id),
                   json::field("name", &TagCount::name), json::field("count", &TagCount::count));
};

// How many visible assets carry each tag of `source` ("all" for every source), optionally only
// among one project's assets; most used first, then by name. With "all", unused tags are listed
// too (count 0). Locks the database by itself.
Result<std::vector<TagCount>> tag_counts(db::Database& db, const std::string& source,
                                         const std::optional<std::string>& project_id);

// Replaces the asset's tags of one source ("manual" or "auto") by `names`, all or nothing:
// names follow the label name rule and are found regardless of ASCII case or made as tags of that
// source; removed tags are recorded as rejections; newly given tags are queued for labelling; the
// protected "#ai生成" of a replicated asset is never removed. Locks the database by itself.
Result<void> set_asset_tags_blocking(db::Database& db, std::string_view asset_id,
                                     const std::vector<std::string>& names,
                                     std::string_view source);

// Makes each asset (1 to 100 of them, else "请选择 1–100 张示例素材") a positive example (a manual
// assignment, replacing a rejection) or a negative one (a rejection, replacing any assignment) of
// the label, and queues the label. The protected "#ai生成" of a replication source is never made
// a negative example. An unknown label or asset fails with the database's error.
Result<void> set_label_examples(db::Database& db, std::string_view label_id,
                                const std::vector<std::string>& asset_ids, bool positive);

}  // namespace qv::core::labels
