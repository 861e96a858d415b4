// The scan that brings a folder's record up to date with the images in the folder before it is
// classified: the library's labels copied in, every image given a stable id (kept for as long as
// its path), its content fingerprinted and previewed once per content, and the automatic results
// of images whose content changed dropped (manual choices stay, as 'legacy').
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/folder_classification/folder_record_store.h"
#include "core/labels/label_records.h"
#include "core/local_classification/local_classifier.h"
#include "db/database.h"

namespace qv::core::folder_classification {

// The cache folder is folder_previews_dir(library_root); a preview is "<fingerprint>.jpg".
struct FolderScanRequest {
  std::filesystem::path folder;            // as the user chose it
  std::vector<labels::Label> seed_labels;  // the library's labels
  std::filesystem::path library_root;
  bool recursive = false;
};

// Opens the folder's store (under folder_records_dir of the classifier), scans and saves the
// record with the changed pictures verified, and returns the store still holding the folder's
// lock. Any failure is the text the user sees ("已停止扫描" once the classifier's
// `stop_requested` is seen); then the store is dropped, which releases the lock, and the record
// file is as it was. Image files whose name the record cannot hold (a backslash or a colon in
// it) are left out. Blocking.
std::expected<std::unique_ptr<FolderRecordStore>, std::string> scan_folder_record(
    const FolderScanRequest& request, local_classification::LocalClassifier& classifier,
    db::LibraryEnv env = {});

}  // namespace qv::core::folder_classification
