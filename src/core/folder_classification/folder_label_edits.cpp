#include "core/folder_classification/folder_label_edits.h"

#include "core/folder_classification/folder_record_store.h"
#include "core/labels/asset_tags.h"
#include "core/labels/labels.h"

namespace qv::core::folder_classification {

std::expected<std::optional<std::string>, std::string> edit_folder_labels(
    const std::filesystem::path& root, const std::filesystem::path& records_base,
    const FolderLabelEdit& edit, db::LibraryEnv env) {
  // Opening the store makes the folder's record folder and takes its lock: an edit that can
  // only be refused must not touch the folder at all.
  if (edit.action != "save" && edit.action != "example" && edit.action != "delete") {
    return std::unexpected(std::string("未知文件夹分类操作"));
  }
  if (edit.action == "example" && !edit.id) return std::unexpected(std::string("缺少标签"));

  auto opened = prepare_folder_record_store(root, records_base, env);
  if (!opened) return std::unexpected(std::move(opened).error());
  // Dropping the store at the end releases the folder's lock, whatever happened.
  FolderRecordStore& store = **opened;
  db::Database& db = *store.database();

  std::optional<std::string> saved_id;
  if (edit.action == "save") {
    auto saved = labels::save_label(db, edit.id, edit.name.value_or(""),
                                    edit.description.value_or(""), edit.enabled.value_or(true));
    if (!saved) return std::unexpected(format_app_error(saved.error()));
    saved_id = std::move(*saved);
  } else if (edit.action == "example") {
    auto marked = labels::set_label_examples(
        db, *edit.id, edit.ids.value_or(std::vector<std::string>{}), edit.positive.value_or(true));
    if (!marked) return std::unexpected(format_app_error(marked.error()));
  } else {
    auto deleted = labels::delete_labels(db, edit.ids.value_or(std::vector<std::string>{}));
    if (!deleted) return std::unexpected(format_app_error(deleted.error()));
  }

  if (auto failed = save_folder_record(store, false)) return std::unexpected(std::move(*failed));
  return saved_id;
}

}  // namespace qv::core::folder_classification
