/*
 * Brings a folder's record up to date with the image files on disk. scan_folder_record opens and
 * locks the store, copies the library's labels into its database, and lets Scan walk the folder on
 * a copy of the record. For each image the walk makes a fingerprint and a preview, and writes rows
 * to the database, where results of changed files are dropped. The closing save reads the results
 * back from those rows, so record and database meet only there.
 */
#include "core/folder_classification/folder_scan.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/file_workspace/media_identity.h"
#include "core/file_workspace/moves.h"
#include "core/folder_classification/folder_record.h"
#include "core/folder_classification/folder_records.h"
#include "core/folder_classification/folder_views.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/unicode.h"

namespace qv::core::folder_classification {

namespace {
namespace fs = std::filesystem;

using Failure = std::unexpected<std::string>;

// Adds a label only when neither its id nor its name is taken, so the folder's own label wins.
// NOCASE ignores ASCII case: with "Cat" present, a seed "cat" is skipped even under another id.
// The same holds between two seeds.
constexpr std::string_view kCopyLabel =
    "INSERT INTO tags(id,name,source,classification_description,classification_enabled,"
    "classification_provenance)\n"
    "                SELECT ?1,?2,'auto',?3,?4,?5 WHERE NOT EXISTS(SELECT 1 FROM tags WHERE id=?1 "
    "OR name=?2 COLLATE NOCASE)";

std::string io_display(const std::error_code& ec) { return IoError::from_error_code(ec).display(); }

std::expected<void, std::string> copy_library_labels(db::Database& db,
                                                     const std::vector<labels::Label>& seeds) {
  auto conn = db.lock();
  const std::string provenance = labels::write_label_provenance(
      labels::LabelProvenance{.kind = "library", .created_at = conn.clock().unix_seconds()});
  // The lambda gives QV_TRY a Result to return, while the outer function fails with text. A
  // failing insert leaves before the commit.
  auto copy = [&]() -> Result<void> {
    auto tx = QV_TRY(conn.transaction(db::TxMode::Deferred));
    for (const auto& l : seeds) {
      QV_TRY(tx.execute(kCopyLabel, l.id, l.name, l.description, l.enabled, provenance));
    }
    return tx.commit();
  };
  if (auto copied = copy(); !copied) return Failure(format_app_error(copied.error()));
  return {};
}

// One folder's entries, read whole before any is looked at so that a listing failure ends the
// scan before anything of that folder is taken.
std::expected<std::vector<fs::directory_entry>, std::string> list_folder(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) return Failure("读取目录失败：" + io_display(ec));
  return entries;
}

class Scan {
 public:
  Scan(FolderRecordStore& store, local_classification::LocalClassifier& classifier,
       const FolderScanRequest& request, files::FileEnv& files)
      : store_(store),
        classifier_(classifier),
        request_(request),
        files_(files),
        previews_(folder_previews_dir(request.library_root)) {}

