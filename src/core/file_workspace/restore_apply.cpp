/*
 * Carries out a restore that was previewed: the folder is scanned and planned again, and rows are
 * written only when the new plan's token equals the caller's. An import passes through the asset,
 * analysis, tag and prompt inserts; a relink only updates the asset's paths. Both end in the same
 * step, which records fingerprints and reference paths. The helpers share one connection and its
 * open transaction, so an error from one of them returns before the commit. The file lock comes
 * first, then the scan, then the database lock, so the scan runs without holding the database.
 */
#include "core/file_workspace/restore_apply.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/file_workspace/creative_records.h"
#include "core/file_workspace/external_preview.h"
#include "core/file_workspace/media_identity.h"
#include "core/file_workspace/moves.h"
#include "core/file_workspace/restore_plan.h"
#include "core/file_workspace/restore_scan.h"
#include "media/probe.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/unicode.h"

namespace qv::core::file_workspace {
namespace fs = std::filesystem;

namespace {

// The same seven kinds as kCheckedKinds in restore_record.cpp, and the two lists must agree. A
// kind added only here would have its payload checked for the first time inside the transaction,
// where a bad one aborts the whole restore instead of refusing one record.
constexpr std::array<std::string_view, 7> kRestoredKinds = {
    "ocr", "layout", "caption", "keywords", "annotation", "generation_meta", "inspiration_card"};

// An id from a record may be kept as a row id only when it could be one of ours.
bool usable_id(const std::string& id) {
  // The limit counts bytes: 128 pass, 129 do not. An id refused here is no error; the callers make
  // a new one.
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Result<void> insert_asset(db::DbConn& conn, const Record& r, const std::string& media_text,
                          const std::optional<std::string>& thumb, const media::ProbeMeta& meta,
                          bool video) {
  const auto& a = r.asset;
  // A picture has no duration; the probe reports it as 0.
  const std::optional<double> duration = video ? std::optional(meta.duration) : std::nullopt;
  // ?4 is bound once and fills both origin_path and store_path. Extension, size and dimensions
  // come from the probe of the file just found, while name, rating, source and times come from the
  // record. The paths inside the record are not used.
  QV_TRY(conn.execute(
      "INSERT INTO assets(id,name,ext,origin_path,store_path,thumb_path,size,width,height,"
      "duration,rating,source,source_url,created_at,file_mtime,generation_session_id,"
      "library_hidden) VALUES(?1,?2,?3,?4,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,1)",
      a.id, a.name, meta.ext, media_text, thumb, static_cast<std::int64_t>(meta.size),
      static_cast<std::int64_t>(meta.width), static_cast<std::int64_t>(meta.height), duration,
      a.rating, a.source, a.source_url, a.created_at, a.file_mtime, a.generation_session_id));
  return {};
}

Result<void> insert_analyses(db::DbConn& conn, const Record& r) {
  for (const auto& analysis : r.analyses) {
    // Other kinds are passed over without an error, so an unknown kind does not stop the restore.
    if (std::find(kRestoredKinds.begin(), kRestoredKinds.end(), analysis.kind) ==
        kRestoredKinds.end()) {
      continue;
    }
    // Parsed only to check its shape; the record's own text is what gets stored.
    const auto payload = QV_TRY(json::parse_json_result(analysis.payload));
    if (!payload.is_object()) return fail(other_error("分析资料必须是 JSON 对象"));
    const bool taken = QV_TRY(
        conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM analyses WHERE id=?1)", analysis.id));
    // Each row is inserted before the next id is checked, so two analyses with the same id in one
    // record both survive: the second finds the first and gets a new id.
    const std::string id =
        usable_id(analysis.id) && !taken ? analysis.id : ids::new_ulid(conn.clock());
    QV_TRY(conn.execute(
        "INSERT INTO analyses(id,asset_id,kind,payload,provider,created_at) "
        "VALUES(?1,?2,?3,?4,?5,?6)",
        id, r.asset.id, analysis.kind, analysis.payload, analysis.provider, analysis.created_at));
  }
  return {};
}

Result<void> insert_tags(db::DbConn& conn, const Record& r) {
  for (const auto& tag : r.tags) {
    const std::string name(text::trim_white_space(tag.name));
    if (name.empty() || name.size() > 1000) return fail(other_error("标签名称无效"));
    // Tags are matched by trimmed name, so " red " joins an existing "red" under that tag's id.
    // The record's colour is meant for a tag that is new here.
    auto id = QV_TRY(conn.query_optional(
        "SELECT id FROM tags WHERE name=?1", [](const db::Statement& s) { return s.get_text(0); },
        name));
    const std::string tag_id = id ? *id : ids::new_ulid(conn.clock());
    QV_TRY(conn.execute("INSERT OR IGNORE INTO tags(id,name,color) VALUES(?1,?2,?3)", tag_id, name,
                        tag.color));
    // The record's own tag ids and origins are not trusted: a restored assignment is manual.
    QV_TRY(conn.execute(
        "INSERT OR IGNORE INTO asset_tags(asset_id,tag_id,origin) VALUES(?1,?2,'manual')",
        r.asset.id, tag_id));
  }
  return {};
}

Result<void> insert_prompts(db::DbConn& conn, const Record& r) {
  for (const auto& prompt : r.prompts) {
    const auto body = QV_TRY(conn.query_optional(
        "SELECT body FROM prompts WHERE id=?1",
        [](const db::Statement& s) { return s.get_text(0); }, prompt.id));
    // The same id with the same body is the same prompt, shared; another body is another prompt.
    const bool keep_id = usable_id(prompt.id) && (!body || *body == prompt.body);
    // An id unknown here is kept. A known id with an equal body is kept too, the insert is
    // ignored, and only the link to the asset is added. A known id with another body gets a new
    // id, so the local prompt is neither changed nor wrongly linked.
    const std::string id = keep_id ? prompt.id : ids::new_ulid(conn.clock());
    QV_TRY(conn.execute(
        "INSERT OR IGNORE INTO prompts(id,title,body,kind,source_model,created_at,updated_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7)",
        id, prompt.title, prompt.body, prompt.kind, prompt.source_model, prompt.created_at,
        prompt.updated_at));
    QV_TRY(conn.execute(
        "INSERT OR IGNORE INTO asset_prompts(asset_id,prompt_id,role) VALUES(?1,?2,?3)", r.asset.id,
        id, prompt.role));
  }
  return {};
}

// The rows that make the asset a reference to the matched file and record what was restored.
Result<void> record_reference(db::DbConn& conn, const Record& r,
                              const std::optional<std::string>& old_path,
                              const std::string& media_text) {
  const std::string& id = r.asset.id;
  // An upsert, because a relinked asset may already have this row.
  QV_TRY(conn.execute(
      "INSERT INTO external_assets(asset_id,fingerprint) VALUES(?1,?2) ON CONFLICT(asset_id) DO "
      "UPDATE SET fingerprint=excluded.fingerprint",
      id, r.sha256));
  // A relink keeps the old stored path as a reference beside the new one. An import has no old
  // path, since it was looked up before the asset row existed.
  std::vector<std::string> paths;
  if (old_path) paths.push_back(*old_path);
  paths.push_back(media_text);
  for (const auto& path : paths) {
    const bool taken = QV_TRY(conn.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM external_asset_paths WHERE path=?1 AND asset_id<>?2)", path,
        id));
    // Fails rather than skips, because one path must not lead to two assets. The same path held by
    // this asset passes and is absorbed by the OR IGNORE below.
    if (taken) return fail(other_error("引用路径已属于其他素材，未执行恢复"));
    QV_TRY(conn.execute("INSERT OR IGNORE INTO external_asset_paths(asset_id,path) VALUES(?1,?2)",
                        id, path));
  }
  QV_TRY(
      conn.execute("INSERT INTO creative_file_fingerprints(asset_id,sha256,asset_size,asset_mtime) "
                   "VALUES(?1,?2,?3,?4) ON CONFLICT(asset_id) DO UPDATE SET sha256=excluded.sha256,"
                   "asset_size=excluded.asset_size,asset_mtime=excluded.asset_mtime",
                   id, r.sha256, r.asset.size, r.asset.file_mtime));
  // The writes above queued an export; the record on disk already holds this content.
  QV_TRY(conn.execute("DELETE FROM creative_file_queue WHERE asset_id=?1", id));
  return {};
}

}  // namespace

