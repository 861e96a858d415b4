/*
 * Opens a folder's classification record for writing and later turns it back into a file.
 * prepare_folder_record_store resolves the folder, reads the record, tests that its storage can be
 * written, takes the lock file and lets build_folder_database load the record into an in-memory
 * database. save_folder_record goes the other way: it reads labels and results from that database
 * and replaces classification.json. The token in the lock file links the steps: a save and the
 * destructor both compare it before they touch the folder.
 */
#include "core/folder_classification/folder_record_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/file_workspace/creative_records.h"
#include "core/file_workspace/moves.h"
#include "core/folder_classification/folder_records.h"
#include "core/labels/labels.h"
#include "db/migrations.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/paths_text.h"
#include "support/unicode.h"

namespace qv::core::folder_classification {

namespace {
namespace fs = std::filesystem;

constexpr std::string_view kOutside = "分类数据目录不能链接到目标文件夹之外";

// Decides whether the record may move to the local copy. Only EACCES and EPERM count; another
// error, such as ENOSPC, or one without an IoError is reported to the user instead.
bool permission_denied(const AppError& e) {
  const IoError* io = e.io_error();
  return io && (io->code == EACCES || io->code == EPERM);
}

std::string lock_failure(const AppError& e) {
  return "无法取得文件夹写入锁：" + io_text(e) +
         "。如上次异常退出，请确认所有设备均已停止分类后，移除 .quorvelle/classification.lock "
         "再重试。";
}

Result<fs::path> canonical_io(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (ec) return fail(AppError::io(ec));
  return c;
}

// Creates the lock file holding exactly the token; on a failure after creation it goes again.
std::optional<std::string> take_lock(files::FileEnv& env, const fs::path& lock_path,
                                     const std::string& token) {
  auto fd = files::create_exclusive(env, lock_path);
  if (!fd) return lock_failure(fd.error());
  auto written = files::write_all(env, fd->get(), token);
  if (written && env.fsync(fd->get()) != 0) written = fail(AppError::io_errno(errno));
  if (!written) {
    // Closed before its name is removed. A failed creation returned earlier, so the file unlinked
    // here is one this call made, not another holder's lock.
    fd->reset();
    (void)env.unlink(lock_path.c_str());
    return io_text(written.error());
  }
  return std::nullopt;
}

// The record writer: a new temporary beside the record, flushed, renamed over it, and the
// folder flushed so that the rename survives a crash.
std::optional<std::string> write_record_file(files::FileEnv& env, const fs::path& folder,
                                             const std::string& token, std::string_view text) {
  // The temporary sits in the record's own folder because rename replaces a file atomically only
  // within one file system; the token keeps its name apart from other stores'.
  const fs::path tmp = folder / (token + ".tmp");
  const fs::path target = folder / "classification.json";
  std::optional<std::string> failure;
  {
    auto fd = files::create_exclusive(env, tmp);
    if (!fd) return io_text(fd.error());
    auto written = files::write_all(env, fd->get(), text);
    if (written && env.fsync(fd->get()) != 0) written = fail(AppError::io_errno(errno));
    if (!written) failure = io_text(written.error());
  }
  // The rename runs only once the text is written and flushed, so a full disk leaves the previous
  // record in place. After a successful rename the unlink below finds nothing; it serves the
  // failures.
  if (!failure) {
    if (env.rename(tmp.c_str(), target.c_str()) != 0) {
      failure = "保存失败，上一份分类记录已保留：" + IoError::from_errno(errno).display();
    } else {
      // The new record is in place and readers see it; a folder that cannot be flushed only
      // leaves its durability across a power loss in doubt, which is no reason to report the
      // save as failed while the file already holds it.
      (void)files::sync_folder(env, folder);
    }
  }
  (void)env.unlink(tmp.c_str());
  return failure;
}

// Inserts labels first, then each picture followed by the tags, rejections and observation that
// refer to it. No transaction is opened, because a failing statement makes build_folder_database
// drop the whole database. Inserts that name no columns depend on the column order of the migrated
// tables.
Result<void> insert_record(db::Database& db, const Record& record) {
  auto conn = db.lock();
  for (const auto& l : record.labels) {
    std::optional<std::string> provenance;
    if (l.provenance) provenance = labels::write_label_provenance(*l.provenance);
    QV_TRY(conn.execute(
        "INSERT INTO tags(id,name,source,classification_description,classification_enabled,"
        "classification_dimension,classification_provenance) VALUES(?1,?2,'auto',?3,?4,?5,?6)",
        l.id, l.name, l.description, l.enabled, l.dimension, provenance));
  }
  for (const auto& p : record.pictures) {
    QV_TRY(conn.execute(
        "INSERT INTO assets(id,name,ext,source,created_at) VALUES(?1,?2,'png','folder',0)", p.id,
        p.path));
    for (const auto& t : p.tags) {
      QV_TRY(conn.execute("INSERT INTO asset_tags(asset_id,tag_id,origin) VALUES(?1,?2,?3)", p.id,
                          t.label_id, t.origin));
    }
    for (const auto& r : p.rejected) {
      QV_TRY(conn.execute("INSERT INTO local_tag_rejections VALUES(?1,?2)", p.id, r));
    }
    if (p.observation) {
      QV_TRY(conn.execute("INSERT INTO local_visual_observations VALUES(?1,?2,?3,?4)", p.id,
                          p.observation->model, p.observation->description,
                          p.observation->created_at));
    }
  }
  return {};
}

// Every picture's results as the database holds them now, read in three statements rather
// than three per picture: a run saves after each picture, and the record holds thousands. Rows
// come per picture in the order of its label ids, as they would picture by picture.
struct Results {
  std::unordered_map<std::string, std::vector<TagPair>> tags;
  std::unordered_map<std::string, std::vector<std::string>> rejected;
  std::unordered_map<std::string, Observation> observations;
};

Result<Results> read_results(db::DbConn& conn) {
  Results r;
  {
    // Ordering by tag id gives a picture whose rows did not change the same list from one save to
    // the next, so save_folder_record does not take it for changed.
    auto st = QV_TRY(conn.prepare_cached(
        "SELECT asset_id,tag_id,origin FROM asset_tags ORDER BY asset_id,tag_id"));
    while (QV_TRY(st.step())) {
      r.tags[st.get_text(0)].push_back(TagPair{st.get_text(1), st.get_text(2)});
    }
  }
  {
    auto st = QV_TRY(conn.prepare_cached(
        "SELECT asset_id,tag_id FROM local_tag_rejections ORDER BY asset_id,tag_id"));
    while (QV_TRY(st.step())) r.rejected[st.get_text(0)].push_back(st.get_text(1));
  }
  {
    auto st = QV_TRY(conn.prepare_cached(
        "SELECT asset_id,model,description,created_at FROM local_visual_observations"));
    while (QV_TRY(st.step())) {
      r.observations.emplace(st.get_text(0),
                             Observation{st.get_text(1), st.get_text(2), st.get_i64(3)});
    }
  }
  return r;
}

// Replaces the results and leaves id, path and fingerprint alone. An id without an entry gets
// empty results, which is how a removal in the database reaches the record. The values are moved
// out, so refresh an id only once per read_results.
void refresh_picture(Results& results, Picture& p) {
  auto tags = results.tags.find(p.id);
  p.tags = tags == results.tags.end() ? std::vector<TagPair>{} : std::move(tags->second);
  auto rejected = results.rejected.find(p.id);
  p.rejected =
      rejected == results.rejected.end() ? std::vector<std::string>{} : std::move(rejected->second);
  auto observation = results.observations.find(p.id);
  p.observation = observation == results.observations.end()
                      ? std::nullopt
                      : std::optional<Observation>(std::move(observation->second));
}

// A picture with new results must still be the file that was scanned.
std::optional<std::string> verify_picture(const fs::path& root, const Picture& p) {
  std::error_code ec;
  // Resolving links first lets the check below catch a path that now leads out of the root. A file
  // that is gone fails here with the system's error text.
  const fs::path file = fs::canonical(root / p.path, ec);
  if (ec) return IoError::from_error_code(ec).display();
  const std::string changed = "原图已变化，本轮新增结果未保存：" + p.path;
  // Only a regular file is a picture; anything else (a pipe would even stall the hashing) has
  // changed.
  if (!path_inside(file, root) || !fs::is_regular_file(file, ec)) return changed;
  auto fingerprint = file_workspace::fingerprint_file(file);
  if (!fingerprint) return format_app_error(fingerprint.error());
  if (*fingerprint != p.fingerprint) return changed;
  return std::nullopt;
}

}  // namespace

FolderRecordStore::FolderRecordStore(fs::path root, fs::path lock_path, std::string token,
                                     fs::path storage_root, fs::path records_base,
                                     std::shared_ptr<db::Database> database, Record record)
    : root_(std::move(root)),
      lock_path_(std::move(lock_path)),
      token_(std::move(token)),
      storage_root_(std::move(storage_root)),
      records_base_(std::move(records_base)),
      database_(std::move(database)),
      record_(std::move(record)) {}

FolderRecordStore::~FolderRecordStore() {
  // Another holder may have taken the folder after this lock was removed by hand: its lock
  // stays.
  auto held = files::read_file_bytes(lock_path_, 64);
  if (held && *held == token_) {
    (void)database_->file_env().unlink(lock_path_.c_str());
  }
}

// Waits for a running edit_record, thus for a whole scan, and must not be called from inside one:
// record_mu_ is not recursive.
Record FolderRecordStore::record() const {
  std::lock_guard lock(record_mu_);
  return record_;
}

nlohmann::json folder_source_marker(const std::string& root_text) {
  return nlohmann::json{{"root", root_text}, {"storage", "local"}, {"version", 1}};
}

Result<void> check_folder_store_writable(files::FileEnv& env, const fs::path& storage_root) {
  const fs::path folder = record_folder(storage_root);
  QV_TRY(files::create_folders(env, folder));
  // The folder has to exist before it can be resolved. If the root is /a and its ".quorvelle"
  // links to /b, the result /b is not inside /a and the root is refused; a link to /a/c passes.
  const fs::path canonical_folder = QV_TRY(canonical_io(folder));
  const fs::path canonical_root = QV_TRY(canonical_io(storage_root));
  if (!path_inside(canonical_folder, canonical_root)) {
    return fail(other_error(kOutside));
  }
  const fs::path file = folder / "classification.json";
  // Without O_CREAT or O_TRUNC an existing record keeps its content, and a missing one (ENOENT) is
  // accepted. O_NONBLOCK keeps a pipe of that name from stalling the open: with no reader it fails
  // at once.
  UniqueFd existing(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (existing.get() < 0 && errno != ENOENT) return fail(AppError::io_errno(errno));
  existing.reset();
  // A writable record file is not enough: the lock, the temporary and the rename need write
  // permission on the folder itself, which creating and removing the probe tests.
  const fs::path probe = folder / (ids::new_uuid_v4() + ".probe");
  { auto fd = QV_TRY(files::create_exclusive(env, probe)); }
  if (env.unlink(probe.c_str()) != 0) return fail(AppError::io_errno(errno));
  return {};
}

// Leaves the lock file alone on a failure; the caller that took it removes it. The record is
// inserted before it is moved into the store, since the move empties it.
std::expected<std::unique_ptr<FolderRecordStore>, std::string> build_folder_database(
    Record record, const fs::path& folder, const fs::path& lock_path, std::string token,
    const fs::path& storage_root, const fs::path& records_base, db::LibraryEnv env) {
  auto opened = db::open_database(":memory:", env);
  if (!opened) return std::unexpected(format_app_error(opened.error()));
  auto database = db::new_shared_database(std::move(*opened));
  if (auto migrated = db::migrate_database(*database); !migrated) {
    return std::unexpected(format_app_error(migrated.error()));
  }
  if (auto inserted = insert_record(*database, record); !inserted) {
    return std::unexpected(format_app_error(inserted.error()));
  }
  return std::make_unique<FolderRecordStore>(folder, lock_path, std::move(token), storage_root,
                                             records_base, std::move(database), std::move(record));
}

std::expected<std::unique_ptr<FolderRecordStore>, std::string> prepare_folder_record_store(
    const fs::path& folder, const fs::path& records_base, db::LibraryEnv env) {
  files::FileEnv& files_env = *env.files;
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec).display());
  if (!fs::is_directory(root, ec)) return std::unexpected(std::string("请选择文件夹"));

