#include "core/assets/library_view.h"

#include "core/assets/asset_queries.h"
#include "core/assets/asset_search.h"
#include "support/json_append.h"

namespace qv::core::assets {
namespace {

constexpr const char* kMembershipsSql =
    "SELECT pa.asset_id, pa.project_id FROM project_assets pa JOIN projects p ON p.id = "
    "pa.project_id WHERE p.archived_at IS NULL";

Result<std::vector<Asset>> view_source(db::Database& db, const LibraryViewFilter& f) {
  const ProjectFilter all{};  // no project, no hiding
  const Page unpaged{.limit = -1, .offset = 0};
  if (f.search && !f.search->empty()) return search_assets_blocking(db, *f.search, all, -1);
  if (f.smart) return query_library_assets(db, *f.smart, all, unpaged);
  if (f.collection_id) return list_collection_assets(db, *f.collection_id, all, unpaged);
  if (f.color) return list_assets_by_color_blocking(db, f.folder_id, *f.color, all, unpaged);
  return list_assets_in_folder(db, f.folder_id, all, unpaged);
}

}  // namespace

Result<LibraryView> build_library_view(db::Database& db, const LibraryViewFilter& filter) {
  LibraryView view;
  view.assets = QV_TRY(view_source(db, filter));

  // The generated-only toggle also narrows a search; other smart forms do not.
  if (filter.smart &&
      (*filter.smart == "source:generated" || *filter.smart == "source:!generated")) {
    const bool want_generated = *filter.smart == "source:generated";
    std::erase_if(view.assets, [&](const Asset& a) {
      return a.generation_session_id.has_value() != want_generated;
    });
  }

  view.total = QV_TRY(count_library_assets(db, ProjectFilter{}));
  auto conn = db.lock();
  view.memberships = QV_TRY(conn.query_all(kMembershipsSql, [](const db::Statement& s) {
    return ProjectMembership{s.get_text(0), s.get_text(1)};
  }));
  return view;
}

std::string library_view_json(const LibraryView& view) {
  // About what an asset and a membership take as text; a short guess only costs a regrowth.
  constexpr std::size_t kAssetBytes = 520, kMembershipBytes = 64;
  std::string out;
  out.reserve(64 + view.assets.size() * kAssetBytes + view.memberships.size() * kMembershipBytes);
  auto append_list = [&](const auto& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      json::append_record(out, items[i]);
    }
    out += ']';
  };
  out += "{\"assets\":";
  append_list(view.assets);
  out += ",\"memberships\":";
  append_list(view.memberships);
  out += ",\"total\":";
  json::append_value(out, view.total);
  out += '}';
  return out;
}

}  // namespace qv::core::assets
