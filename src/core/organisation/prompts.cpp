/*
 * Keeps prompts in one table and their links to assets in asset_prompts, joined on the prompt id
 * when the prompts of an asset are read. Editing a prompt therefore shows at every asset it is
 * linked to, while unlinking removes only the link row. The statements run under a lock taken in
 * each function, except creation, which leaves the insert to insert_prompt. Both readers drop what
 * they gathered when a row fails to read.
 */
#include "core/organisation/prompts.h"

#include "core/records/analyses.h"
#include "db/row_read.h"
#include "support/ids.h"

namespace qv::core::organisation {
namespace {

// Ordering by the link's rowid gives the order of linking. The role comes from the link, so one
// prompt can have different roles at different assets.
constexpr std::string_view kLinkedPromptsSql =
    "SELECT p.id, p.title, p.body, p.kind, p.source_model, p.created_at, p.updated_at, ap.role "
    "FROM prompts p JOIN asset_prompts ap ON ap.prompt_id = p.id WHERE ap.asset_id = ?1 ORDER BY "
    "ap.rowid";
constexpr std::string_view kUpdatePromptSql =
    "UPDATE prompts SET title = ?1, body = ?2, updated_at = ?4 WHERE id = ?3";
constexpr std::string_view kDeletePromptSql = "DELETE FROM prompts WHERE id = ?1";
constexpr std::string_view kUnlinkSql =
    "DELETE FROM asset_prompts WHERE asset_id = ?1 AND prompt_id = ?2";

}  // namespace

Result<std::vector<LinkedPrompt>> list_asset_prompts(db::Database& db, std::string_view asset_id) {
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(kLinkedPromptsSql));
  st.bind(1, asset_id);
  std::vector<LinkedPrompt> out;
  while (QV_TRY(st.step())) {
    // Fields are filled by position: the columns of the SELECT, these reads and the struct members
    // must change together.
    out.push_back({QV_TRY(db::read_text(st, 0)), QV_TRY(db::read_opt_text(st, 1)),
                   QV_TRY(db::read_text(st, 2)), QV_TRY(db::read_opt_text(st, 3)),
                   QV_TRY(db::read_opt_text(st, 4)), QV_TRY(db::read_opt_i64(st, 5)),
                   QV_TRY(db::read_opt_i64(st, 6)), QV_TRY(db::read_text(st, 7))});
  }
  return out;
}

Result<std::string> create_prompt(db::Database& db, const std::optional<std::string>& title,
                                  std::string_view body, const std::optional<std::string>& kind) {
  std::string id = ids::new_ulid(db.clock());
  // No lock is taken here because insert_prompt is handed the database itself.
  QV_TRY(records::insert_prompt(db, id, title, body, kind, std::nullopt));
  return id;
}

Result<void> update_prompt(db::Database& db, std::string_view id,
                           const std::optional<std::string>& title, std::string_view body) {
  auto conn = db.lock();
  QV_TRY(conn.execute(kUpdatePromptSql, title, body, id, conn.clock().unix_seconds()));
  return {};
}

Result<void> delete_prompt(db::Database& db, std::string_view id) {
  auto conn = db.lock();
  QV_TRY(conn.execute(kDeletePromptSql, id));
  return {};
}

Result<void> unlink_asset_prompt(db::Database& db, std::string_view asset_id,
                                 std::string_view prompt_id) {
  auto conn = db.lock();
  QV_TRY(conn.execute(kUnlinkSql, asset_id, prompt_id));
  return {};
}

Result<std::vector<std::string>> prompt_bodies_by_role(db::Database& db, std::string_view asset_id,
                                                       std::string_view role) {
  auto conn = db.lock();
  // Without ORDER BY the rows come in no promised order; list_asset_prompts is the reader that
  // keeps link order.
  auto st = QV_TRY(conn.prepare_cached(
      "SELECT p.body FROM prompts p JOIN asset_prompts ap ON ap.prompt_id = p.id WHERE "
      "ap.asset_id = ?1 AND ap.role = ?2"));
  st.bind_all(asset_id, role);
  std::vector<std::string> bodies;
  while (QV_TRY(st.step())) bodies.push_back(QV_TRY(db::read_text(st, 0)));
  return bodies;
}

}  // namespace qv::core::organisation
