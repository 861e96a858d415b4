// The library browsing view: every asset matching one filter (unpaged, no project hiding, no
// session collapse), every membership of a non-archived project and the visible library size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/assets/asset.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::assets {

struct LibraryViewFilter {
  std::optional<std::string> search;
  std::optional<std::string> smart;
  std::optional<std::string> folder_id;
  std::optional<std::string> collection_id;
  std::optional<std::string> color;

  static constexpr auto json_record =
      json::record({.name = "LibraryViewFilter", .array_form = true},
                   json::field("search", &LibraryViewFilter::search),
                   json::field("smart", &LibraryViewFilter::smart),
                   json::field("folderId", &LibraryViewFilter::folder_id),
                   json::field("collectionId", &LibraryViewFilter::collection_id),
                   json::field("color", &LibraryViewFilter::color));
};

struct ProjectMembership {
  std::string asset_id;
  std::string project_id;
  friend bool operator==(const ProjectMembership&, const ProjectMembership&) = default;

  static constexpr auto json_record = json::record(
      {.name = "ProjectMembership"}, json::field("assetId", &ProjectMembership::asset_id),
      json::field("projectId", &ProjectMembership::project_id));
};

struct LibraryView {
  std::vector<Asset> assets;
  std::vector<ProjectMembership> memberships;
  std::int64_t total = 0;

  static constexpr auto json_record = json::record(
      {.name = "LibraryView", .array_form = false}, json::field("assets", &LibraryView::assets),
      json::field("memberships", &LibraryView::memberships),
      json::field("total", &LibraryView::total));
};

// Each step locks the database for its own statements; the steps are no transaction.
Result<LibraryView> build_library_view(db::Database& db, const LibraryViewFilter& filter);

// The view's reply text, the same as the record writer gives, written straight from the
// records into one buffer sized up front: a view of 100k assets is tens of megabytes.
std::string library_view_json(const LibraryView& view);

// `library_view_json(build_library_view(db, filter))`, with the same failures. The view of a
// folder (or of the whole library) is written from the rows as they are read, without records:
// building 100k of them cost a third of the call.
Result<std::string> library_view_text(db::Database& db, const LibraryViewFilter& filter);

}  // namespace qv::core::assets
