// The opened store of one classified folder: the folder's write lock, its record, and a private
// in-memory database with the library's schema on which the label and result operations run as
// they do on the library. Saving turns the database back into the record file, replacing it
// whole so that no reader ever sees a torn record.
//
// A store is used by one blocking task at a time. Dropping it releases the lock (only while the
// lock file still holds its token) and discards unsaved changes. Lock order: the held record,
// then the database; the database lock is released before the file is written.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/folder_classification/folder_record.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::folder_classification {

class FolderRecordStore {
 public:
  FolderRecordStore(std::filesystem::path root, std::filesystem::path lock_path, std::string token,
                    std::filesystem::path storage_root, std::filesystem::path records_base,
                    std::shared_ptr<db::Database> database, Record record);
  ~FolderRecordStore();
  FolderRecordStore(const FolderRecordStore&) = delete;
  FolderRecordStore& operator=(const FolderRecordStore&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& lock_path() const { return lock_path_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& storage_root() const { return storage_root_; }
  const std::filesystem::path& records_base() const { return records_base_; }
  // Shared so that a classification run can hold it as its database.
  const std::shared_ptr<db::Database>& database() const { return database_; }
  // A copy of the record as last loaded or saved.
  Record record() const;
  // Runs `edit` on the held record under its lock; the scan holds it across its whole walk.
  // `edit` must not save: the save takes the same lock.
  template <class F>
  auto edit_record(F&& edit) {
    std::lock_guard lock(record_mu_);
    return edit(record_);
  }

 private:
  friend std::optional<std::string> save_folder_record(FolderRecordStore& store,
                                                       bool verify_changed_pictures);
  std::filesystem::path root_;
  std::filesystem::path lock_path_;
  std::string token_;
  std::filesystem::path storage_root_;
  std::filesystem::path records_base_;
  std::shared_ptr<db::Database> database_;
  mutable std::mutex record_mu_;
  Record record_;
};

// Opens the store of `folder`: finds and reads its record, makes sure it can be written (falling
// back to a copy under `records_base` when the folder itself refuses for lack of permission),
// takes the folder's lock and loads the record into the database. Files go through env.files,
// the database stamps with env.clock. Fails with the text the user sees.
std::expected<std::unique_ptr<FolderRecordStore>, std::string> prepare_folder_record_store(
    const std::filesystem::path& folder, const std::filesystem::path& records_base,
    db::LibraryEnv env = {});

// Writes the database back into the record file, after checking that the lock still holds this
// store's token. With `verify_changed_pictures`, a picture whose results changed must still be
// the file that was scanned. A failure changes nothing: not the file, not the held record, not
// the database.
std::optional<std::string> save_folder_record(FolderRecordStore& store,
                                              bool verify_changed_pictures);

// The writability test of a storage root: its ".quorvelle" made and inside it, the record file
// (when there) opened for writing, a probe file made and removed. The first failure; a
// ".quorvelle" leading outside is Other "分类数据目录不能链接到目标文件夹之外".
Result<void> check_folder_store_writable(files::FileEnv& env,
                                         const std::filesystem::path& storage_root);

// The in-memory database of `record` with the store around it; the lock must already be held.
std::expected<std::unique_ptr<FolderRecordStore>, std::string> build_folder_database(
    Record record, const std::filesystem::path& folder, const std::filesystem::path& lock_path,
    std::string token, const std::filesystem::path& storage_root,
    const std::filesystem::path& records_base, db::LibraryEnv env = {});

// The marker of a copy in the application data: {"root", "storage": "local", "version": 1}.
nlohmann::json folder_source_marker(const std::string& root_text);

}  // namespace qv::core::folder_classification