  fs::path storage_root = folder_storage_root(root, records_base);
  auto record = read_folder_record(storage_root);
  if (!record) return std::unexpected(std::move(record).error());

  if (auto writable = check_folder_store_writable(files_env, storage_root); !writable) {
    // Only the folder's own storage can be given up for the copy; when storage_root already is the
    // copy, the error ends the opening. The record read above is kept, so the first save writes
    // its contents into the copy, and from then on folder_storage_root chooses that copy.
    if (!permission_denied(writable.error()) || storage_root != root) {
      return std::unexpected("无法保存分类数据：" + io_text(writable.error()));
    }
    // The folder refuses us: its record lives in the application data from now on.
    storage_root = folder_record_path(root, records_base);
    if (auto local = check_folder_store_writable(files_env, storage_root); !local) {
      return std::unexpected("本机分类资料无法保存：" + io_text(local.error()));
    }
    const std::string root_text = root.string();
    // A path may hold arbitrary bytes, but a JSON string must be UTF-8, so this is checked before
    // the marker is built.
    if (!text::is_valid_utf8(root_text)) {
      return std::unexpected(std::string("文件夹路径不是有效的文本，无法保存本机分类资料"));
    }
    if (auto marked = file_workspace::write_file_atomically(files_env, storage_root / "source.json",
                                                            folder_source_marker(root_text));
        !marked) {
      return std::unexpected(format_app_error(marked.error()));
    }
  }

