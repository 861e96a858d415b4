// Reading side records back: the scan of a folder (and on request its subfolders) for the
// ".quorvelle" records beside media files, each validated and tied by content to the one picture
// or video of its folder it describes. The scan only reads files; it opens no database and writes
// nothing. Restore preview and restore apply both start with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_workspace/restore_record.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::file_workspace {

// Bounds of one scan.
inline constexpr std::size_t kMaxRestoreFolders = 1'000;
inline constexpr std::size_t kMaxRestoreEntries = 1'000;
inline constexpr std::size_t kMaxRestoreMediaPerFolder = 10'000;

// One line of a restore preview: an accepted record's planned action, or a refusal ("blocked").
struct RestoreItem {
  std::string record_path;
  std::string file;
  std::optional<std::string> asset_id;
  std::string action;
  std::string message;
  friend bool operator==(const RestoreItem&, const RestoreItem&) = default;
  static constexpr auto json_record = json::record(
      {.name = "RestoreItem"}, json::field("record_path", &RestoreItem::record_path),
      json::field("file", &RestoreItem::file), json::field("asset_id", &RestoreItem::asset_id),
      json::field("action", &RestoreItem::action), json::field("message", &RestoreItem::message));
};

// An accepted side record and the media file it was matched to.
struct ScannedRecord {
  Record record;
  std::filesystem::path media_path;  // canonical
  std::string record_digest;         // sha256_hex of the record file's bytes as read
  std::string record_path;           // the record file's path as the walk found it
};

struct RestoreScan {
  std::vector<ScannedRecord> records;  // by record_path bytes
  std::vector<RestoreItem> refusals;   // by record_path bytes
};

// Scans `root` (its subfolders too when `recursive`, hidden and linked ones never). Fails without
// a partial result when the root cannot be resolved (Io) or is no folder ("请选择文件夹"), when a
// bound is passed ("子文件夹过多，请缩小恢复范围", "当前文件夹超过一万项媒体，请分目录恢复",
// "资料超过一千项，请缩小恢复范围") and on any error listing a walked folder or its records;
// every other problem is a refusal of the one record or record folder it concerns. Each media file
// of a folder is hashed at most once, and the file a record names is tried first. Blocking.
Result<RestoreScan> scan_restore_folder(const std::filesystem::path& root, bool recursive);

}  // namespace qv::core::file_workspace
