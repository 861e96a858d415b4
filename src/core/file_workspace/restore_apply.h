// The restore itself: scan and plan again, act only when the token of the preview still holds,
// and apply every "import" and "relink" in one transaction, all or nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::file_workspace {

struct RestoreCounts {
  std::uint64_t imported = 0;
  std::uint64_t relinked = 0;
  static constexpr auto json_record =
      json::record({.name = "RestoreCounts"}, json::field("imported", &RestoreCounts::imported),
                   json::field("relinked", &RestoreCounts::relinked));
};

// Holds `creative_files_lock` throughout (no side-record export or project deletion meanwhile),
// scans `root`, then under the database lock and inside one transaction plans again and compares
// the plan's token with `token` ("文件或本机记录已变化，请重新预览后恢复" when they differ).
// Imported assets become hidden references to their files where they lie, with the record's
// descriptions, analyses, tags and prompts; relinked assets only get their file reference (and
// preview, made in "external-previews" under `library_root`) pointed at the matched file. Each
// applied asset gets its fingerprint rows and loses its export queue row (its record on disk
// already says this). Any failure rolls every item back. Blocking.
Result<RestoreCounts> apply_restore(db::Database& db, const std::filesystem::path& library_root,
                                    const std::filesystem::path& root, bool recursive,
                                    const std::string& token);

}  // namespace qv::core::file_workspace