  std::error_code folder_ec;
  // Resolved only now, because the fallback may have switched storage_root. save_folder_record
  // writes into the parent of the lock path, so lock and record stay in the same folder.
  const fs::path lock_folder = fs::canonical(record_folder(storage_root), folder_ec);
  if (folder_ec) return std::unexpected(IoError::from_error_code(folder_ec).display());
  const fs::path canonical_storage = fs::canonical(storage_root, folder_ec);
  if (folder_ec) return std::unexpected(IoError::from_error_code(folder_ec).display());
  if (!path_inside(lock_folder, canonical_storage)) {
    return std::unexpected(std::string(kOutside));
  }
  const fs::path lock_path = lock_folder / "classification.lock";
  std::string token = ids::new_uuid_v4();
  if (auto refused = take_lock(files_env, lock_path, token)) return std::unexpected(*refused);

  auto store = build_folder_database(std::move(*record), root, lock_path, std::move(token),
                                     storage_root, records_base, env);
  // Without a store no destructor will release the lock, so it is removed here; otherwise a failed
  // opening would leave the folder locked.
  if (!store) (void)files_env.unlink(lock_path.c_str());
  return store;
}

std::optional<std::string> save_folder_record(FolderRecordStore& store,
                                              bool verify_changed_pictures) {
  // Checked before any other work: if the lock was removed by hand and another holder took the
  // folder, this store must not overwrite the record.
  auto held_token = files::read_file_bytes(store.lock_path_, 64);
  if (!held_token) return io_text(held_token.error());
  if (*held_token != store.token_) return std::string("文件夹写入锁已失效");

  auto listed = labels::list_classification_labels(*store.database_);
  if (!listed) return format_app_error(listed.error());

  std::lock_guard record_lock(store.record_mu_);
  std::vector<Picture> pictures = store.record_.pictures;
  // The keys are views into store.record_, valid because record_mu_ is held and the record is not
  // changed until the file is written.
  std::unordered_map<std::string_view, const Picture*> held;
  held.reserve(store.record_.pictures.size());
  for (const auto& p : store.record_.pictures) held.emplace(p.id, &p);
  {
    auto conn = store.database_->lock();
    auto results = read_results(conn);
    if (!results) return format_app_error(results.error());
    for (auto& p : pictures) {
      refresh_picture(*results, p);
      if (!verify_changed_pictures || store.record_.pictures.empty()) continue;
      auto before = held.find(p.id);
      // Path and fingerprint were copied along, so a difference comes from the refreshed results.
      // Only such pictures are verified: with 3000 pictures and one new tag, one file is checked,
      // and an unchanged picture whose file is gone does not stop the save.
      if (before == held.end() || *before->second == p) continue;
      if (auto changed = verify_picture(store.root_, p)) return changed;
    }
  }

  Record next{store.record_.version, store.record_.recursive, std::move(*listed),
              std::move(pictures)};
  auto text = write_folder_record_text(next);
  if (!text) return "json: " + text.error();
  // A text of exactly kMaxRecordBytes passes. A longer one is refused before the file is touched,
  // since the reader stops just past that cap.
  if (text->size() > kMaxRecordBytes) return std::string("分类记录超过大小限制");
  if (auto failed = write_record_file(store.database_->file_env(), store.lock_path_.parent_path(),
                                      store.token_, *text)) {
    return failed;
  }
  // The held record follows only after the file is replaced. Version and recursive went into
  // `next` unchanged, so only labels and pictures need moving.
  store.record_.labels = std::move(next.labels);
  store.record_.pictures = std::move(next.pictures);
  return std::nullopt;
}

}  // namespace qv::core::folder_classification