  // Walks the folder into `record`'s pictures; `record` is left as it was on a failure.
  std::expected<void, std::string> run(Record& record) {
    // Pictures move from `record` into known_, keyed by path; the path is copied first because the
    // move empties it. take_image removes the ones it meets.
    for (auto& p : record.pictures) {
      std::string path = p.path;
      known_.insert_or_assign(std::move(path), std::move(p));
    }
    std::vector<Picture> scanned;
    std::vector<fs::path> stack{store_.root()};
    while (!stack.empty()) {
      const fs::path dir = std::move(stack.back());
      stack.pop_back();
      auto entries = list_folder(dir);
      if (!entries) return Failure(std::move(entries.error()));
      for (const auto& entry : *entries) {
        // Stopping counts as a failure, so nothing is saved and the record file stays as it was.
        if (classifier_.stop_requested.load()) return Failure("已停止扫描");
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".")) continue;
        std::error_code ec;
        // symlink_status does not follow links, so linked files and folders are passed over and a
        // link back to a parent cannot make the walk loop.
        const fs::file_status status = entry.symlink_status(ec);
        if (ec || fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
          // A subfolder with a record of its own is governed by that record, so its pictures are
          // not taken into this one.
          if (request_.recursive && !has_folder_record(entry.path(), store_.records_base())) {
            stack.push_back(entry.path());
          }
          continue;
        }
        if (!fs::is_regular_file(status) || !file_workspace::has_image_extension(entry.path())) {
          continue;
        }
        auto picture = take_image(entry.path());
        if (!picture) return Failure(std::move(picture.error()));
        if (*picture) scanned.push_back(std::move(**picture));
      }
    }
    // What is left in known_ was not met on disk and stays in the record with its results. If the
    // record knows a.png and b.png and only a.png is found, b.png comes from here. The map has no
    // fixed order, hence the sort.
    for (auto& [path, p] : known_) scanned.push_back(std::move(p));
    std::stable_sort(scanned.begin(), scanned.end(),
                     [](const Picture& a, const Picture& b) { return a.path < b.path; });
    record.recursive = request_.recursive;
    record.pictures = std::move(scanned);
    return {};
  }

 private:
  // The picture of one image file, or none when the file is left out.
  std::expected<std::optional<Picture>, std::string> take_image(const fs::path& file) {
    const fs::path& root = store_.root();
    std::error_code ec;
    const fs::path canonical = fs::canonical(file, ec);
    if (ec) return Failure(io_display(ec));
    if (!path_inside(canonical, root)) return std::nullopt;
    std::string relative = canonical.lexically_relative(root).generic_string();
    if (!text::is_valid_utf8(relative)) return Failure("文件路径不是有效 Unicode");
    // Here a backslash or a colon is part of a file name, not a separator: the record cannot
    // hold such a name (its reader refuses the whole record), so the file is left out.
    if (!valid_picture_path(relative)) return std::nullopt;
    const fs::path path = root / relative;

    auto first = file_workspace::fingerprint_file(path);
    if (!first) return Failure(format_app_error(first.error()));
    Picture picture;
    // A known picture keeps its id and its old fingerprint, which write_rows needs for its
    // comparison. Erasing it keeps the loop at the end of run from adding it twice.
    if (auto known = known_.find(relative); known != known_.end()) {
      picture = std::move(known->second);
      known_.erase(known);
    } else {
      picture.id = ids::new_ulid(store_.database()->clock());
      picture.path = relative;
    }

    if (auto made = files::create_folders(files_, previews_); !made) {
      return Failure(io_text(made.error()));
    }
    // Named by fingerprint, so files with equal fingerprints share one preview and a rescan of an
    // unchanged file reuses it.
    const fs::path preview = previews_ / (*first + ".jpg");
    if (!fs::exists(fs::symlink_status(preview, ec))) {
      // Written beside and moved in without replacing: a crash never leaves a torn preview
      // under the name that every later reader trusts.
      if (auto made = make_preview_no_replace(files_, path, preview); !made) {
        return Failure(format_app_error(made.error()));
      }
    }
    // Taken again after the preview, so a file that changed meanwhile ends the scan before its
    // rows are written.
    auto second = file_workspace::fingerprint_file(path);
    if (!second) return Failure(format_app_error(second.error()));
    if (*second != *first) return Failure("扫描时原图发生变化，请重试");

    if (auto written = write_rows(picture, *first, preview, path); !written) {
      return Failure(format_app_error(written.error()));
    }
    // Set only after write_rows, which compares the old value with the new one.
    picture.fingerprint = std::move(*first);
    return picture;
  }

  Result<void> write_rows(const Picture& picture, const std::string& fingerprint,
                          const fs::path& preview, const fs::path& file) {
    auto conn = store_.database()->lock();
    QV_TRY(
        conn.execute("INSERT OR IGNORE INTO assets(id,name,ext,source,created_at) "
                     "VALUES(?1,?2,'png','folder',0)",
                     picture.id, picture.path));
    // An empty fingerprint marks a new picture, which has nothing to drop. When the content
    // changed, tags (cat, local) and (dog, manual) become just (dog, legacy), and the observation
    // and rejections go. The Picture in hand keeps its old lists until the save refreshes them
    // from these rows.
    if (!picture.fingerprint.empty() && picture.fingerprint != fingerprint) {
      QV_TRY(conn.execute("DELETE FROM local_visual_observations WHERE asset_id=?1", picture.id));
      QV_TRY(
          conn.execute("DELETE FROM asset_tags WHERE asset_id=?1 AND origin='local'", picture.id));
      QV_TRY(conn.execute(
          "UPDATE asset_tags SET origin='legacy' WHERE asset_id=?1 AND origin='manual'",
          picture.id));
      QV_TRY(conn.execute("DELETE FROM local_tag_rejections WHERE asset_id=?1", picture.id));
    }
    // These paths live only in the in-memory database, not in the record, so each scan sets them
    // anew for the pictures it meets.
    QV_TRY(conn.execute("UPDATE assets SET thumb_path=?2,store_path=?3,origin_path=?3 WHERE id=?1",
                        picture.id, preview.string(), file.string()));
    return {};
  }

  FolderRecordStore& store_;
  local_classification::LocalClassifier& classifier_;
  const FolderScanRequest& request_;
  files::FileEnv& files_;
  fs::path previews_;
  std::unordered_map<std::string, Picture> known_;
};

}  // namespace

std::expected<std::unique_ptr<FolderRecordStore>, std::string> scan_folder_record(
    const FolderScanRequest& request, local_classification::LocalClassifier& classifier,
    db::LibraryEnv env) {
  auto opened = prepare_folder_record_store(request.folder, folder_records_dir(classifier), env);
  if (!opened) return Failure(std::move(opened.error()));
  std::unique_ptr<FolderRecordStore> store = std::move(*opened);

  if (auto copied = copy_library_labels(*store->database(), request.seed_labels); !copied) {
    return Failure(std::move(copied.error()));
  }
  Scan scan(*store, classifier, request, *env.files);
  auto walked = store->edit_record([&](Record& record) {
    // The walk works on a copy because run moves the pictures out of the record it is given; the
    // held record is replaced only when the whole walk succeeded.
    Record next = record;
    auto done = scan.run(next);
    if (done) record = std::move(next);
    return done;
  });
  if (!walked) return Failure(std::move(walked.error()));
  // Called after edit_record has returned, since the save takes the same mutex. The returned store
  // still holds the folder's lock; on a failure, dropping it releases the lock.
  if (auto failed = save_folder_record(*store, true)) return Failure(std::move(*failed));
  return store;
}

}  // namespace qv::core::folder_classification
