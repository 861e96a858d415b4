/*
 * Decides what a restore would do with each scanned record and condenses the outcome into a token.
 * It loads the owners of all known paths, counts ids and media files that occur twice, then
 * settles each record by a chain of tests against the library. The refusals follow the decided
 * items, and the hash covers both the items and the raw facts behind the decisions. The preview
 * and the restore itself call the same planner, so an unchanged folder and library give the same
 * token in both.
 */
#include "core/file_workspace/restore_plan.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <utility>

#include "support/json_write.h"
#include "support/paths_text.h"
#include "support/unicode.h"

namespace qv::core::file_workspace {
namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// These texts are serialized with the items and so enter the token: after a change of wording, a
// token from an earlier preview no longer matches.
constexpr const char* kImportMessage = "恢复图片描述、生成参数、标签与提示词";
constexpr const char* kExistingMessage = "已登记，保留本机创作资料";
constexpr const char* kRelinkMessage = "修复失效引用，保留本机创作资料与项目关联";
constexpr const char* kDuplicateMessage = "素材身份或路径重复，保留现有记录";
constexpr const char* kFingerprintConflict = "本机记录与随图资料的内容指纹冲突";
constexpr const char* kStillThere = "原位置仍有文件或暂时无权读取，请先检查原位置";

// Path key -> the assets that hold that path.
using PathOwners = std::unordered_multimap<std::string, std::string>;

// The query must select the id first and the path second. Paths are normalized into keys so that
// they compare with the keys built in the planner.
Result<PathOwners> load_owners(db::DbConn& conn, const char* sql) {
  auto rows = QV_TRY(conn.query_all(sql, [](const db::Statement& s) {
    return std::pair{s.get_text(0), s.get_text(1)};
  }));
  PathOwners owners;
  owners.reserve(rows.size());
  for (auto& [id, path] : rows) {
    owners.emplace(text::normalize_path_text(fs::path(path)), std::move(id));
  }
  return owners;
}

// An asset that holds its own path is no conflict. The whole range is searched, because the asset
// itself may come first and another owner after it.
bool held_by_other(const PathOwners& owners, const std::string& key, const std::string& id) {
  auto [first, last] = owners.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second != id) return true;
  }
  return false;
}

// Whether the old stored file may still be there: it answers, or cannot be asked.
bool stored_file_answers(const std::string& stored) {
  struct stat st;
  if (::stat(stored.c_str(), &st) == 0) return true;
  // Only ENOENT counts as gone. A denied folder (EACCES) counts as still there, so its asset is
  // not relinked; a dangling link gives ENOENT, since stat follows links.
  return errno != ENOENT;
}

std::string lossy(const std::string& text) { return text::to_valid_utf8_lossy(text); }

}  // namespace

Result<RestorePlan> plan_restore_actions(db::DbConn& conn,
                                         const std::vector<ScannedRecord>& records,
                                         const std::vector<RestoreItem>& refusals) {
  const PathOwners stored_owners =
      QV_TRY(load_owners(conn, "SELECT id,store_path FROM assets WHERE store_path IS NOT NULL"));
  const PathOwners referenced_owners =
      QV_TRY(load_owners(conn, "SELECT asset_id,path FROM external_asset_paths"));

  // Counted over all records before any decision, so both records of a clashing pair are blocked,
  // not just the second.
  std::map<std::string, int> per_id;
  std::map<fs::path, int> per_media;
  for (const auto& x : records) {
    ++per_id[x.record.asset.id];
    ++per_media[x.media_path];
  }

  RestorePlan plan;
  OJson lines = OJson::array();
  for (const auto& x : records) {
    const std::string& id = x.record.asset.id;
    const auto current = QV_TRY(conn.query_optional(
        "SELECT store_path FROM assets WHERE id=?1",
        [](const db::Statement& s) { return s.get_opt_text(0); }, id));
    // LIMIT 1 yields a single digest even when both tables hold one for the asset.
    const auto local = QV_TRY(conn.query_optional(
        "SELECT sha256 FROM creative_file_fingerprints WHERE asset_id=?1 UNION ALL SELECT "
        "fingerprint FROM external_assets WHERE asset_id=?1 LIMIT 1",
        [](const db::Statement& s) { return s.get_text(0); }, id));
    const std::optional<std::string> stored = current ? *current : std::nullopt;
    const std::string p = text::normalize_path_text(x.media_path);
    const std::optional<std::string> q =
        stored ? std::optional(text::normalize_path_text(fs::path(*stored))) : std::nullopt;

    const bool duplicate =
        per_id[id] > 1 || per_media[x.media_path] > 1 || held_by_other(stored_owners, p, id) ||
        held_by_other(referenced_owners, p, id) || (q && held_by_other(referenced_owners, *q, id));
    std::string action = kRestoreBlocked;
    std::string message;
    // The first test that holds wins, so a duplicate is blocked even if it could be imported.
    // Example: the library stores /a/x.png and the match is /b/x.png. While /a/x.png answers, the
    // record is blocked; once stat reports ENOENT, it becomes a relink.
    if (duplicate) {
      message = kDuplicateMessage;
    } else if (local && *local != x.record.sha256) {
      message = kFingerprintConflict;
    } else if (!current) {
      action = kRestoreImport;
      message = kImportMessage;
    } else if (!stored) {
      action = kRestoreRelink;
      message = kRelinkMessage;
    } else if (*q == p) {
      action = kRestoreExisting;
      message = kExistingMessage;
    } else if (stored_file_answers(*stored)) {
      message = kStillThere;
    } else {
      action = kRestoreRelink;
      message = kRelinkMessage;
    }
    plan.items.push_back(RestoreItem{.record_path = x.record_path,
                                     .file = text::to_valid_utf8_lossy(x.media_path.native()),
                                     .asset_id = id,
                                     .action = std::move(action),
                                     .message = std::move(message)});
    // A missing path or fingerprint is written as null, which keeps it distinct from an empty text
    // in the token.
    lines.push_back(OJson::array({x.record_digest, x.record.sha256,
                                  stored ? OJson(lossy(*stored)) : OJson(nullptr),
                                  local ? OJson(lossy(*local)) : OJson(nullptr)}));
  }
  // Must stay behind the accepted records: apply_restore pairs items with scan records by index.
  plan.items.insert(plan.items.end(), refusals.begin(), refusals.end());
  // The reply and the token are written from the same texts, which must never fail to write.
  for (auto& item : plan.items) {
    item.record_path = lossy(item.record_path);
    item.file = lossy(item.file);
    if (item.asset_id) item.asset_id = lossy(*item.asset_id);
    item.message = lossy(item.message);
  }

  const auto items_text = json::write_json_text(plan.items);
  if (!items_text) return fail(other_error("json: " + items_text.error()));
  const auto lines_text = json::write_compact(lines);
  if (!lines_text) return fail(other_error("json: " + lines_text.error()));
  plan.token = sha256_hex("[" + *items_text + "," + *lines_text + "]");
  return plan;
}

Result<RestorePlan> preview_restore(db::Database& db, const fs::path& root, bool recursive) {
  // The scan hashes media files: it runs before the database is locked.
  auto scan = QV_TRY(scan_restore_folder(root, recursive));
  auto conn = db.lock();
  return plan_restore_actions(conn, scan.records, scan.refusals);
}

}  // namespace qv::core::file_workspace
