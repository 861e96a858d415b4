/*
 * Keeps each record as a JSON file in a folder named by its id. Reading checks the id, then parses
 * the file, then compares the project; a reference video must also match its kind and the hash
 * taken at import. Updates merge keys under the shared write lock and replace the file through a
 * temporary one. The ids of running jobs live only in memory, which is how a job in progress is
 * told from one that was cut off.
 */
#include "core/replication/store.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>

#include "core/replication/records.h"
#include "media/probe.h"
#include "support/clock.h"
#include "support/digest.h"
#include "support/file_env.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/time.h"
#include "support/unicode.h"

namespace qv::core::replication {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char kRecordFile[] = "record.json";
constexpr char kRecordTmp[] = "record.tmp";
constexpr std::size_t kHashPiece = 64 * 1024;

Result<std::string> write_record_text(const json& record) {
  auto text = ::qv::json::write_pretty(record);
  if (!text) return fail(AppError::other("json: " + text.error()));
  return std::move(*text);
}

// The file's size when it is a regular file; nothing for a missing path or a non-file.
Result<std::optional<std::uint64_t>> regular_file_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::uint64_t>();
    return fail(AppError::io_errno(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
}

}  // namespace

bool ReplicationShared::is_running(std::string_view id) const {
  std::lock_guard lock(running_mutex_);
  return running_.contains(id);
}

// True only for the call that added the id. Test and insert happen under one lock, so of two
// simultaneous starts just one gets true.
bool ReplicationShared::insert_running(std::string_view id) {
  std::lock_guard lock(running_mutex_);
  return running_.emplace(id).second;
}

// An id that is not in the set is ignored, so removing twice is fine.
void ReplicationShared::remove_running(std::string_view id) {
  std::lock_guard lock(running_mutex_);
  if (auto it = running_.find(id); it != running_.end()) running_.erase(it);
}

fs::path replication_root(const fs::path& library_root) {
  return library_root / "video-replication";
}

// The fixed length and alphabet leave no room for a slash or dots, so an accepted id joined to the
// root names a direct child of it.
bool is_replication_record_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The 16 bytes of a UUID become 32 lowercase hex digits without dashes, the form
// is_replication_record_id accepts.
std::string new_replication_record_id() {
  const auto bytes = ids::new_uuid_v4_bytes();
  return digest::hex_lower(bytes);
}

std::string now_rfc3339(const Clock& clock) {
  return timeutil::format_rfc3339_utc(clock.now(), timeutil::UtcMark::PlusZero);
}

Result<fs::path> check_replication_record_id(const fs::path& root, std::string_view id) {
  if (!is_replication_record_id(id)) return fail(AppError::other(kInvalidRecordId));
  return root / std::string(id);
}

Result<json> read_replication_record(const fs::path& root, std::string_view id) {
  auto folder = QV_TRY(check_replication_record_id(root, id));
  auto bytes = QV_TRY(files::read_file_bytes(folder / kRecordFile));
  return ::qv::json::parse_json_result(bytes);
}

// Points into `object`, so the result lasts only while that document lives and the member stays in
// place. A member stored as null gives a pointer to a null value, not nullptr.
const json* raw_field(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

Result<json> load_record_for_project(const fs::path& root, std::string_view id,
                                     std::string_view project_id) {
  auto record = QV_TRY(read_replication_record(root, id));
  // A record without a projectId reads as the empty text and is refused for any project that has
  // an id.
  if (read_record<RecordHead>(record).project_id != project_id) {
    return fail(AppError::other(kOtherProject));
  }
  return record;
}

Result<std::string> hash_file_sha256(const fs::path& path) {
  auto digest = QV_TRY(digest::sha256_file_hex(path, kHashPiece));
  if (!digest) return fail(AppError::io(IoError::custom("hash stopped")));
  return std::move(*digest);
}

Result<json> load_reference_record(const fs::path& root, std::string_view id,
                                   std::string_view project_id) {
  auto record = QV_TRY(load_record_for_project(root, id, project_id));
  const auto reference = read_record<ReferenceRecord>(record);
  if (reference.kind != "reference") return fail(AppError::other(kNotReference));
  const fs::path path = reference.path;
  // An empty path skips the stat and ends in the same refusal as a missing file.
  auto size = path.empty() ? Result<std::optional<std::uint64_t>>() : regular_file_size(path);
  if (!size || !*size) return fail(AppError::other(kReferenceChanged));
  // The whole file is read on each load, since an edit that keeps the size would not show
  // otherwise.
  auto hash = QV_TRY(hash_file_sha256(path));
  if (hash != reference.hash) return fail(AppError::other(kReferenceChanged));
  return record;
}

// The folder comes from the record's own id, so a record without a valid one fails before anything
// is created. Takes no lock itself: update_replication_record calls it while holding the write
// lock.
Result<void> write_record_atomically(const RecordStore& store, const json& record) {
  auto folder = QV_TRY(check_replication_record_id(store.root, read_record<RecordHead>(record).id));
  auto text = QV_TRY(write_record_text(record));
  QV_TRY(files::create_folders(*store.env, folder));
  return files::atomic_write_file_via(*store.env, folder / kRecordFile, folder / kRecordTmp, text);
}

Result<json> update_replication_record(const RecordStore& store, std::string_view id,
                                       const json& changes) {
  // Held from the read to the write; otherwise two updates could start from the same state and the
  // later write would drop the other's keys.
  std::lock_guard lock(store.shared->write_lock());
  auto record = QV_TRY(read_replication_record(store.root, id));
  if (!changes.is_object()) return fail(AppError::other("更新格式错误"));
  // A record that is not an object cannot take keys; it becomes one holding the changes.
  if (!record.is_object()) record = json::object();
  // Merges top-level keys only: a nested object is replaced as a whole, and a null is stored
  // rather than removing the key.
  for (const auto& [key, value] : changes.items()) record[key] = value;
  // Set after the merge, so it wins over an updatedAt among the changes.
  record["updatedAt"] = now_rfc3339(*store.clock);
  QV_TRY(write_record_atomically(store, record));
  return record;
}

// Builds the view for the pages from its own copy; the file keeps its state, path and hash. The
// result must not be written back, as load_reference_record needs the two members erased here.
json mark_interrupted_jobs(const ReplicationShared& shared, json record) {
  if (!record.is_object()) return record;
  const auto head = read_record<RecordHead>(record);
  const std::string& state = head.state;
  // These states claim a run in progress. After a restart the running set is empty, so a job
  // stored as "analyzing" shows as interrupted.
  if ((state == "queued" || state == "analyzing" || state == "rewriting") &&
      !shared.is_running(head.id)) {
    record["state"] = "interrupted";
    record["message"] = "任务已中断；恢复仅查询原 Cloud 任务";
  }
  record.erase("path");
  record.erase("hash");
  return record;
}

Result<void> check_text_length(const json& object, std::string_view key, std::size_t max) {
  const auto v = object.find(key);  // end() for a value that is no object
  if (v != object.end() && v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // The limit counts Unicode scalars, not bytes: three Chinese characters count as 3, though
    // they take 9 bytes in UTF-8.
    if (!text::is_blank(s) && text::scalar_count(s) <= max) return {};
  }
  return fail(AppError::other(fmt::format("{} 需为 1–{} 字", key, max)));
}

Result<std::vector<std::string>> list_record_ids(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return fail(AppError::io(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(AppError::io(ec));
    auto name = it->path().filename().string();
    // Other entries of the folder, such as preferences.json, are passed over.
    if (is_replication_record_id(name)) out.push_back(std::move(name));
  }
  // A failed increment may leave the iterator at its end, which stops the loop before the check
  // inside it runs.
  if (ec) return fail(AppError::io(ec));
  return out;
}

Result<json> import_reference_video(const RecordStore& store, std::string_view project_id,
                                    const fs::path& source,
                                    const std::optional<std::string>& source_asset_id) {
  auto size = QV_TRY(regular_file_size(source));
  if (!size || *size > kMaxReferenceBytes) return fail(AppError::other("参考视频最大 200 MiB"));
  // Size and media are checked before the folder exists, so a refusal up to here has nothing to
  // remove.
  auto meta = QV_TRY(media::probe_media(source));
  if (!media::is_video_extension(meta.ext) || meta.width == 0 || meta.height == 0 ||
      !std::isfinite(meta.duration) || meta.duration <= 0 || meta.duration > kMaxReferenceSeconds) {
    return fail(AppError::other("请选择包含有效视频轨、时长不超过 120 秒的视频"));
  }
  const std::string id = new_replication_record_id();
  const fs::path folder = store.root / id;
  QV_TRY(files::create_folders(*store.env, folder));
  // A failed import leaves nothing behind: the folder is this call's own.
  auto imported = [&]() -> Result<json> {
    const fs::path copy = folder / ("source." + meta.ext);
    // The source is hashed before and after the copy: d2 differing from d1 shows a copy with other
    // content, d3 differing a source that changed meanwhile.
    auto d1 = QV_TRY(hash_file_sha256(source));
    QV_TRY(files::copy_file_no_replace(*store.env, source, copy));
    auto d2 = QV_TRY(hash_file_sha256(copy));
    auto d3 = QV_TRY(hash_file_sha256(source));
    if (d2 != d1 || d3 != d1) return fail(AppError::other("复制期间视频内容改变，请重新选择"));
    json record = record_document(
        ReferenceRecord{.id = id,
                        .kind = "reference",
                        .project_id = std::string(project_id),
                        .name = text::to_valid_utf8_lossy(source.filename().string()),
                        .duration = meta.duration,
                        .source_asset_id = source_asset_id,
                        .path = copy.string(),
                        .hash = d1,
                        .created_at = now_rfc3339(*store.clock)});
    // Written last, so a record.json appears only beside a copy whose hash matched.
    QV_TRY(write_record_atomically(store, record));
    return record;
  }();
  if (!imported) {
    // An error of the removal is dropped, so the caller gets the reason the import failed.
    std::error_code ec;
    fs::remove_all(folder, ec);
    return imported;
  }
  return mark_interrupted_jobs(*store.shared, std::move(*imported));
}

// Moves stored video paths from one library root to another: with old root /a and new root /b,
// /a/x/source.mp4 becomes /b/x/source.mp4. Records that cannot be read are skipped, but a failed
// write ends the run, with the records before it already changed.
Result<std::size_t> rebase_reference_paths(files::FileEnv& env, const fs::path& records_root,
                                           const fs::path& old_root, const fs::path& new_root) {
  std::size_t count = 0;
  auto ids = QV_TRY(list_record_ids(records_root));
  const fs::path old_norm = old_root.lexically_normal();
  // Has neither shared state nor clock, which is enough for write_record_atomically but not for
  // update_replication_record. No write lock is taken here.
  const RecordStore store{records_root, nullptr, nullptr, &env};
  for (const auto& id : ids) {
    auto record = read_replication_record(records_root, id);
    if (!record) continue;
    const auto reference = read_record<ReferenceRecord>(*record);
    if (reference.kind != "reference" || reference.path.empty()) continue;
    const fs::path path = reference.path;
    const fs::path rel = path.lexically_normal().lexically_relative(old_norm);
    // An empty result means no relative path exists, ".." a video outside the old root, and "."
    // the root itself; those paths stay as they are.
    if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") continue;
    (*record)["path"] = (new_root / rel).string();
    QV_TRY(write_record_atomically(store, *record));
    ++count;
  }
  return count;
}

}  // namespace qv::core::replication
