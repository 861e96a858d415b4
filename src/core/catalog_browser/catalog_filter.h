// The one description of a catalog view (`CatalogFilter`) and the SQL condition it becomes. Every
// catalog command pastes the same condition after "WHERE " over `assets a`, so counts, pages and
// colour batches always speak of the same set of assets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::catalog_browser {

// The fixed condition texts, shared with the material catalog.
inline constexpr std::string_view kVisibleCondition =
    "(a.library_hidden=0 OR EXISTS(SELECT 1 FROM external_assets e WHERE e.asset_id=a.id))";
// Kept apart from the import's own list of image extensions: this is what the catalog counts.
inline constexpr std::string_view kImageCondition =
    "lower(COALESCE(a.ext,'')) IN "
    "('png','jpg','jpeg','webp','gif','bmp','svg','avif','tif','tiff')";
inline constexpr std::string_view kVideoCondition =
    "lower(COALESCE(a.ext,'')) IN ('mp4','mov','webm','m4v','avi','mkv')";
inline constexpr std::string_view kUntaggedId = "__catalog_untagged__";

struct CatalogFilter {
  std::string kind;  // "all", "tags" or "collections"; checked when the condition is built
  std::optional<std::string> id;
  std::optional<std::string> project_id;
  std::string media;  // "images" or "videos"
  std::optional<std::string> query;
  std::optional<bool> generated;
  std::optional<std::string> color;

  friend bool operator==(const CatalogFilter&, const CatalogFilter&) = default;

  static constexpr auto json_record = json::record(
      {.name = "CatalogFilter"}, json::field("kind", &CatalogFilter::kind),
      json::field("id", &CatalogFilter::id), json::field("projectId", &CatalogFilter::project_id),
      json::field("media", &CatalogFilter::media), json::field("query", &CatalogFilter::query),
      json::field("generated", &CatalogFilter::generated),
      json::field("color", &CatalogFilter::color));
};

// The condition and its values, all texts, one per "?" in order.
struct CatalogWhere {
  std::string sql;
  std::vector<std::string> values;
};

// Reads the filter from the value of the `filter` argument: an object with the keys above, or an
// array of the seven values in declared order. The reader's message on failure.
Result<CatalogFilter> parse_catalog_filter(const nlohmann::json& value);

// Pure. Unknown media: Other "未知素材类型" (tested before the kind); unknown kind: Other
// "未知素材视图".
Result<CatalogWhere> build_catalog_where(const CatalogFilter& filter);

// LIKE pattern text for a name search: backslash, then "%", then "_" escaped with "\".
std::string escape_like(std::string_view text);

// The prompt texts of the project's image generations (jobs and generation records), each once,
// in byte order; empty without a project. Runs one statement on the caller's locked connection.
// A payload that is not text is a Db error; one that is not JSON is skipped.
Result<std::vector<std::string>> read_generation_payloads(
    db::DbConn& conn, const std::optional<std::string>& project_id);

// Binds the values as texts from position 1.
void bind_texts(db::Statement& st, const std::vector<std::string>& values);

}  // namespace qv::core::catalog_browser
