// The labelling store's write of one asset's tags, shared by the tag commands and the label
// commands of the folder classification.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::labels {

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
