/*
 * Reads, writes and serializes project rows and their asset memberships, with small helpers for
 * import paths, the open project and file moves. Both summary queries extend kProjectSummarySelect
 * and go through map_project_summary_row, so a new summary field has to be added to the select,
 * the mapper and append_project_summary together. Functions that query through a Database take its
 * lock themselves; the link overload on a DbConn runs under the lock its caller already holds.
 * Changes to several memberships share one transaction.
 */
#include "core/projects/projects.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "core/assets/asset.h"
#include "core/assets/project_membership.h"
#include "core/canvas/records.h"
#include "core/file_workspace/project_folders.h"
#include "db/row_read.h"
#include "support/files.h"
#include "support/json_value.h"
#include "support/unicode.h"

namespace qv::core::projects {
namespace {

void append_int(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, has 20 characters, so to_chars cannot run out of room
  // and its error code needs no check. It writes no terminating zero, hence the append up to
  // r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

Result<ProjectSummary> map_project_summary_row(const db::Statement& row) {
  // Looking columns up by name keeps the mapper independent of the select's order: asset_count is
  // selected last but read fifth. A column missing from the select makes the whole row fail.
  auto at = [&](std::string_view name) { return db::require_column(row, name); };
  ProjectSummary s;
  s.id = QV_TRY(db::read_text(row, QV_TRY(at("id"))));
  s.name = QV_TRY(db::read_text(row, QV_TRY(at("name"))));
  s.workspace_path = QV_TRY(db::read_text(row, QV_TRY(at("workspace_path"))));
  s.created_at = QV_TRY(db::read_i64(row, QV_TRY(at("created_at"))));
  s.asset_count = QV_TRY(db::read_i64(row, QV_TRY(at("asset_count"))));
  s.kind = QV_TRY(db::read_text(row, QV_TRY(at("kind"))));
  s.title_source = QV_TRY(db::read_text(row, QV_TRY(at("title_source"))));
  s.updated_at = QV_TRY(db::read_i64(row, QV_TRY(at("updated_at"))));
  s.last_opened_at = QV_TRY(db::read_i64(row, QV_TRY(at("last_opened_at"))));
  s.archived_at = QV_TRY(db::read_opt_i64(row, QV_TRY(at("archived_at"))));
  return s;
}

Result<void> insert_project(db::Database& db, std::string_view id, std::string_view name,
                            std::string_view workspace_path, std::string_view workspace_key,
                            std::string_view kind) {
  auto conn = db.lock();
  // ?6 is bound once and used three times, so the three times of a new row are exactly equal.
  QV_TRY(conn.execute(
      "INSERT INTO projects (id, name, workspace_path, workspace_key, kind, created_at, "
      "title_source, updated_at, last_opened_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'manual', ?6, ?6)",
      id, name, workspace_path, workspace_key, kind, conn.clock().unix_seconds()));
  return {};
}

Result<std::optional<ProjectSummary>> get_project_summary(db::Database& db,
                                                          std::string_view project_id) {
  // GROUP BY matters even for a single id: a bare COUNT would give one row when no project
  // matches, while the grouped query gives none and the result is empty. A project without visible
  // members still gets its row, with count 0, through the LEFT JOIN.
  static const std::string sql =
      std::string(kProjectSummarySelect) + " WHERE p.id = ?1 GROUP BY p.id";
  auto conn = db.lock();
  return db::query_first(conn, sql, map_project_summary_row, project_id);
}

void append_project_summary(std::string& out, const ProjectSummary& s) {
  out += "{\"id\":";
  json::append_quoted(out, s.id);
  out += ",\"name\":";
  json::append_quoted(out, s.name);
  out += ",\"workspace_path\":";
  json::append_quoted(out, s.workspace_path);
  out += ",\"created_at\":";
  append_int(out, s.created_at);
  out += ",\"asset_count\":";
  append_int(out, s.asset_count);
  out += ",\"kind\":";
  json::append_quoted(out, s.kind);
  out += ",\"title_source\":";
  json::append_quoted(out, s.title_source);
  out += ",\"updated_at\":";
  append_int(out, s.updated_at);
  out += ",\"last_opened_at\":";
  append_int(out, s.last_opened_at);
  out += ",\"archived_at\":";
  if (s.archived_at) {
    append_int(out, *s.archived_at);
  } else {
    out += "null";
  }
  out += '}';
}

std::string serialize_project_summary(const ProjectSummary& summary) {
  std::string out;
  append_project_summary(out, summary);
  return out;
}

Result<std::vector<ProjectSummary>> list_projects(db::Database& db) {
  // Times are stored in whole seconds and can tie; ending on the id makes the order total, so tied
  // projects do not swap places between calls.
  static const std::string sql =
      std::string(kProjectSummarySelect) +
      " WHERE p.archived_at IS NULL GROUP BY p.id ORDER BY p.last_opened_at DESC, p.created_at "
      "DESC, p.id DESC";
  auto conn = db.lock();
  return db::query_rows(conn, sql, map_project_summary_row);
}

std::string serialize_project_summaries(const std::vector<ProjectSummary>& summaries) {
  std::string out = "[";
  for (const auto& s : summaries) {
    // A length above 1 means something follows the opening bracket, so the first element gets no
    // comma and an empty list gives "[]".
    if (out.size() > 1) out += ',';
    append_project_summary(out, s);
  }
  out += ']';
  return out;
}

namespace {

// Shared by both title writers. The SQL passed in must use ?1 for the project id, ?2 for the
// trimmed title and ?3 for the time. The title is checked before the lock is taken, so a blank one
// never reaches the database.
Result<bool> write_title(db::Database& db, std::string_view sql, std::string_view project_id,
                         std::string_view title, std::int64_t now) {
  QV_TRY(canvas::require_non_empty(title, "project title"));
  const std::string trimmed(text::trim_white_space(title));
  auto conn = db.lock();
  // False means that no row matched the statement's WHERE, which is not an error.
  return QV_TRY(conn.execute(sql, project_id, trimmed, now)) > 0;
}

}  // namespace

Result<bool> rename_project(db::Database& db, std::string_view project_id, std::string_view title,
                            std::int64_t now) {
  return write_title(db,
                     "UPDATE projects SET name=?2,title_source='manual',updated_at=?3 WHERE id=?1",
                     project_id, title, now);
}

Result<bool> title_project_from_first_prompt(db::Database& db, std::string_view project_id,
                                             std::string_view title, std::int64_t now) {
  // Testing title_source inside the UPDATE makes check and write one step, so a rename cannot slip
  // in between. A successful call leaves 'first_prompt' behind, so a second one returns false; so
  // does a call for a row from insert_project, which starts as 'manual'.
  return write_title(db,
                     "UPDATE projects SET name=?2,title_source='first_prompt',updated_at=?3 WHERE "
                     "id=?1 AND title_source='default'",
                     project_id, title, now);
}

Result<std::uint64_t> unlink_assets_from_project(db::Database& db, std::string_view project_id,
                                                 const std::vector<std::string>& asset_ids) {
  auto conn = db.lock();
  // An error in the loop returns before the commit, so a partial removal is not kept.
  auto tx = QV_TRY(conn.transaction());
  std::uint64_t removed = 0;
  for (const auto& asset_id : asset_ids) {
    removed += static_cast<std::uint64_t>(
        QV_TRY(assets::remove_project_member(tx.conn(), project_id, asset_id)));
  }
  QV_TRY(tx.commit());
  return removed;
}

Result<std::uint64_t> link_assets_to_project(db::Database& db, std::string_view project_id,
                                             const std::vector<std::string>& asset_ids) {
  // The connection lives until the call returns, so the whole transaction runs under one lock.
  auto conn = db.lock();
  return link_assets_to_project(conn, project_id, asset_ids);
}

Result<std::uint64_t> link_assets_to_project(db::DbConn& conn, std::string_view project_id,
                                             const std::vector<std::string>& asset_ids) {
  auto tx = QV_TRY(conn.transaction());
  // Checked inside the transaction and before the loops, so a missing project is reported even
  // when asset_ids is empty.
  const bool exists = QV_TRY(
      tx.query_value<bool>("SELECT EXISTS(SELECT 1 FROM projects WHERE id = ?1)", project_id));
  if (!exists) return fail(AppError::not_found(fmt::format("project {}", project_id)));
  std::uint64_t linked = 0;
  for (const auto& asset_id : asset_ids) {
    linked += static_cast<std::uint64_t>(
        QV_TRY(assets::add_project_member_now(tx.conn(), project_id, asset_id)));
  }
  // library_member first: the keep-hidden trigger would otherwise hide the asset again.
  for (const auto& asset_id : asset_ids) {
    // Matches no row for an asset that is not an external reference, which is not an error, so
    // callers can pass mixed ids.
    QV_TRY(tx.execute("UPDATE external_assets SET library_member=1 WHERE asset_id=?1", asset_id));
    QV_TRY(assets::show_external_asset_in_library(tx.conn(), asset_id));
  }
  QV_TRY(tx.commit());
  return linked;
}

Result<assets::LibraryPaths> resolve_target_project(const assets::LibraryPaths& paths,
                                                    file_workspace::FileWorkspaceState* data_folder,
                                                    db::Database& db,
                                                    const std::optional<std::string>& project_id) {
  assets::LibraryPaths copy = paths;
  // Returns before the lookup, so without a data folder even an unknown project id passes
  // unreported. Past this point data_folder can be dereferenced.
  if (!project_id || !data_folder) return copy;
  auto summary = QV_TRY(get_project_summary(db, *project_id));
  if (!summary) return fail(AppError::other("目标项目已不存在"));
  // Only store_dir is redirected; the other paths keep the caller's values.
  copy.store_dir = QV_TRY(
      file_workspace::ensure_project_workspace_folder(*data_folder, *project_id, summary->name));
  return copy;
}

std::optional<std::string> get_active_project_id(const ActiveProjectState& state) {
  return state.get();
}

void set_active_project_id(ActiveProjectState& state, std::optional<std::string> project_id) {
  state.replace(std::move(project_id));
}

bool optional_path_exists(const std::optional<std::filesystem::path>& path) {
  if (!path) return false;
  // With an error code, status reports failure here instead of throwing. It follows links, so a
  // link whose target is gone counts as absent.
  std::error_code ec;
  const auto st = std::filesystem::status(*path, ec);
  return !ec && std::filesystem::exists(st);
}

Result<void> move_file_no_overwrite(files::FileEnv& env, const std::filesystem::path& source,
                                    const std::filesystem::path& destination) {
  std::error_code ec;
  // When the status cannot be read, this check lets the call go on and the move itself decides.
  const auto st = std::filesystem::status(destination, ec);
  if (!ec && std::filesystem::exists(st)) {
    return fail(AppError::io(IoError::custom("destination exists: " + destination.string())));
  }
  auto moved = files::rename_or_copy_file(env, source, destination);
  if (moved) return {};
  // Null when the error is not an I/O error. EEXIST gets the same message as the early check, so
  // callers see one error for both cases; other errors pass through unchanged.
  const auto* io = moved.error().io_error();
  if (io && io->code == EEXIST) {
    // Appeared after the check: still never replaced.
    return fail(AppError::io(IoError::custom("destination exists: " + destination.string())));
  }
  return moved;
}

}  // namespace qv::core::projects
