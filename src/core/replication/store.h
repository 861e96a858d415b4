// The replication record store: one folder per record under "video-replication" of the library
// root, each holding `record.json` (pretty JSON, keys sorted, no final line feed), written through
// `record.tmp` so that a reader never sees a torn record. Records of four kinds share it:
// "reference", "case", "douyin" and job records without a kind. Nothing of it is in the database.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "support/app_error.h"

namespace qv {
class Clock;
}
namespace qv::files {
class FileEnv;
}

namespace qv::core::replication {

// The process-wide guards of the store, made once by setup and handed to every caller.
class ReplicationShared {
 public:
  // `replication_write_lock`: held by every read-modify-write of a record (and the preferences
  // write) for its whole duration. It may be held while the running set is locked, never the
  // reverse.
  std::mutex& write_lock() { return write_lock_; }

  // `replication_running_jobs`: the ids whose cloud job runs in this process. Each call locks
  // the set for the one lookup, insertion or removal.
  bool is_running(std::string_view id) const;
  // True when the id was not in the set before.
  bool insert_running(std::string_view id);
  void remove_running(std::string_view id);

 private:
  std::mutex write_lock_;
  mutable std::mutex running_mutex_;
  std::set<std::string, std::less<>> running_;
};

// Where the records live and what the store stamps and writes with.
struct RecordStore {
  std::filesystem::path root;  // library root / "video-replication"
  std::shared_ptr<ReplicationShared> shared;
  const Clock* clock = nullptr;
  files::FileEnv* env = nullptr;
};

// The records folder of a library root.
std::filesystem::path replication_root(const std::filesystem::path& library_root);

// Texts of the store.
inline constexpr char kInvalidRecordId[] = "无效的复刻记录编号";
inline constexpr char kOtherProject[] = "记录不属于当前项目";
inline constexpr char kNotReference[] = "记录不是参考视频";
inline constexpr char kReferenceChanged[] =
    "参考视频已缺失或内容改变，历史文本仍保留，请重新选择视频";

// 32 characters of 0-9 and a-f.
bool is_replication_record_id(std::string_view id);
// A new random version-4 UUID as 32 lowercase hexadecimal digits.
std::string new_replication_record_id();
// The current UTC time as RFC 3339 with "+00:00" and a fraction of 0, 3, 6 or 9 digits.
std::string now_rfc3339(const Clock& clock);

// The record folder of `id`, or "无效的复刻记录编号". Touches nothing.
Result<std::filesystem::path> check_replication_record_id(const std::filesystem::path& root,
                                                          std::string_view id);
// The parsed `record.json` of `id` (Io when missing or unreadable, "json: ..." when not JSON).
Result<nlohmann::json> read_replication_record(const std::filesystem::path& root,
                                               std::string_view id);
// read_replication_record, then its `projectId` must equal `project_id` ("记录不属于当前项目").
Result<nlohmann::json> load_record_for_project(const std::filesystem::path& root,
                                               std::string_view id, std::string_view project_id);
// A reference record of the project whose video still has its recorded hash.
Result<nlohmann::json> load_reference_record(const std::filesystem::path& root, std::string_view id,
                                             std::string_view project_id);
// Writes the record to the folder named by its `id` via `record.tmp`, fsync and rename. Takes no
// lock.
Result<void> write_record_atomically(const RecordStore& store, const nlohmann::json& record);
// Under the write lock: read, merge the keys of `changes` (an object, else "更新格式错误"), stamp
// `updatedAt`, write; the whole record as written.
Result<nlohmann::json> update_replication_record(const RecordStore& store, std::string_view id,
                                                 const nlohmann::json& changes);
// The public view: a "queued", "analyzing" or "rewriting" record whose id is not running shows
// as "interrupted"; `path` and `hash` are dropped.
nlohmann::json mark_interrupted_jobs(const ReplicationShared& shared, nlohmann::json record);

// SHA-256 of a file as 64 lowercase hexadecimal digits, read in 64 KiB pieces.
Result<std::string> hash_file_sha256(const std::filesystem::path& path);

// The text-limit rule: a non-blank JSON string of at most `max` Unicode scalar values, else
// key + " 需为 1–" + max + " 字".
Result<void> check_text_length(const nlohmann::json& object, std::string_view key, std::size_t max);
// The value of `key`, or nothing when it is missing (or `object` is no object): for changes sent
// by the page, where a key left out and a null differ. Records are read as records.h declares.
const nlohmann::json* raw_field(const nlohmann::json& object, std::string_view key);

// Limits of a reference import.
inline constexpr std::uint64_t kMaxReferenceBytes = 209'715'200;
inline constexpr double kMaxReferenceSeconds = 120.0;

// Copies a video into a new reference record and returns its public view. A failed import
// removes the folder it made.
Result<nlohmann::json> import_reference_video(const RecordStore& store, std::string_view project_id,
                                              const std::filesystem::path& source,
                                              const std::optional<std::string>& source_asset_id);

// The valid record folders of the root in the folder listing's order; an unreadable root or
// entry is Io.
Result<std::vector<std::string>> list_record_ids(const std::filesystem::path& root);

// After the library root moved from `old_root` to `new_root`, on the copied records folder
// `records_root` that nothing else writes yet: every reference record whose `path` lies under the
// old root gets the same relative path under the new one (its hash stays, so a copy that differs
// is still refused). Records that cannot be read are left alone; the count of rewritten records.
Result<std::size_t> rebase_reference_paths(files::FileEnv& env,
                                           const std::filesystem::path& records_root,
                                           const std::filesystem::path& old_root,
                                           const std::filesystem::path& new_root);

}  // namespace qv::core::replication
