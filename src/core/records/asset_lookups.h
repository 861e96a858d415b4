// Read-only lookups around single assets and their analyses. Lookups by id or path find assets
// hidden from the library too; the conversation group shows visible assets only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/assets/asset.h"
#include "core/records/analyses.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::records {

// The asset with its newest caption's text and extras, and its newest annotation as a "标注"
// section (id "anno:<analysis id>", appended unless a "标注" section exists). Nothing for an
// unknown id. Runs on the caller's held connection; the annotation step never fails the lookup.
Result<std::optional<assets::AssetWithCaption>> get_asset_with_caption(db::DbConn& conn,
                                                                       std::string_view asset_id);

// The same lookup for callers that only list what they find: a missing asset and a failed read
// both give nothing, and the error is dropped.
std::optional<assets::AssetWithCaption> try_get_asset_with_caption(db::DbConn& conn,
                                                                   std::string_view asset_id);

using AssetsByPath = std::unordered_map<std::string, assets::AssetWithCaption>;

// The id an annotated picture's record carries: its file stem (the recent sessions' form), or
// "anno:" and the stem (the generation history's form).
enum class AnnotationRecordId { kStem, kPrefixed };

// Library assets by stored path (with a project: only its members), and, for paths that found
// none, annotated pictures inside `annotations_dir` read with their side file. Runs on the
// caller's held connection (also during the file reads and probes of the annotations pass).
// Only database errors fail it; an unusable annotation path is skipped.
Result<AssetsByPath> resolve_assets_by_store_paths(
    db::DbConn& conn, const std::vector<std::string>& paths,
    const std::optional<std::string>& project_id,
    const std::optional<std::filesystem::path>& annotations_dir,
    AnnotationRecordId record_ids = AnnotationRecordId::kStem);

// The assets with those ids (hidden ones too), each once in the order first named; unknown ids
// are skipped. One lock for the whole list.
Result<std::vector<assets::Asset>> get_assets_by_ids(db::Database& db,
                                                     const std::vector<std::string>& ids);

// Every analysis of an asset, newest first (NULL times last).
Result<std::vector<AnalysisRecord>> list_asset_analyses(db::Database& db,
                                                        std::string_view asset_id);

// True for a 31-byte name of 26 Crockford base-32 digits (either case) and ".json".
bool is_ulid_json_name(std::string_view name);

// The visible assets of the asset's generation group (its session and every session of the same
// conversation), by id; optionally only one project's.
Result<std::vector<assets::Asset>> list_conversation_assets(
    db::Database& db, std::string_view asset_id, const std::optional<std::string>& project_id);

// The `text` of the asset's newest caption, if any.
Result<std::optional<std::string>> latest_caption_text(db::Database& db, std::string_view asset_id);

// Whether the asset has an analysis of that kind.
Result<bool> asset_has_analysis(db::Database& db, std::string_view asset_id, std::string_view kind);

}  // namespace qv::core::records
