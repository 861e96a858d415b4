// Label counts over a narrower set of pictures than the whole library: a project's visible assets,
// or the library assets found at the file paths a folder view shows. Both only read.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/labels/labels.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::labels {

// A library asset found at one requested path, with the ids of its tags.
struct GlobalPicture {
  std::string id;
  std::string path;  // exactly as requested
  std::vector<std::string> tags;
  static constexpr auto json_record = json::record(
      {.name = "GlobalPicture"}, json::field("id", &GlobalPicture::id),
      json::field("path", &GlobalPicture::path), json::field("tags", &GlobalPicture::tags));
  friend bool operator==(const GlobalPicture&, const GlobalPicture&) = default;
};

struct GlobalClassificationView {
  std::vector<Label> labels;  // counts over the located assets
  std::vector<GlobalPicture> pictures;
  static constexpr auto json_record =
      json::record({.name = "GlobalClassificationView"},
                   json::field("labels", &GlobalClassificationView::labels),
                   json::field("pictures", &GlobalClassificationView::pictures));
};

// The ids of the project's assets that the library shows (not hidden). Fails with "项目已不存在"
// for an unknown project, with the lookup's own error, or with the engine's text (no "db: ")
// when the query fails.
Result<std::unordered_set<std::string>> project_classification_asset_ids(
    db::Database& db, std::string_view project_id);

// Every label, in the listing's order, counting the rows of every origin among the project's
// visible assets. Query failures carry the engine's text without "db: ".
Result<std::vector<Label>> project_classification_labels(db::Database& db,
                                                         std::string_view project_id);

// The assets whose stored path or one of whose external paths equals a requested path as text (no
// case or separator folding), one picture per (asset, path), hidden assets included; each label
// counts the distinct located assets that carry it. Query failures carry the engine's text
// without "db: ".
Result<GlobalClassificationView> global_classification_view(db::Database& db,
                                                            const std::vector<std::string>& paths);

}  // namespace qv::core::labels