Result<RestoreCounts> apply_restore(db::Database& db, const fs::path& library_root,
                                    const fs::path& root, bool recursive,
                                    const std::string& token) {
  std::lock_guard files_guard(creative_files_lock(db));
  const RestoreScan scan = QV_TRY(scan_restore_folder(root, recursive));

  auto conn = db.lock();
  // Planning happens inside the transaction that later writes, so the plan and the writes see the
  // same library. Being deferred, it takes no write lock until the first write, and a token
  // mismatch ends it with nothing written.
  auto tx = QV_TRY(conn.transaction(db::TxMode::Deferred));
  const RestorePlan plan = QV_TRY(plan_restore_actions(conn, scan.records, scan.refusals));
  if (plan.token != token) return fail(other_error("文件或本机记录已变化，请重新预览后恢复"));

  RestoreCounts counts;
  // The plan lists accepted records first, in scan order, then the refusals, so index i means the
  // same record in both lists. With 3 records and 2 refusals the plan has 5 items and n is 3.
  const std::size_t n = std::min(plan.items.size(), scan.records.size());
  for (std::size_t i = 0; i < n; ++i) {
    const RestoreItem& item = plan.items[i];
    const bool import = item.action == kRestoreImport;
    if (!import && item.action != kRestoreRelink) continue;
    const ScannedRecord& x = scan.records[i];
    const Record& r = x.record;
    const std::string media_text = text::to_valid_utf8_lossy(x.media_path.native());

    const media::ProbeMeta meta = QV_TRY(media::probe_media(x.media_path));
    std::optional<std::string> thumb;
    // A missing preview is not a failure: thumb stays empty and thumb_path is written as null.
    if (auto preview = external_file_preview(db.file_env(), library_root, x.media_path)) {
      thumb = text::to_valid_utf8_lossy(preview->native());
    }
    // Hashed again after the probe and the preview, so a file replaced since the scan ends the
    // restore instead of being stored under the record's digest.
    if (QV_TRY(fingerprint_file(x.media_path)) != r.sha256) {
      return fail(other_error("图片在恢复期间发生变化，请重新预览"));
    }
    const auto old_row = QV_TRY(conn.query_optional(
        "SELECT store_path FROM assets WHERE id=?1",
        [](const db::Statement& s) { return s.get_opt_text(0); }, r.asset.id));
    // No row and a row with a null path both become "no old path". This must be read before the
    // update below, which overwrites store_path and would lose the old location.
    const std::optional<std::string> old_path = old_row ? *old_row : std::nullopt;

    if (import) {
      QV_TRY(insert_asset(conn, r, media_text, thumb, meta, has_video_extension(x.media_path)));
      QV_TRY(insert_analyses(conn, r));
      QV_TRY(insert_tags(conn, r));
      QV_TRY(insert_prompts(conn, r));
      ++counts.imported;
    } else {
      // ?2 fills both paths; the asset's other columns keep their local values.
      QV_TRY(
          conn.execute("UPDATE assets SET store_path=?2,thumb_path=?3,origin_path=?2 WHERE id=?1",
                       r.asset.id, media_text, thumb));
      ++counts.relinked;
    }
    QV_TRY(record_reference(conn, r, old_path, media_text));
  }
  QV_TRY(tx.commit());
  return counts;
}

}  // namespace qv::core::file_workspace
