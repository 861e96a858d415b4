/*
 * Gathers the assets matching one filter, the project memberships and the library's total count,
 * and writes them as one JSON text. There are two routes to that text: filters that search or
 * select go through a LibraryView of records, while a plain folder view is streamed from the
 * database into the buffer. Both end in the same tail writer, so the key order assets,
 * memberships, total holds for either.
 */
#include "core/assets/library_view.h"

#include <algorithm>

#include "core/assets/asset_queries.h"
#include "core/assets/asset_search.h"
#include "support/json_append.h"

namespace qv::core::assets {
namespace {

constexpr const char* kMembershipsSql =
    "SELECT pa.asset_id, pa.project_id FROM project_assets pa JOIN projects p ON p.id = "
    "pa.project_id WHERE p.archived_at IS NULL";

// One source is chosen, in the order search, smart, collection, colour, folder. An empty search
// string falls through to the next, and a colour is looked up within the given folder.
Result<std::vector<Asset>> view_source(db::Database& db, const LibraryViewFilter& f) {
  const ProjectFilter all{};  // no project, no hiding
  const Page unpaged{.limit = -1, .offset = 0};
  if (f.search && !f.search->empty()) return search_assets_blocking(db, *f.search, all, -1);
  if (f.smart) return query_library_assets(db, *f.smart, all, unpaged);
  if (f.collection_id) return list_collection_assets(db, *f.collection_id, all, unpaged);
  if (f.color) return list_assets_by_color_blocking(db, f.folder_id, *f.color, all, unpaged);
  return list_assets_in_folder(db, f.folder_id, all, unpaged);
}

Result<std::vector<ProjectMembership>> read_memberships(db::Database& db) {
  auto conn = db.lock();
  return conn.query_all(kMembershipsSql, [](const db::Statement& s) {
    return ProjectMembership{s.get_text(0), s.get_text(1)};
  });
}

// About what an asset and a membership take as text; a short guess only costs a regrowth.
std::size_t view_bytes(std::size_t assets, std::size_t memberships) {
  constexpr std::size_t kAssetBytes = 520, kMembershipBytes = 64;
  // For 100 assets and 10 memberships this is 64 + 52000 + 640 = 52704 bytes.
  return 64 + assets * kAssetBytes + memberships * kMembershipBytes;
}

template <class T>
void append_list(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    json::append_record(out, items[i]);
  }
  out += ']';
}

// Everything after the assets' list.
void append_view_tail(std::string& out, const std::vector<ProjectMembership>& memberships,
                      std::int64_t total) {
  out += ",\"memberships\":";
  append_list(out, memberships);
  out += ",\"total\":";
  json::append_value(out, total);
  out += '}';
}

}  // namespace

Result<LibraryView> build_library_view(db::Database& db, const LibraryViewFilter& filter) {
  LibraryView view;
  view.assets = QV_TRY(view_source(db, filter));

  // The generated-only toggle also narrows a search; other smart forms do not.
  if (filter.smart &&
      (*filter.smart == "source:generated" || *filter.smart == "source:!generated")) {
    // An asset counts as generated when it has a generation session id, so the negated form keeps
    // those without one. Since a search takes precedence in view_source, this is where the toggle
    // takes effect on its results.
    const bool want_generated = *filter.smart == "source:generated";
    std::erase_if(view.assets, [&](const Asset& a) {
      return a.generation_session_id.has_value() != want_generated;
    });
  }

  // The total ignores the filter, so it can exceed the number of assets in the view.
  view.total = QV_TRY(count_library_assets(db, ProjectFilter{}));
  view.memberships = QV_TRY(read_memberships(db));
  return view;
}

std::string library_view_json(const LibraryView& view) {
  std::string out;
  out.reserve(view_bytes(view.assets.size(), view.memberships.size()));
  out += "{\"assets\":";
  append_list(out, view.assets);
  append_view_tail(out, view.memberships, view.total);
  return out;
}

Result<std::string> library_view_text(db::Database& db, const LibraryViewFilter& filter) {
  // This must mirror the order of choice in view_source, including the empty search counting as
  // none; otherwise a filtered request would be answered with a folder's assets.
  const bool folder_view = !(filter.search && !filter.search->empty()) && !filter.smart &&
                           !filter.collection_id && !filter.color;
  if (folder_view) {
    // The count and the memberships first, so that the buffer of the whole library's view is
    // sized before its assets; a folder's view grows as it goes.
    const std::int64_t total = QV_TRY(count_library_assets(db, ProjectFilter{}));
    auto memberships = QV_TRY(read_memberships(db));
    // The clamp to zero comes before the cast, because a negative count would turn into an
    // enormous unsigned size to reserve.
    const auto assets =
        filter.folder_id ? 0 : static_cast<std::size_t>(std::max<std::int64_t>(total, 0));
    std::string out;
    out.reserve(view_bytes(assets, memberships.size()));
    out += "{\"assets\":[";
    // On false the partly written buffer is dropped with this scope, and the view is built again
    // from records below, reading the count and memberships anew.
    if (QV_TRY(append_folder_assets_json(db, filter.folder_id, out))) {
      out += ']';
      append_view_tail(out, memberships, total);
      return out;
    }
  }
  return library_view_json(QV_TRY(build_library_view(db, filter)));
}

}  // namespace qv::core::assets
