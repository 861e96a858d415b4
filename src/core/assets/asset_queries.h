// The read-only listings behind the library browser. Each locks the database for its statement
// and its rows only. Listings show visible assets (`library_hidden` = 0) under the project
// filter: with a project id only that project's assets; without one and with `hide_project_assets`
// only assets of no project. Pages are newest first; a negative limit means no limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/asset.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::assets {

// The project filter shared by the listings.
struct ProjectFilter {
  std::optional<std::string> project_id;
  bool hide_project_assets = false;
};

struct Page {
  std::int64_t limit = 500;
  std::int64_t offset = 0;
};

// The assets `list_assets_in_folder` lists for `folder_id` unpaged and without a project filter,
// each appended to `out` as its asset object (`append_asset_row_json`), separated by commas, as
// the rows are read under one lock. False, with nothing appended, for a smart folder.
Result<bool> append_folder_assets_json(db::Database& db,
                                       const std::optional<std::string>& folder_id,
                                       std::string& out);

// Assets whose own folder is `folder_id` (any folder when absent). A smart folder's id runs its
// stored smart query instead.
Result<std::vector<Asset>> list_assets_in_folder(db::Database& db,
                                                 const std::optional<std::string>& folder_id,
                                                 const ProjectFilter& filter, Page page);

// A smart query: "tag:<name>", "source:generated", "source:!generated", "source:<value>",
// "ext:<value>"; anything else is the plain page. Matched byte for byte.
Result<std::vector<Asset>> query_library_assets(db::Database& db, std::string_view query,
                                                const ProjectFilter& filter, Page page);

// Members of a collection, ordered by the assets' own creation time.
Result<std::vector<Asset>> list_collection_assets(db::Database& db, std::string_view collection_id,
                                                  const ProjectFilter& filter, Page page);

// Assets in one colour bucket, optionally of one (plain) folder.
Result<std::vector<Asset>> list_assets_by_color_blocking(
    db::Database& db, const std::optional<std::string>& folder_id, std::string_view bucket,
    const ProjectFilter& filter, Page page);
// That page after `collapse_generation_sessions`, as the JSON array text its records write,
// written straight from the rows. Fails where the listing fails, also on a row the collapse drops.
Result<std::string> color_page_text(db::Database& db, const std::optional<std::string>& folder_id,
                                    std::string_view bucket, const ProjectFilter& filter,
                                    Page page);

// The number of visible assets under the project filter.
Result<std::int64_t> count_library_assets(db::Database& db, const ProjectFilter& filter);

// Every collection, by name.
Result<std::vector<LibraryFolder>> list_collections_blocking(db::Database& db);
// The same list as the JSON array text its records write, written straight from the rows.
Result<std::string> collections_text(db::Database& db);

struct AssetTagEntry {
  std::string name;
  std::string source;
  std::string origin;
  friend bool operator==(const AssetTagEntry&, const AssetTagEntry&) = default;
  static constexpr auto json_record = json::record(
      {.name = "AssetTagEntry"}, json::field("name", &AssetTagEntry::name),
      json::field("source", &AssetTagEntry::source), json::field("origin", &AssetTagEntry::origin));
};
// The tags of one asset, by source and name; empty for an unknown id.
Result<std::vector<AssetTagEntry>> list_asset_tags_blocking(db::Database& db,
                                                            std::string_view asset_id);

// Maps every row of a prepared, bound statement with `map_asset_row`; the first failure ends it.
Result<std::vector<Asset>> read_asset_rows(db::Statement& st);

// Keeps, of the assets sharing one non-null generation session, only the first met; assets
// without a session all stay. Works on this one list only.
std::vector<Asset> collapse_generation_sessions(std::vector<Asset> assets);
std::vector<AssetWithCaption> collapse_generation_sessions(std::vector<AssetWithCaption> items);

}  // namespace qv::core::assets
