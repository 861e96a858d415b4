/*
 * Stores and reads presets with four fixed statements, each run under a lock taken for that call.
 * Ids and times are made here rather than by the schema, with the id drawn before the lock is
 * taken. The listing reads row by row and gives up at the first column that fails, so no partial
 * list is returned.
 */
#include "core/organisation/presets.h"

#include "db/row_read.h"
#include "support/ids.h"

namespace qv::core::organisation {
namespace {

constexpr std::string_view kListPresetsSql =
    "SELECT id, name, body, created_at, updated_at FROM presets ORDER BY name";
// ?4 is used twice, so a new preset starts with equal created_at and updated_at.
constexpr std::string_view kCreatePresetSql =
    "INSERT INTO presets (id, name, body, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)";
// The time is ?4 though it stands before ?3 in the text; the arguments follow the numbers, not the
// places.
constexpr std::string_view kUpdatePresetSql =
    "UPDATE presets SET name = ?1, body = ?2, updated_at = ?4 WHERE id = ?3";
constexpr std::string_view kDeletePresetSql = "DELETE FROM presets WHERE id = ?1";

}  // namespace

Result<std::vector<Preset>> list_presets(db::Database& db) {
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(kListPresetsSql));
  std::vector<Preset> out;
  while (QV_TRY(st.step())) {
    out.push_back({QV_TRY(db::read_text(st, 0)), QV_TRY(db::read_text(st, 1)),
                   QV_TRY(db::read_text(st, 2)), QV_TRY(db::read_opt_i64(st, 3)),
                   QV_TRY(db::read_opt_i64(st, 4))});
  }
  return out;
}

Result<std::string> create_preset(db::Database& db, std::string_view name, std::string_view body) {
  std::string id = ids::new_ulid(db.clock());
  auto conn = db.lock();
  QV_TRY(conn.execute(kCreatePresetSql, id, name, body, conn.clock().unix_seconds()));
  return id;
}

Result<void> update_preset(db::Database& db, std::string_view id, std::string_view name,
                           std::string_view body) {
  auto conn = db.lock();
  QV_TRY(conn.execute(kUpdatePresetSql, name, body, id, conn.clock().unix_seconds()));
  return {};
}

Result<void> delete_preset(db::Database& db, std::string_view id) {
  auto conn = db.lock();
  QV_TRY(conn.execute(kDeletePresetSql, id));
  return {};
}

}  // namespace qv::core::organisation
