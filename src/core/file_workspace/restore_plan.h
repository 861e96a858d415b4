// What a restore would do with each side record a scan accepted, decided against the library
// without changing it, and the token that fingerprints the whole outcome: the restore itself
// recomputes the token and acts only when it is unchanged.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/file_workspace/restore_scan.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::file_workspace {

inline constexpr const char* kRestoreImport = "import";
inline constexpr const char* kRestoreExisting = "existing";
inline constexpr const char* kRestoreRelink = "relink";
inline constexpr const char* kRestoreBlocked = "blocked";

struct RestorePlan {
  std::string token;               // 64 lower-case hex digits
  std::vector<RestoreItem> items;  // one per accepted record in scan order, then the refusals
  static constexpr auto json_record =
      json::record({.name = "RestorePlan"}, json::field("token", &RestorePlan::token),
                   json::field("items", &RestorePlan::items));
};

// The token is the SHA-256 of the compact JSON "[" items "," lines "]", where each accepted
// record adds the line [record file digest, record's content digest, the asset's stored path as
// stored or null, the library's fingerprint of the asset or null]. So it changes with any item
// and with any of those bytes, paths and fingerprints.
//
// Decides each accepted record's action ("import", "existing", "relink" or "blocked" with its
// reason) on `conn`, whose lock the caller holds; reads only. Database failures are Db errors.
Result<RestorePlan> plan_restore_actions(db::DbConn& conn,
                                         const std::vector<ScannedRecord>& records,
                                         const std::vector<RestoreItem>& refusals);

// Scans `root` without the database lock, then plans under it. Blocking.
Result<RestorePlan> preview_restore(db::Database& db, const std::filesystem::path& root,
                                    bool recursive);

}  // namespace qv::core::file_workspace
