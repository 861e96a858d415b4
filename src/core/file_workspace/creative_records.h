// Side records: the JSON file "<asset id>.json" in a ".quorvelle" folder beside each stored
// media file, from which a library can be rebuilt. The schema's triggers queue every change of an
// asset (its row, analyses, tags, prompts) in `creative_file_queue`; an export pass turns queued
// rows into files. A record that cannot go beside its media goes to the local records folder
// ("creative-records" in the application data directory) instead, and stays there.
//
// Record of an existing asset (every object's keys in ascending byte order):
//   {"analyses": [...], "asset": {...}, "file": "<media file name>", "prompts": [...],
//    "sha256": "<hex of the media>", "tags": [...], "version": 2}
// Record of a deleted asset:
//   {"asset_id": "...", "deleted": true, "file": "...", "sha256": null, "version": 1}
// A local copy carries "source_path" (the media path) and "storage": "local" as well.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::file_workspace {

// The lock of `db`'s side records and the files they describe: held by a whole export pass, a
// whole restore and a whole project deletion, so that none of them sees another half done.
// Always taken before the database lock, never while holding it.
std::mutex& creative_files_lock(db::Database& db);

// The database part of an asset's side record (everything but "file", "sha256", "source_path"
// and "storage"), or the tombstone {"asset_id", "deleted": true, "version": 1} when the asset row
// is gone. Runs on the caller's locked connection; database failures are Db errors.
Result<nlohmann::json> gather_creative_record(db::DbConn& conn, const std::string& asset_id);

// Writes `value` pretty-printed (two-space indent, no final line feed) to `target` through a
// uniquely named temporary in the same folder that is fsynced and renamed over it, so readers
// see the old or the new file whole. Missing folders are created. A target without a folder is
// Other "缺少资料目录"; file failures are Io; a value that cannot be written is "json: ...".
Result<void> write_file_atomically(files::FileEnv& env, const std::filesystem::path& target,
                                   const nlohmann::json& value);

// One export pass: takes `creative_files_lock`, reads up to 64 queued rows (with `asset_ids`:
// exactly the queued rows of those assets), writes each row's record beside its media file or
// to the local copy in `records_dir`, and removes the rows it wrote. A row that fails keeps its
// place with the failure's text in `error` and is retried by a later pass; a row whose token
// changed meanwhile is left for a later pass. Returns the number of rows removed after a write.
// Fails only when the queue itself cannot be read or updated. Blocking; never call with the
// database lock held.
Result<std::uint64_t> export_creative_records(
    db::Database& db, const std::filesystem::path& records_dir,
    const std::optional<std::vector<std::string>>& asset_ids = std::nullopt);

// The folder "creative-records" beside the data-folder configuration file.
std::filesystem::path creative_records_dir(const std::filesystem::path& config_file);

struct SavedRecordsSummary {
  std::uint64_t total = 0;    // assets whose stored file lies directly in the folder
  std::uint64_t pending = 0;  // of those, still queued after the pass
  std::uint64_t local = 0;    // of those, with a local copy in the records folder
  static constexpr auto json_record = json::record(
      {.name = "SavedRecordsSummary"}, json::field("total", &SavedRecordsSummary::total),
      json::field("pending", &SavedRecordsSummary::pending),
      json::field("local", &SavedRecordsSummary::local));
};

// Queues and exports the records of every asset whose stored file lies directly in `root` (not
// in its subfolders). A root that cannot be resolved is the Io error; one that is not a folder is
// Other "请选择文件夹".
Result<SavedRecordsSummary> queue_all_creative_records(db::Database& db,
                                                       const std::filesystem::path& records_dir,
                                                       const std::filesystem::path& root);

}  // namespace qv::core::file_workspace
