/*
 * Builds label lists whose counts cover a chosen set of pictures, either a project's visible
 * assets or the assets found at given paths. Both views start from the full label list and then
 * overwrite each count, so labels unused in the set stay listed with zero. They also keep the
 * order of library-wide use, as nothing is sorted again. Ids and paths reach SQL as one JSON
 * array, and each step takes and releases the database lock by itself.
 */
#include "core/labels/views.h"

#include <set>
#include <unordered_map>
#include <utility>

#include "support/json_write.h"

namespace qv::core::labels {
namespace {

// These views report the engine's own words: a Db error loses its "db: " prefix.
AppError engine_text(AppError e) {
  if (const auto* d = e.db_error()) return AppError::other(d->message);
  return e;
}

// Passes a success through untouched and rewrites only the error, so it can wrap a query directly
// inside QV_TRY.
template <class T>
Result<T> bare(Result<T> r) {
  if (!r) return fail(engine_text(std::move(r).error()));
  return r;
}

// One JSON text needs a single bound parameter however many items there are, which keeps large
// sets clear of SQLite's limit on parameters.
template <class Range>
Result<std::string> json_string_array(const Range& items) {
  // Created explicitly as an array: a default-constructed value would be written as null for an
  // empty range instead of [].
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& item : items) array.push_back(item);
  auto text = json::write_compact(array);
  if (!text) return fail(app_error_from_json(text.error()));
  return std::move(*text);
}

}  // namespace

Result<std::unordered_set<std::string>> project_classification_asset_ids(
    db::Database& db, std::string_view project_id) {
  auto conn = db.lock();
  const bool exists = QV_TRY(
      conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)", project_id));
  // Separates a deleted project, which is an error, from an existing one without visible assets,
  // which gives an empty set.
  if (!exists) return fail(AppError::other("项目已不存在"));
  auto ids = QV_TRY(bare(conn.query_all(
      "SELECT a.id FROM project_assets p JOIN assets a ON a.id=p.asset_id WHERE p.project_id=?1 "
      "AND a.library_hidden=0",
      [](const db::Statement& s) { return s.get_text(0); }, project_id)));
  return std::unordered_set<std::string>(std::make_move_iterator(ids.begin()),
                                         std::make_move_iterator(ids.end()));
}

Result<std::vector<Label>> project_classification_labels(db::Database& db,
                                                         std::string_view project_id) {
  const auto ids = QV_TRY(project_classification_asset_ids(db, project_id));
  auto labels = QV_TRY(list_classification_labels(db));
  const std::string ids_json = QV_TRY(json_string_array(ids));
  // The lambda ends the lock's scope with the query and gives QV_TRY somewhere to return to, so
  // failures inside still pass through bare.
  const auto counts = QV_TRY(bare([&]() -> Result<std::unordered_map<std::string, std::int64_t>> {
    auto conn = db.lock();
    auto rows = QV_TRY(conn.query_all(
        "SELECT tag_id,COUNT(*) FROM asset_tags WHERE asset_id IN (SELECT value FROM "
        "json_each(?1)) GROUP BY tag_id",
        [](const db::Statement& s) { return std::pair(s.get_text(0), s.get_i64(1)); }, ids_json));
    return std::unordered_map<std::string, std::int64_t>(rows.begin(), rows.end());
  }()));
  for (auto& label : labels) {
    const auto it = counts.find(label.id);
    label.count = it == counts.end() ? 0 : it->second;
  }
  return labels;
}

Result<GlobalClassificationView> global_classification_view(db::Database& db,
                                                            const std::vector<std::string>& paths) {
  GlobalClassificationView view;
  view.labels = QV_TRY(list_classification_labels(db));
  const std::string paths_json = QV_TRY(json_string_array(paths));

  std::unordered_map<std::string, std::int64_t> counts;
  // An asset found at two requested paths appears as two pictures but counts once per label: asset
  // A at paths x and y with tag T gives two entries and a count of 1 for T.
  std::set<std::pair<std::string, std::string>> counted;  // (asset, tag) pairs seen
  QV_TRY(bare([&]() -> Result<void> {
    auto conn = db.lock();
    // Repeated paths collapse, and UNION merges a path recorded both as store path and as external
    // path of one asset. A path that matches no asset yields no picture.
    auto st = QV_TRY(conn.prepare_cached(
        "WITH requested AS (SELECT DISTINCT value FROM json_each(?1)), located AS (SELECT "
        "a.id,p.value AS path FROM requested p JOIN assets a ON a.store_path=p.value UNION SELECT "
        "a.id,p.value FROM requested p JOIN external_asset_paths e ON e.path=p.value JOIN assets "
        "a ON a.id=e.asset_id) SELECT a.id,a.path,t.tag_id FROM located a LEFT JOIN asset_tags t "
        "ON t.asset_id=a.id ORDER BY a.id,a.path"));
    st.bind(1, paths_json);
    while (QV_TRY(st.step())) {
      std::string id = st.get_text(0);
      std::string path = st.get_text(1);
      // Rows come one per tag, sorted by asset and path, so comparing with the last picture is
      // enough to group them. Dropping the ORDER BY would split a picture into several entries.
      if (view.pictures.empty() || view.pictures.back().id != id ||
          view.pictures.back().path != path) {
        view.pictures.push_back(GlobalPicture{std::move(id), std::move(path), {}});
      }
      // The LEFT JOIN gives an untagged picture one row with a NULL tag; the picture is kept with
      // an empty tag list.
      if (st.is_null(2)) continue;
      std::string tag = st.get_text(2);
      auto& picture = view.pictures.back();
      // Has to come before the push_back, which moves the tag's text away.
      if (counted.emplace(picture.id, tag).second) ++counts[tag];
      picture.tags.push_back(std::move(tag));
    }
    return {};
  }()));
  for (auto& label : view.labels) {
    const auto it = counts.find(label.id);
    label.count = it == counts.end() ? 0 : it->second;
  }
  return view;
}

}  // namespace qv::core::labels
