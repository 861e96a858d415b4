// The classification record of a folder outside the library: ".quorvelle/classification.json" in
// the folder (or in its copy under the application data's "folder-records"), holding the
// folder's labels and the pictures it knows with their results. This unit finds and reads the
// record file and the record that governs a folder; its text is record_format.h's, and taking
// the folder's lock and replacing the file is the store's (folder_record_store.h).
//
// Every failure is the text the user sees. Nothing here changes, repairs or removes a record
// file, and nothing holds state: any thread may call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/folder_classification/record_format.h"
#include "support/app_error.h"

namespace qv::core::folder_classification {

struct FolderRecordView {
  std::string root;  // the folder owning the governing record, never the copy folder
  Record record;
  std::string storage;  // "folder" or "local"
};

// ".quorvelle" of a storage root, and the record file inside it.
std::filesystem::path record_folder(const std::filesystem::path& storage_root);
std::filesystem::path record_file(const std::filesystem::path& storage_root);

// The folder's copy under `base` when that copy holds a record file (a regular file, links
// followed), else the folder itself.
std::filesystem::path folder_storage_root(const std::filesystem::path& folder,
                                          const std::optional<std::filesystem::path>& base);
// Whether the record file of folder_storage_root exists as a regular file.
bool has_folder_record(const std::filesystem::path& folder,
                       const std::optional<std::filesystem::path>& base);

// Reads and validates the record of a storage root; a missing file is the empty record. The size
// is taken from the open file and the read stops one byte past the cap.
std::expected<Record, std::string> read_folder_record(const std::filesystem::path& storage_root);

// The record that governs `path`: its own, or the nearest ancestor's when that one is recursive;
// a non-recursive nearer record hides everything above it.
std::expected<FolderRecordView, std::string> open_folder_record(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& base);

// The view as the view command replies it: {root, record, storage}.
nlohmann::ordered_json folder_record_view_json(const FolderRecordView& view);

// Whether `path` is `folder` or lies inside it, compared component by component.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The text of an Io error alone (no kind prefix); other kinds as formatted.
std::string io_text(const AppError& error);

}  // namespace qv::core::folder_classification
