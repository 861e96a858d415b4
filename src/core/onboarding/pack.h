// The onboarding pack: a folder of media files and thumbnails with one manifest that lists every
// file's SHA-256 and carries the rows of a finished project canvas. The program accepts exactly
// one manifest text, compared byte for byte, so a pack can be trusted once it verifies.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/digest.h"
#include "support/file_env.h"

namespace qv::core::onboarding {

using PackRow = std::map<std::string, nlohmann::json>;  // members by name, byte order

struct Pack {
  std::string version;
  std::unordered_map<std::string, std::string> files;  // file name -> lower-case hex SHA-256
  std::unordered_map<std::string, std::vector<PackRow>> tables;
};

// The fixed insert order: every row comes after the rows it refers to.
inline constexpr std::array<std::string_view, 11> kPackTableOrder = {
    "project_canvases",   "assets",           "project_assets", "asset_colors",
    "analyses",           "creative_threads", "canvas_nodes",   "canvas_groups",
    "canvas_group_items", "canvas_edges",     "canvas_views"};

using digest::sha256_hex;

// Verifies `folder` as a pack of exactly the manifest `expected_manifest`: the manifest file's
// bytes equal it ("初始引导版本不匹配，请重新从入门引导释放文件夹"), then every listed file's
// digest
// ("初始引导文件损坏或被修改：" + name). Read failures are Io.
Result<Pack> read_onboarding_pack(const std::filesystem::path& folder,
                                  std::string_view expected_manifest);

// Makes `destination` an intact copy of the verified `source`: an intact destination is left
// alone; anything else there is moved aside to "初始引导-备份-<ULID>" beside it and replaced by a
// copy made and verified in a temporary sibling folder, which is removed on every outcome. Every
// rename refuses to replace what is there.
Result<void> release_onboarding_pack(files::FileEnv& env, const std::filesystem::path& source,
                                     const std::filesystem::path& destination,
                                     std::string_view expected_manifest);

struct PackImportOutcome {
  std::uint64_t asset_count = 0;  // rows of the pack's assets table, replay or not
  bool imported = false;          // false when this pack version was already in the project
};

// Replaces every string that equals a key of `ids` whole, at any depth; names never change.
void remap_pack_ids(nlohmann::json& value, const std::unordered_map<std::string, std::string>& ids);

// Imports the verified pack into the project in one transaction: new ids for every row, asset
// files and thumbnails copied into the library (removed again when the import fails), the rows in
// kPackTableOrder, the project's view replaced, an existing canvas draft kept, and the import
// recorded once per project and pack version.
Result<PackImportOutcome> import_onboarding_pack(const assets::LibraryPaths& target,
                                                 file_workspace::FileWorkspaceState* data_folder,
                                                 db::Database& db,
                                                 const std::filesystem::path& pack_folder,
                                                 const std::string& project_id,
                                                 std::string_view expected_manifest);

}  // namespace qv::core::onboarding
