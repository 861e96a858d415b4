/*
 * Turns the pictures in a workspace's folders into external assets and gathers their ids, with a
 * text for each failure. The work is one blocking pass: walk the folders, keep entries with an
 * image extension, then register them one by one in walk order. The class is a thin adapter that
 * supplies the database, the paths and the classifier's stop flag.
 */
#include "core/local_classification/global_preparation.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "core/external_files/references.h"
#include "core/file_workspace/folder_media.h"
#include "core/file_workspace/media_identity.h"

namespace qv::core::local_classification {

namespace {

class LibraryGlobalPreparer final : public GlobalPreparer {
 public:
  LibraryGlobalPreparer(std::shared_ptr<db::Database> db,
                        std::shared_ptr<const assets::LibraryPaths> paths,
                        std::shared_ptr<LocalClassifier> classifier)
      : db_(std::move(db)), paths_(std::move(paths)), classifier_(std::move(classifier)) {}

  std::expected<GlobalPreparationResult, std::string> prepare(
      const file_workspace::FileWorkspaceConfig& scope,
      const std::function<void(std::string_view)>& report) override {
    return prepare_global_assets(scope, *db_, *paths_, classifier_->stop_requested, report);
  }

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<const assets::LibraryPaths> paths_;
  // Held for its stop flag, which prepare passes by reference, so a stop raised during the pass is
  // seen before the next file.
  std::shared_ptr<LocalClassifier> classifier_;
};

}  // namespace

std::expected<GlobalPreparationResult, std::string> prepare_global_assets(
    const file_workspace::FileWorkspaceConfig& config, db::Database& db,
    const assets::LibraryPaths& paths, const std::atomic<bool>& stop_requested,
    const std::function<void(std::string_view)>& report) {
  report("正在读取全局素材位置");
  // The walk never fails as a whole: an unreadable location is one of its lines.
  auto scan = file_workspace::scan_folder_media(config);

  // These point into scan.entries, so scan must stay alive and its entries unchanged until the
  // loop ends; only scan.unavailable is moved out.
  std::vector<const file_workspace::FolderEntry*> pictures;
  for (const auto& entry : scan.entries) {
    if (file_workspace::has_image_extension(std::filesystem::path(entry.path))) {
      pictures.push_back(&entry);
    }
  }

  GlobalPreparationResult result;
  result.failures = std::move(scan.unavailable);
  const std::string total = std::to_string(pictures.size());
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    // A stopped pass still returns a success value, so the result alone does not tell a caller
    // that files were skipped.
    if (stop_requested.load()) break;
    const auto& entry = *pictures[i];
    report("正在准备全局素材 " + std::to_string(i + 1) + "/" + total + "：" + entry.name);
    auto asset = external_files::reference_external_file(db, paths, entry.path);
    if (asset) {
      result.asset_ids.insert(std::move(asset->id));
    } else {
      result.failures.push_back(entry.path + "：" + format_app_error(asset.error()));
      // If the walk left 2 lines and 3 pictures fail, failures ends with 5 lines while
      // failed_files is 3.
      ++result.failed_files;
    }
  }
  return result;
}

std::shared_ptr<GlobalPreparer> library_global_preparer(
    std::shared_ptr<db::Database> db, std::shared_ptr<const assets::LibraryPaths> paths,
    std::shared_ptr<LocalClassifier> classifier) {
  return std::make_shared<LibraryGlobalPreparer>(std::move(db), std::move(paths),
                                                 std::move(classifier));
}

}  // namespace qv::core::local_classification
