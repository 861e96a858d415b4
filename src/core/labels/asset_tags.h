// The labelling store's tag counts and its write of one asset's tags, shared by the tag commands
// and the label commands of the folder classification.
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

// The tag name as stored: surrounding white space, then every leading '#', then white space
// again removed. Fails with the user's text when the result is empty, longer than 40 scalar
// values or holds a control character.
Result<std::string> clean_tag_name(std::string_view raw);

// Replaces the asset's tags of one source ("manual" or "auto") by `names`, all or nothing:
// names are found regardless of ASCII case or made as tags of that source; removed tags are
// recorded as rejections; newly given tags are queued for labelling; the protected "#ai生成" of
// a replicated asset is never removed. Locks the database by itself.
Result<void> replace_asset_tags(db::Database& db, std::string_view asset_id,
                                const std::vector<std::string>& names, std::string_view source);

}  // namespace qv::core::labels
