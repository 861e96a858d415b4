/*
 * Turns queued asset changes into JSON record files. A pass reads a batch of queue rows, then for
 * each row checks its token again, gathers the record, settles a content hash, writes the file and
 * deletes the row. The database lock is released while files are hashed and written, so a token
 * that no longer matches is how a change made in between is noticed. queue_all_creative_records
 * gives the assets of one folder fresh queue rows, runs the same pass on those ids and counts the
 * outcome.
 */
#include "core/file_workspace/creative_records.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "core/file_workspace/moves.h"
#include "support/files.h"
#include "support/json_write.h"
#include "support/log.h"
#include "support/paths_text.h"
#include "support/unicode.h"

namespace qv::core::file_workspace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

auto logger() { return log::logger("file_workspace::creative_records"); }

// decide_fingerprint reads size and file_mtime from this row, so both columns have to stay in the
// list.
constexpr const char* kAssetSql =
    "SELECT id,name,ext,size,width,height,duration,rating,source,source_url,created_at,"
    "file_mtime,generation_session_id FROM assets WHERE id=?1";
constexpr const char* kAnalysesSql =
    "SELECT id,kind,payload,provider,created_at FROM analyses WHERE asset_id=?1 ORDER BY id";
constexpr const char* kTagsSql =
    "SELECT t.id,t.name,t.color,at.origin FROM tags t JOIN asset_tags at ON at.tag_id=t.id "
    "WHERE at.asset_id=?1 ORDER BY t.id";
// p.* takes whatever columns prompts has, so a column added to that table reaches the records
// without a change here.
constexpr const char* kPromptsSql =
    "SELECT p.*,ap.role FROM prompts p JOIN asset_prompts ap ON ap.prompt_id=p.id WHERE "
    "ap.asset_id=?1 ORDER BY p.id";

constexpr const char* kMediaChanged = "图片内容已在应用外变化，已保留原创作资料";

