// Label edits on a folder's own labels: one label operation on the folder store's database,
// then the record saved. The folder's lock is held for the edit and released in every case.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"

namespace qv::core::folder_classification {

// The action and its arguments as the page sends them; absent ones take their defaults.
struct FolderLabelEdit {
  std::string action;  // "save", "delete" or "example"
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> ids;
  std::optional<bool> positive;
};

// The saved label's id for "save", none for the other actions, or the text the user sees. A
// failed or unknown action writes nothing. Blocking.
std::expected<std::optional<std::string>, std::string> edit_folder_labels(
    const std::filesystem::path& root, const std::filesystem::path& records_base,
    const FolderLabelEdit& edit, db::LibraryEnv env = {});

}  // namespace qv::core::folder_classification
