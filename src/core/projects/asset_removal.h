// Taking one asset out of a project in one of three modes: "keep" (only the membership goes),
// "move_out" (the file goes back where the user had it and the asset leaves the library) and
// "delete" (the asset and its library files go).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/library_paths.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::projects {

enum class AssetRemovalMode { kKeep, kMoveOut, kDelete };

// "keep", "move_out" or "delete", byte for byte; anything else is "未知删除模式: " + the text.
Result<AssetRemovalMode> parse_asset_removal_mode(std::string_view text);

struct AssetRemovalOutcome {
  std::uint64_t deleted_assets = 0;
  std::uint64_t removed_members = 0;
  std::uint64_t moved_files = 0;
  std::vector<std::string> failed_moves;
  static constexpr auto json_record =
      json::record({.name = "AssetRemovalOutcome"},
                   json::field("deleted_assets", &AssetRemovalOutcome::deleted_assets),
                   json::field("removed_members", &AssetRemovalOutcome::removed_members),
                   json::field("moved_files", &AssetRemovalOutcome::moved_files),
                   json::field("failed_moves", &AssetRemovalOutcome::failed_moves));
};

// Keys deleted_assets, removed_members, moved_files, failed_moves.
nlohmann::ordered_json serialize_asset_removal_outcome(const AssetRemovalOutcome& outcome);

// True when the asset has no recoverable location of the user's own file: no origin path, a
// browser-extension capture, or an origin in a temporary folder under one of our upload prefixes.
bool has_no_user_original(const std::optional<std::string>& origin_path,
                          const std::optional<std::string>& source);

// The removal itself. Takes the database lock; a failed move back is reported in
// `failed_moves`, not as an error. "move_out" with a file already at the origin deletes the
// library's copy only when that file has the copy's size and SHA-256 (or the copy is gone);
// otherwise nothing changes and the name is in `failed_moves`. Files are removed only through the
// library's safe deletion, which never touches a file outside the managed folders, a link, or the
// asset's origin file.
Result<AssetRemovalOutcome> delete_asset_with_mode_blocking(
    const assets::LibraryPaths& paths, file_workspace::FileWorkspaceState* data_folder,
    db::Database& db, const std::string& asset_id, AssetRemovalMode mode,
    const std::optional<std::string>& project_id);

}  // namespace qv::core::projects
