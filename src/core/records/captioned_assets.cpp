/*
 * Reads the assets that carry caption or annotation analyses. The listing runs one query for the
 * asset rows and a second over the annotations of all assets, then joins them in memory by asset
 * id, so an item gains at most one annotation section. The id query and the single-asset lookup
 * need no such join.
 */
#include "core/records/captioned_assets.h"

#include <unordered_map>

#include "core/records/asset_lookups.h"
#include "core/records/caption.h"
#include "db/row_read.h"

namespace qv::core::records {
namespace {

constexpr std::string_view kAnnotationTitle = "标注";

// A null ?1 switches the project filter off. EXISTS instead of a join keeps an asset with several
// analyses to one row.
constexpr auto kCaptionedAssetsSql =
    "SELECT " + kAssetCaptionColumns +
    " FROM assets WHERE EXISTS (SELECT 1 FROM analyses WHERE asset_id = assets.id AND kind IN "
    "('caption', 'annotation')) AND (?1 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE "
    "pa.asset_id = assets.id AND pa.project_id IS ?1)) ORDER BY created_at DESC";

// The ascending order matters because the reader overwrites per asset; rowid settles equal
// created_at values.
constexpr const char* kAnnotationsSql =
    "SELECT asset_id, id, payload FROM analyses WHERE kind = 'annotation' ORDER BY created_at "
    "ASC, rowid ASC";

constexpr const char* kCaptionedIdsSql =
    "SELECT assets.id FROM assets WHERE EXISTS (SELECT 1 FROM analyses WHERE asset_id = "
    "assets.id AND kind = 'caption') AND (?1 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa "
    "WHERE pa.asset_id = assets.id AND pa.project_id IS ?1))";

// An item that already has a section with the annotation title keeps it, and the new one is
// dropped.
void merge_annotation(assets::AssetWithCaption& item, assets::CaptionSection section) {
  if (!item.sections) {
    item.sections = std::vector<assets::CaptionSection>{std::move(section)};
    return;
  }
  for (const auto& s : *item.sections) {
    if (s.title == kAnnotationTitle) return;
  }
  item.sections->push_back(std::move(section));
}

}  // namespace

Result<std::vector<assets::AssetWithCaption>> list_assets_with_captions(
    db::Database& db, const std::optional<std::string>& project_id) {
  auto conn = db.lock();
  auto items = QV_TRY(db::query_rows(conn, kCaptionedAssetsSql, map_asset_caption_row, project_id));
  // The last row per asset is its newest annotation.
  std::unordered_map<std::string, std::pair<std::string, std::string>> newest;
  {
    auto st = QV_TRY(conn.prepare_cached(kAnnotationsSql));
    while (QV_TRY(st.step())) {
      auto asset_id = QV_TRY(db::read_text(st, 0));
      auto id = QV_TRY(db::read_text(st, 1));
      auto payload = QV_TRY(db::read_opt_text(st, 2));
      // A null payload is stored as empty text, so the row still replaces an older annotation of
      // the same asset.
      newest.insert_or_assign(std::move(asset_id),
                              std::pair{std::move(id), payload.value_or(std::string())});
    }
  }
  for (auto& item : items) {
    auto it = newest.find(item.asset.id);
    if (it == newest.end()) continue;
    // Without a section from the payload the asset stays in the list unchanged.
    if (auto section = annotation_shapes_text(it->second.second, "anno:" + it->second.first)) {
      merge_annotation(item, std::move(*section));
    }
  }
  return items;
}

Result<std::vector<std::string>> captioned_asset_ids(db::Database& db,
                                                     const std::optional<std::string>& project_id) {
  auto conn = db.lock();
  return conn.query_all(
      kCaptionedIdsSql, [](const db::Statement& s) { return s.get_text(0); }, project_id);
}

Result<std::optional<assets::AssetWithCaption>> get_prompted_asset_blocking(
    db::Database& db, std::string_view asset_id) {
  auto conn = db.lock();
  return get_asset_with_caption(conn, asset_id);
}

}  // namespace qv::core::records