// Every row of `sql` (one parameter, the asset id) as an object keyed by column name; the
// object's map keeps the keys in byte order.
Result<std::vector<Json>> row_objects(db::DbConn& conn, const char* sql, const std::string& id) {
  auto st = QV_TRY(conn.prepare_cached(sql));
  // Checked before binding, so SQL with no parameter, or with two, ends in a Db error instead of
  // running with a wrong or missing value.
  const int params = sqlite3_bind_parameter_count(st.raw());
  if (params != 1) {
    return fail(AppError::db(DbError{
        SQLITE_RANGE,
        "Wrong number of parameters passed to query. Got 1, needed " + std::to_string(params)}));
  }
  st.bind(1, id);
  std::vector<Json> rows;
  while (QV_TRY(st.step())) {
    Json row = Json::object();
    for (int i = 0; i < st.column_count(); ++i) {
      // Where two columns share a name, the rightmost one wins, because the later assignment
      // overwrites the earlier.
      const std::string name = sqlite3_column_name(st.raw(), i);
      switch (sqlite3_column_type(st.raw(), i)) {
        case SQLITE_INTEGER:
          row[name] = st.get_i64(i);
          break;
        case SQLITE_FLOAT: {
          const double v = st.get_double(i);
          // JSON has no notation for infinity or NaN, so such a value is recorded as null.
          row[name] = std::isfinite(v) ? Json(v) : Json(nullptr);
          break;
        }
        case SQLITE_TEXT:
          row[name] = text::to_valid_utf8_lossy(st.get_text(i));
          break;
        // NULL and blob columns both end up as null; the bytes of a blob do not reach the record.
        default:
          row[name] = nullptr;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The id becomes a file name: nothing but these characters may reach the file system.
bool safe_record_id(const std::string& id) {
  // An empty id would give the file name ".json".
  if (id.empty()) return false;
  // Dots and slashes are outside the set, so "../x" is refused at its first character and the id
  // cannot leave the folder it is joined to.
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

// The last component of a path text, as the record's "file"; empty when there is none.
std::string file_name_text(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The loop above strips trailing slashes because filename() is empty for a path that ends in
  // one: "/m/a.png/" becomes "/m/a.png" and yields "a.png".
  const fs::path name = fs::path(path).filename();
  if (name.empty() || name == "." || name == ".." || name == "/") return "";
  return text::to_valid_utf8_lossy(name.native());
}

// A missing key, a null, a real or a text gives nullopt, which keeps an unknown size distinct from
// a size of 0.
std::optional<std::int64_t> integer_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The token identifies one version of the queued change. Updates and deletes of the queue row
// match on it, so work done for an older version cannot touch a newer one.
struct QueueRow {
  std::string asset_id;
  std::string token;
  std::optional<std::string> source_path;
};

// The size and mtime are the values the asset row held when the hash was stored, not the result of
// a stat call.
struct StoredFingerprint {
  std::string sha256;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> mtime;
};

struct FileStamp {
  off_t size;
  timespec mtime;
};

// Uses stat, which follows links, so a linked media file is stamped by its target.
Result<FileStamp> stamp_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(AppError::io_errno(errno));
  return FileStamp{st.st_size, st.st_mtim};
}

// Only ENOENT counts as gone. A permission or read error must not pass for a missing file, since
// that would let the stored hash stand in for it.
bool is_not_found(const AppError& e) {
  return e.io_error() != nullptr && e.io_error()->code == ENOENT;
}

// The media's fingerprint for the record: the file's own hash when it is stable and agrees with
// what the library knows of it (then remembered), the stored one when the file is gone.
Result<std::string> decide_fingerprint(db::Database& db, const QueueRow& row, const Json& record,
                                       const fs::path& source) {
  // at() throws when the key is absent, so a tombstone record, which has no "asset", must not be
  // passed in.
  const Json& asset = record.at("asset");
  const auto size = integer_member(asset, "size");
  const auto mtime = integer_member(asset, "file_mtime");
  std::optional<StoredFingerprint> stored;
  std::optional<std::string> external;
  {
    // The lock ends with this block, so hashing a large file does not keep other database users
    // waiting.
    auto conn = db.lock();
    stored = QV_TRY(conn.query_optional(
        "SELECT sha256,asset_size,asset_mtime FROM creative_file_fingerprints WHERE asset_id=?1",
        [](const db::Statement& s) {
          return StoredFingerprint{s.get_text(0), s.get_opt_i64(1), s.get_opt_i64(2)};
        },
        row.asset_id));
    external = QV_TRY(conn.query_optional(
        "SELECT fingerprint FROM external_assets WHERE asset_id=?1",
        [](const db::Statement& s) { return s.get_text(0); }, row.asset_id));
  }

  auto before = stamp_of(source);
  if (!before) {
    if (!is_not_found(before.error())) return fail(before.error());
    // The last stored hash still identifies media that is gone; without one the row fails and
    // stays queued.
    if (stored) return stored->sha256;
    return fail(other_error("原文件不可用且尚无内容指纹，已保留待保存资料"));
  }
  const std::string hash = QV_TRY(fingerprint_file(source));
  // The stamps before and after enclose the hashing. If size or mtime differs, the hash may mix
  // old and new content, so it is thrown away and the row waits for a later pass.
  const FileStamp after = QV_TRY(stamp_of(source));
  if (after.size != before->size || after.mtime.tv_sec != before->mtime.tv_sec ||
      after.mtime.tv_nsec != before->mtime.tv_nsec) {
    return fail(other_error("图片正在变化，创作资料等待重试"));
  }
  // An external asset is compared with its registered fingerprint alone. For others the stored
  // hash binds only while the asset row's size and mtime are as they were when it was stored.
  // Stored (h1, 100, 5) against a row with (100, 5) and hash h2 fails; once the row says (120, 9),
  // h2 is accepted and replaces h1. Two unknown values compare as equal.
  if (external) {
    if (hash != *external) return fail(other_error(kMediaChanged));
  } else if (stored && stored->size == size && stored->mtime == mtime && stored->sha256 != hash) {
    // The library did not change the file, yet its content did: keep the record on disk.
    return fail(other_error(kMediaChanged));
  }
  auto conn = db.lock();
  // The conditions sit inside the statement, so the hash is stored only if the asset still exists
  // and the queue row still has this token. Otherwise nothing changes and the count is 0.
  const auto changed = QV_TRY(conn.execute(
      "INSERT INTO creative_file_fingerprints(asset_id,sha256,asset_size,asset_mtime) SELECT "
      "?1,?2,?3,?4 WHERE EXISTS(SELECT 1 FROM assets WHERE id=?1) AND EXISTS(SELECT 1 FROM "
      "creative_file_queue WHERE asset_id=?1 AND token=?5) ON CONFLICT(asset_id) DO UPDATE SET "
      "sha256=excluded.sha256,asset_size=excluded.asset_size,asset_mtime=excluded.asset_mtime",
      row.asset_id, hash, size, mtime, row.token));
  if (changed == 0) return fail(other_error("资料已更新，等待重新保存"));
  return hash;
}

// The ".quorvelle" folder beside the media, when it can be used: it exists or was made, and it
// really lies inside the media's folder (a link out of it is not followed).
std::optional<fs::path> folder_beside(files::FileEnv& env, const fs::path& source) {
  const fs::path media_dir = source.parent_path();
  std::error_code ec;
  // The media folder has to exist already; otherwise create_folders could rebuild the path of a
  // folder that is currently missing.
  if (media_dir.empty() || !fs::is_directory(media_dir, ec)) return std::nullopt;
  const fs::path records = media_dir / ".quorvelle";
  if (!files::create_folders(env, records)) return std::nullopt;
  // Both paths are resolved before they are compared, because ".quorvelle" may itself be a link.
  const fs::path real_records = fs::canonical(records, ec);
  if (ec) return std::nullopt;
  const fs::path real_media = fs::canonical(media_dir, ec);
  if (ec) return std::nullopt;
  // The second test refuses a ".quorvelle" that resolves to the media folder itself, for example a
  // link to ".", which would put records among the media.
  if (!path_within_folder(real_records, real_media) ||
      text::normalize_path_text(real_records) == text::normalize_path_text(real_media)) {
    return std::nullopt;
  }
  return real_records;
}

// The row must have a source_path, as it is dereferenced on both ways through; the pass drops rows
// without one before calling.
Result<void> write_record(files::FileEnv& env, const fs::path& records_dir, const QueueRow& row,
                          Json record) {
  const std::string file_name = row.asset_id + ".json";
  const fs::path local = records_dir / file_name;
  std::error_code ec;
  // Once an asset has a local copy, it stays the place of that asset's record.
  if (!fs::exists(fs::symlink_status(local, ec))) {
    if (auto beside = folder_beside(env, fs::path(*row.source_path))) {
      // A failed write here is not reported. Control falls through to the local copy, and only
      // that result reaches the caller.
      if (write_file_atomically(env, *beside / file_name, record)) return {};
    }
  }
  record["source_path"] = text::to_valid_utf8_lossy(*row.source_path);
  record["storage"] = "local";
  return write_file_atomically(env, local, record);
}

// Does nothing when the token has changed, so an old failure cannot mark a newer change. The error
// text also moves the row behind the unfailed ones in the next batch.
Result<void> mark_failed(db::Database& db, const QueueRow& row, const AppError& error) {
  auto conn = db.lock();
  QV_TRY(conn.execute("UPDATE creative_file_queue SET error=?3 WHERE asset_id=?1 AND token=?2",
                      row.asset_id, row.token, format_app_error(error)));
  return {};
}

}  // namespace

std::mutex& creative_files_lock(db::Database& db) { return db.library_locks().creative_files; }

Result<Json> gather_creative_record(db::DbConn& conn, const std::string& asset_id) {
  auto assets = QV_TRY(row_objects(conn, kAssetSql, asset_id));
  if (assets.empty()) {
    // nlohmann turns a list of pairs whose first elements are strings into an object, not an
    // array.
    return Json{{"asset_id", asset_id}, {"deleted", true}, {"version", 1}};
  }
  Json record = Json::object();
  // The four reads are separate statements; the lock the caller holds on the connection is what
  // makes them one consistent picture.
  record["asset"] = std::move(assets.front());
  record["analyses"] = QV_TRY(row_objects(conn, kAnalysesSql, asset_id));
  record["tags"] = QV_TRY(row_objects(conn, kTagsSql, asset_id));
  record["prompts"] = QV_TRY(row_objects(conn, kPromptsSql, asset_id));
  record["version"] = 2;
  return record;
}

Result<void> write_file_atomically(files::FileEnv& env, const fs::path& target, const Json& value) {
  const fs::path folder = target.parent_path();
  if (folder.empty()) return fail(other_error("缺少资料目录"));
  QV_TRY(files::create_folders(env, folder));
  // The text is complete before the target is touched, so a value that cannot be written leaves
  // the old file in place.
  auto text = qv::json::write_pretty(value);
  if (!text) return fail(app_error_from_json(text.error()));
  return files::atomic_write_file_unique_tmp(env, target, *text);
}

Result<std::uint64_t> export_creative_records(db::Database& db, const fs::path& records_dir,
                                              const std::optional<std::vector<std::string>>& ids) {
  std::lock_guard files_guard(creative_files_lock(db));
  std::vector<QueueRow> batch;
  {
    std::optional<std::string> filter;
    std::int64_t limit = 64;
    if (ids) {
      auto list = qv::json::write_compact(Json(*ids));
      if (!list) return fail(app_error_from_json(list.error()));
      filter = std::move(*list);
      // asset_id is unique in the queue, so the number of ids is a sufficient limit. An empty list
      // gives the filter "[]" and limit 0 and selects nothing, unlike a missing list, which
      // selects from the whole queue.
      limit = static_cast<std::int64_t>(ids->size());
    }
    auto conn = db.lock();
    // "error IS NOT NULL" is 0 for fresh rows and 1 for failed ones, so rows that keep failing
    // cannot crowd new changes out of the 64 places. Within each group the order is by rowid.
    batch = QV_TRY(conn.query_all(
        "SELECT asset_id,token,source_path FROM creative_file_queue WHERE (?1 IS NULL OR asset_id "
        "IN (SELECT value FROM json_each(?1))) ORDER BY error IS NOT NULL,rowid LIMIT ?2",
        [](const db::Statement& s) {
          return QueueRow{s.get_text(0), s.get_text(1), s.get_opt_text(2)};
        },
        filter, limit));
  }

  std::uint64_t written = 0;
  for (const auto& row : batch) {
    if (!safe_record_id(row.asset_id)) continue;
    Json record;
    {
      // The token check and the gathering share one lock, so the record belongs to exactly the
      // version the token names.
      auto conn = db.lock();
      const auto token = QV_TRY(conn.query_optional(
          "SELECT token FROM creative_file_queue WHERE asset_id=?1",
          [](const db::Statement& s) { return s.get_text(0); }, row.asset_id));
      if (!token || *token != row.token) continue;  // a newer change; a later pass takes it
      record = QV_TRY(gather_creative_record(conn, row.asset_id));
    }
    // Without a media path there is no place or file name to record, so the row is removed and not
    // counted as written.
    if (!row.source_path) {
      auto conn = db.lock();
      QV_TRY(conn.execute("DELETE FROM creative_file_queue WHERE asset_id=?1 AND token=?2",
                          row.asset_id, row.token));
      continue;
    }
    record["file"] = file_name_text(*row.source_path);
    // A tombstone has no "asset" to compare against and no content left to hash.
    if (record.contains("deleted")) {
      record["sha256"] = nullptr;
    } else {
      auto fingerprint = decide_fingerprint(db, row, record, fs::path(*row.source_path));
      if (!fingerprint) {
        // A fingerprint failure stays with its row and the batch goes on; only a database error
        // while noting it ends the pass.
        QV_TRY(mark_failed(db, row, fingerprint.error()));
        continue;
      }
      record["sha256"] = *fingerprint;
    }
    if (auto done = write_record(db.file_env(), records_dir, row, std::move(record)); !done) {
      QV_TRY(mark_failed(db, row, done.error()));
      logger()->warn("creative metadata export pending for {}: {}", row.asset_id,
                     format_app_error(done.error()));
      continue;
    }
    auto conn = db.lock();
    // Adds 0 if the asset was queued again while its file was being written. That file is already
    // outdated, but the row with the new token remains and a later pass writes it again.
    written += static_cast<std::uint64_t>(
        QV_TRY(conn.execute("DELETE FROM creative_file_queue WHERE asset_id=?1 AND token=?2",
                            row.asset_id, row.token)));
  }
  return written;
}

fs::path creative_records_dir(const fs::path& config_file) {
  return config_file.parent_path() / "creative-records";
}

Result<SavedRecordsSummary> queue_all_creative_records(db::Database& db,
                                                       const fs::path& records_dir,
                                                       const fs::path& root) {
  std::error_code ec;
  const fs::path folder = fs::canonical(root, ec);
  if (ec) return fail(AppError::io(ec));
  if (!fs::is_directory(folder, ec)) return fail(other_error("请选择文件夹"));
  const std::string folder_key = text::normalize_path_text(folder);

  std::vector<std::pair<std::string, std::string>> stored;
  {
    auto conn = db.lock();
    stored = QV_TRY(conn.query_all("SELECT id,store_path FROM assets WHERE store_path IS NOT NULL",
                                   [](const db::Statement& s) {
                                     return std::pair{s.get_text(0), s.get_text(1)};
                                   }));
  }
  std::vector<std::pair<std::string, std::string>> selected;
  for (auto& [id, path] : stored) {
    // Comparing the parent for equality leaves subfolders out: with root "/a", "/a/x.png" is
    // selected and "/a/b/y.png" is not.
    if (text::normalize_path_text(fs::path(path).parent_path()) == folder_key) {
      selected.emplace_back(std::move(id), std::move(path));
    }
  }
  std::vector<std::string> ids;
  {
    auto conn = db.lock();
    for (const auto& [id, path] : selected) {
      // The new token stops a pass that read the old row from deleting this one, and clearing the
      // error puts the row back among the fresh ones.
      QV_TRY(
          conn.execute("INSERT INTO creative_file_queue(asset_id,token,source_path) "
                       "VALUES(?1,hex(randomblob(16)),?2) ON CONFLICT(asset_id) DO UPDATE SET "
                       "token=excluded.token,source_path=excluded.source_path,error=NULL",
                       id, path));
      ids.push_back(id);
    }
  }
  // The database lock is released by now, as the pass takes creative_files_lock first. Its count
  // is not used, because a background pass may have written some of these rows already; the queue
  // is asked instead.
  QV_TRY(export_creative_records(db, records_dir, ids));

  SavedRecordsSummary out;
  out.total = ids.size();
  {
    auto list = qv::json::write_compact(Json(ids));
    if (!list) return fail(app_error_from_json(list.error()));
    auto conn = db.lock();
    out.pending = static_cast<std::uint64_t>(QV_TRY(conn.query_value<std::int64_t>(
        "SELECT count(*) FROM creative_file_queue WHERE asset_id IN (SELECT value FROM "
        "json_each(?1))",
        *list)));
  }
  // Independent of the pending count: an asset whose export failed but which has an older local
  // copy is counted in both. A path that cannot be checked counts as having none.
  for (const auto& id : ids) {
    if (fs::is_regular_file(records_dir / (id + ".json"), ec)) ++out.local;
  }
  return out;
}

}  // namespace qv::core::file_workspace
