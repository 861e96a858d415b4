/*
 * Changes the library visibility of a canvas image after a chain of checks. Apart from the
 * external-reference check, which comes first, the checks and the update share one transaction on
 * one connection, so the state that was checked is the state that is changed. Each refusal returns
 * before anything is written.
 */
#include "core/projects/library_visibility.h"

#include <array>
#include <string_view>

#include "core/assets/asset.h"
#include "core/file_workspace/external_files.h"

namespace qv::core::projects {

namespace {

// Expects the extension without its dot and ignores ASCII case: `PNG` passes, `.png` does not.
bool is_saved_image_ext(const std::optional<std::string>& ext) {
  static constexpr std::array<std::string_view, 11> kImageExts = {
      "png", "jpg", "gif", "svg", "bmp", "ico", "tif", "jpeg", "webp", "avif", "tiff"};
  if (!ext) return false;
  std::string lower = *ext;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto e : kImageExts) {
    if (lower == e) return true;
  }
  return false;
}

}  // namespace

Result<void> set_canvas_asset_library_visibility_blocking(db::Database& db,
                                                          const std::string& project_id,
                                                          const std::string& asset_id,
                                                          bool visible) {
  // Hiding skips this query, so an external reference is refused here only when it is to be shown.
  // It runs before the lock below because it takes the database itself.
  if (visible && QV_TRY(file_workspace::is_external_reference(db, asset_id))) {
    return fail(other_error("外部引用请使用「复制到素材库」"));
  }
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  auto row = QV_TRY(conn.query_optional(
      "SELECT ext,store_path FROM assets WHERE id=?1",
      [](const db::Statement& s) {
        return std::pair{s.get_opt_text(0), s.get_opt_text(1)};
      },
      asset_id));
  if (!row) return fail(AppError::not_found("asset " + asset_id));
  if (!is_saved_image_ext(row->first) || !row->second || row->second->empty()) {
    return fail(other_error("仅支持已保存的图片"));
  }
  // The join also demands membership, so a visible node whose asset has left the project does not
  // count.
  const bool on_canvas = QV_TRY(conn.query_value<bool>(
      "SELECT EXISTS(\n"
      "  SELECT 1 FROM canvas_nodes n\n"
      "  JOIN project_assets pa ON pa.project_id=n.project_id AND pa.asset_id=n.asset_id\n"
      "  WHERE n.project_id=?1 AND n.asset_id=?2 AND n.kind='asset' AND n.hidden_at IS NULL\n"
      ")",
      project_id, asset_id));
  if (!on_canvas) return fail(other_error("请先将图片放到当前画布，再调整素材库归属"));
  // The column stores the opposite sense: `visible` true writes hidden as false.
  QV_TRY(assets::set_asset_library_hidden(conn, asset_id, !visible));
  QV_TRY(tx.commit());
  return {};
}

}  // namespace qv::core::projects
