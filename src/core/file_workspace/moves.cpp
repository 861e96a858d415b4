/*
 * Moves asset files by copying them first and switching the stored references afterwards; the
 * originals stay in place. A batch goes through move_side_record, which repeats the checks of
 * move_legacy_file, copies each file and writes its JSON record beside the copy.
 * rewrite_stored_paths then redirects the database without looking at the files, so it has to
 * follow a transfer that succeeded. rewrite_moved_paths uses the same column walk but re-roots a
 * whole folder. The remaining queries tell which projects use an asset and whether unfinished work
 * forbids a move.
 */
#include "core/file_workspace/moves.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_set>

#include "core/file_workspace/creative_records.h"
#include "core/file_workspace/move_state.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/paths_text.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace qv::core::file_workspace {
namespace fs = std::filesystem;

namespace {

// Compares whole path components, so "a/../b" is caught while a file named "a..b" passes.
bool has_parent_step(const fs::path& p) {
  for (const auto& part : p) {
    if (part == "..") return true;
  }
  return false;
}

// Equal to `folder` or below it, by path keys.
bool same_or_below(const fs::path& path, const fs::path& folder) {
  const std::string p = text::normalize_path_text(path);
  // Trailing slashes go so that the boundary test looks at the character right after the folder's
  // name; a lone "/" is kept.
  std::string f = text::normalize_path_text(folder);
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  if (p == f) return true;
  // The prefix alone is not enough: "/data/ab" starts with "/data/a", but its character at index 7
  // is "b", not "/", so it is a sibling and not a child.
  return p.size() > f.size() && p.starts_with(f) && (f.back() == '/' || p[f.size()] == '/');
}

// Follows links and reads an error as false, so a caller that must refuse links has to test for
// them separately.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

using ReplacementMap = std::map<std::string, std::string>;

// Keyed by the normalized source, so different spellings with one key meet in one entry; if two
// items share a source key, the later item's target wins.
ReplacementMap replacement_map(const std::vector<Item>& items) {
  ReplacementMap map;
  for (const auto& item : items) {
    map[text::normalize_path_text(item.source)] = item.target.string();
  }
  return map;
}

// Only a string that is a moved path as a whole is replaced; a path inside a longer sentence
// stays. The recursion visits values, so member names are left alone.
void replace_strings(nlohmann::json& v, const ReplacementMap& map) {
  if (v.is_string()) {
    auto it = map.find(text::normalize_path_text(fs::path(v.get_ref<const std::string&>())));
    if (it != map.end()) v = it->second;
  } else if (v.is_object() || v.is_array()) {
    for (auto& item : v) replace_strings(item, map);
  }
}

// The asset's side record beside its copy: the record as the library holds it, with the moved
// paths inside analysis payloads pointed at their copies. An equal record already there is
// accepted (so a stopped transfer can run again); a different one is never overwritten.
Result<void> write_moved_side_record(db::DbConn& conn, const Item& item,
                                     const ReplacementMap& map) {
  QV_TRY(asset_file_name(item.id, item.target));  // the id becomes a file name
  nlohmann::json record = QV_TRY(gather_creative_record(conn, item.id));
  if (auto analyses = record.find("analyses"); analyses != record.end()) {
    for (auto& analysis : *analyses) {
      if (!analysis.is_object()) continue;
      auto payload = analysis.find("payload");
      if (payload == analysis.end() || !payload->is_string()) continue;
      auto parsed = json::parse_json(payload->get_ref<const std::string&>());
      // The payload is JSON text stored inside a string, hence the separate parse. Text that does
      // not parse is carried over as it is instead of stopping the transfer.
      if (!parsed) continue;
      replace_strings(*parsed, map);
      auto text = json::write_compact(*parsed);
      if (!text) return fail(app_error_from_json(text.error()));
      *payload = std::move(*text);
    }
  }
  // A file name may hold bytes that are not valid UTF-8, which the JSON writer could not carry, so
  // they are converted here.
  record["file"] = text::to_valid_utf8_lossy(item.target.filename().native());
  record["sha256"] = item.hash;

  const fs::path side = item.target.parent_path() / ".quorvelle" / (item.id + ".json");
  // Checked before any folder is made: if the record's folder were a link, creating folders and
  // writing would land somewhere else.
  QV_TRY(check_move_path(side));
  QV_TRY(files::create_folders(conn.file_env(), side.parent_path()));
  auto bytes = json::write_pretty(record);
  if (!bytes) return fail(app_error_from_json(bytes.error()));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(side, ec))) {
    const std::string existing = QV_TRY(files::read_file_bytes(side));
    // The comparison is byte for byte, so a record with the same data in another layout also
    // counts as different.
    if (existing == *bytes) return {};
    return fail(other_error("目标随图资料已有不同内容，不会覆盖：" + side.string()));
  }
  // Never torn: a crash leaves no record or the whole one, so a later run is not refused.
  return files::write_new_file(conn.file_env(), side, *bytes);
}

// With `json` false the whole column value is one path; with `json` true it is JSON text whose
// strings may be paths. rewrite_path_columns picks its treatment by this flag.
struct PathColumn {
  const char* table;
  const char* column;
  bool json;
};

// Our own constants: the only identifiers pasted into SQL here.
constexpr std::array<PathColumn, 13> kPathColumns = {{
    {"assets", "store_path", false},
    {"assets", "origin_path", false},
    {"assets", "thumb_path", false},
    {"projects", "workspace_path", false},
    {"creative_file_queue", "source_path", false},
    {"analyses", "payload", true},
    {"task_queue", "payload", true},
    {"local_agent_runs", "checkpoint_json", true},
    {"cloud_agent_runs", "snapshot_json", true},
    {"project_canvases", "draft_json", true},
    {"canvas_nodes", "payload_json", true},
    {"canvas_workflows", "document_json", true},
    {"workflow_templates", "document_json", true},
}};

}  // namespace

Result<std::string> fingerprint_file(const fs::path& path) {
  auto hex = QV_TRY(digest::sha256_file_hex(path, 1 << 20));
  return std::move(*hex);
}

bool path_within_folder(const fs::path& path, const fs::path& folder) {
  return same_or_below(path, folder);
}

// The copy is checked under a temporary name and only then moved in, so a copy that fails
// halfway leaves no partial target to block the next try.
Result<void> copy_and_verify(files::FileEnv& env, const fs::path& source, const fs::path& target) {
  // Taken before the target is looked at; an existing target, the new copy and the second reading
  // of the source are all measured against this value.
  const std::string hash = QV_TRY(fingerprint_file(source));
  const std::string differs = "目标已有不同内容，原目录保持不变：" + target.string();
  std::error_code ec;
  if (fs::exists(target, ec)) {
    // regular_file follows links, so the link test is needed as well; otherwise a link pointing
    // back at the source would have an equal hash and pass for a real copy.
    if (!regular_file(target) || files::is_symlink_no_follow(target)) {
      return fail(other_error(differs));
    }
    if (QV_TRY(fingerprint_file(target)) == hash) return {};
    return fail(other_error(differs));
  }
  return files::copy_file_verified(env, source, target, [&](const fs::path& copy) -> Result<void> {
    // The source is hashed again because it may change while it is copied. A change that reached
    // the copy shows in the first comparison, one made afterwards in the second.
    if (QV_TRY(fingerprint_file(copy)) != hash || QV_TRY(fingerprint_file(source)) != hash) {
      return fail(other_error("复制期间文件发生变化或校验失败，未切换目录"));
    }
    return {};
  });
}

// Tests the path and then each parent up to the root. A ".." is refused first because parent_path
// works on the text alone, and with such steps the parents tested would not be the folders really
// passed through.
Result<void> check_move_path(const fs::path& path) {
  if (!path.is_absolute() || has_parent_step(path)) {
    return fail(other_error("迁移路径必须是无父目录跳转的绝对路径"));
  }
  fs::path step = path;
  while (true) {
    std::error_code ec;
    const auto st = fs::symlink_status(step, ec);
    // Missing steps are accepted, since a target's folders may not exist yet. Another error, such
    // as denied access, fails the check because a link could not be ruled out.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      return fail(AppError::io(ec));
    }
    if (!ec && st.type() == fs::file_type::symlink) {
      return fail(other_error("迁移路径不能包含链接或联接目录"));
    }
    // "/a/b" is tested as "/a/b", "/a" and "/"; the root has no relative part, so the walk ends
    // after testing it.
    if (step.parent_path() == step || !step.has_relative_path()) break;
    step = step.parent_path();
  }
  return {};
}

// The allowed characters include neither a dot nor a slash, so an id can't add a path step or an
// extension of its own. Id "a1" with stored path "/x/p.PNG" gives "a1.PNG"; the extension keeps
// its case.
Result<std::string> asset_file_name(const std::string& asset_id, const fs::path& stored_path) {
  bool ok = !asset_id.empty() && asset_id.size() <= 128;
  for (char c : asset_id) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_');
  }
  if (!ok) return fail(other_error("素材标识无法安全用于文件名"));
  const std::string ext = stored_path.extension().string();
  // A stored name ending in a dot has the extension ".", of size 1, and gets the bare id, as does
  // a name without an extension.
  if (ext.size() > 1) return asset_id + ext;
  return asset_id;
}

// Tasks count as busy by a list of active states, Agent runs by not being in a list of settled
// ones, so an Agent status unknown here blocks the move. A local run that waits for a tool or an
// approval does not block; a cloud run in those states does.
Result<void> check_no_busy_work(db::DbConn& conn) {
  auto counts = QV_TRY(conn.query_row(
      "SELECT (SELECT count(*) FROM task_queue WHERE status IN ('queued','running')),"
      "(SELECT count(*) FROM local_agent_runs WHERE status NOT IN ('done','completed','succeeded',"
      "'failed','cancelled','canceled','awaiting_tool','awaiting_approval')),"
      "(SELECT count(*) FROM cloud_agent_runs WHERE status NOT IN ('done','completed','succeeded',"
      "'failed','cancelled','canceled','expired')),"
      // A document is busy while its single run or any of its parallel runs is active, as the
      // project delete trigger counts it.
      "(SELECT count(*) FROM canvas_workflows WHERE json_extract(document_json,'$.run.status') "
      "IN ('running','waiting') OR EXISTS (SELECT 1 FROM json_each(document_json,'$.runs') r "
      "WHERE CASE WHEN r.type='object' THEN json_extract(r.value,'$.status') END "
      "IN ('running','waiting')))",
      [](const db::Statement& s) {
        return std::array<std::int64_t, 4>{s.get_i64(0), s.get_i64(1), s.get_i64(2), s.get_i64(3)};
      }));
  // The labels stand in the order of the four counts in the SELECT; reordering one without the
  // other would blame the wrong kind of work.
  static constexpr std::array<const char*, 4> kLabels = {"生成或后台任务", "本机 Agent",
                                                         "云端 Agent", "工作流"};
  std::string joined;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // Counts of 2, 0, 0 and 1 give "生成或后台任务 2 项、工作流 1 项": empty kinds are left out, and an empty
    // text at the end means nothing is busy.
    if (counts[i] <= 0) continue;
    if (!joined.empty()) joined += "、";
    joined += std::string(kLabels[i]) + " " + std::to_string(counts[i]) + " 项";
  }
  if (joined.empty()) return {};
  return fail(other_error("暂不能迁移资料目录：" + joined + "尚未结束，请先完成或取消后重试"));
}

Result<ProjectRefs> projects_of_asset(db::DbConn& conn, const std::string& asset_id,
                                      const std::string& stored_path) {
  // ?1 is the asset id and ?2 its stored path. The uses are joined as EXISTS tests, so a project
  // appears once however many of them match. Text in documents must equal the id or path exactly,
  // without path normalization. Where json_valid guards a column, an empty document stands in for
  // malformed text, because json_tree would otherwise raise an error and fail the whole query.
  return conn.query_all(
      "SELECT p.id,p.name FROM projects p WHERE "
      "EXISTS(SELECT 1 FROM project_assets a WHERE a.project_id=p.id AND a.asset_id=?1) OR "
      "EXISTS(SELECT 1 FROM canvas_nodes n WHERE n.project_id=p.id AND n.asset_id=?1) OR "
      "EXISTS(SELECT 1 FROM canvas_nodes n, json_tree(n.payload_json) j WHERE n.project_id=p.id "
      "AND j.type='text' AND j.value IN (?1,?2)) OR "
      "EXISTS(SELECT 1 FROM project_canvases c, json_tree(c.draft_json) j WHERE "
      "c.project_id=p.id AND j.type='text' AND j.value IN (?1,?2)) OR "
      "EXISTS(SELECT 1 FROM canvas_workflows w, json_tree(w.document_json) j WHERE "
      "w.project_id=p.id AND j.type='text' AND j.value IN (?1,?2)) OR "
      "EXISTS(SELECT 1 FROM task_queue q, json_tree(CASE WHEN json_valid(q.payload) THEN "
      "q.payload ELSE '{}' END) j WHERE q.project_id=p.id AND j.type='text' AND j.value IN "
      "(?1,?2)) OR "
      "EXISTS(SELECT 1 FROM cloud_agent_runs r WHERE r.project_id=p.id AND (r.final_asset_id=?1 "
      "OR EXISTS(SELECT 1 FROM cloud_agent_artifact_assets a WHERE a.run_id=r.run_id AND "
      "a.asset_id=?1))) OR "
      "EXISTS(SELECT 1 FROM assets a JOIN task_queue q ON q.project_id=p.id WHERE a.id=?1 AND "
      "a.generation_session_id=CASE WHEN json_valid(q.payload) THEN "
      "json_extract(q.payload,'$.session_id') END) OR "
      "EXISTS(SELECT 1 FROM assets a, thread_generation_links l JOIN creative_threads t ON "
      "t.id=l.thread_id WHERE a.id=?1 AND t.project_id=p.id AND "
      "(l.generation_conversation_id=a.generation_session_id OR EXISTS(SELECT 1 FROM "
      "generation_conversations g WHERE g.session_id=a.generation_session_id AND "
      "g.conversation_id=l.generation_conversation_id))) OR "
      "EXISTS(SELECT 1 FROM cloud_agent_runs r JOIN thread_agent_links l ON l.run_id=r.run_id "
      "JOIN creative_threads t ON t.id=l.thread_id WHERE t.project_id=p.id AND "
      "(r.final_asset_id=?1 OR EXISTS(SELECT 1 FROM cloud_agent_artifact_assets a WHERE "
      "a.run_id=r.run_id AND a.asset_id=?1))) OR "
      "EXISTS(SELECT 1 FROM local_agent_runs r WHERE r.project_id=p.id AND "
      "r.target_asset_id=?1) OR "
      "EXISTS(SELECT 1 FROM local_agent_runs r, json_tree(CASE WHEN "
      "json_valid(r.checkpoint_json) THEN r.checkpoint_json ELSE '{}' END) j WHERE "
      "r.project_id=p.id AND j.type='text' AND j.value IN (?1,?2)) OR "
      "EXISTS(SELECT 1 FROM cloud_agent_runs r, json_tree(CASE WHEN json_valid(r.snapshot_json) "
      "THEN r.snapshot_json ELSE '{}' END) j WHERE r.project_id=p.id AND j.type='text' AND "
      "j.value IN (?1,?2)) OR "
      "EXISTS(SELECT 1 FROM cloud_agent_runs r, json_tree(CASE WHEN "
      "json_valid(r.reference_asset_ids) THEN r.reference_asset_ids ELSE '[]' END) j WHERE "
      "r.project_id=p.id AND j.type='text' AND j.value IN (?1,?2)) "
      "ORDER BY p.created_at,p.id",
      [](const db::Statement& s) {
        return std::pair{s.get_text(0), s.get_text(1)};
      },
      asset_id, stored_path);
}

namespace {

// The direct uses of assets, as (asset id, project id), for the assets of the JSON array ?1.
constexpr char kDirectUses[] =
    "WITH ids(id) AS (SELECT value FROM json_each(?1)) "
    "SELECT asset_id,project_id FROM project_assets WHERE asset_id IN ids "
    "UNION SELECT asset_id,project_id FROM canvas_nodes WHERE asset_id IN ids "
    "UNION SELECT final_asset_id,project_id FROM cloud_agent_runs WHERE final_asset_id IN ids "
    "UNION SELECT a.asset_id,r.project_id FROM cloud_agent_runs r JOIN "
    "cloud_agent_artifact_assets a ON a.run_id=r.run_id WHERE a.asset_id IN ids "
    "UNION SELECT a.id,q.project_id FROM assets a JOIN task_queue q ON "
    "a.generation_session_id=CASE WHEN json_valid(q.payload) THEN "
    "json_extract(q.payload,'$.session_id') END WHERE a.id IN ids "
    "UNION SELECT a.id,t.project_id FROM thread_generation_links l JOIN creative_threads t ON "
    "t.id=l.thread_id JOIN assets a ON a.generation_session_id=l.generation_conversation_id "
    "WHERE a.id IN ids "
    "UNION SELECT a.id,t.project_id FROM thread_generation_links l JOIN creative_threads t ON "
    "t.id=l.thread_id JOIN generation_conversations g ON "
    "g.conversation_id=l.generation_conversation_id JOIN assets a ON "
    "a.generation_session_id=g.session_id WHERE a.id IN ids "
    "UNION SELECT r.final_asset_id,t.project_id FROM cloud_agent_runs r JOIN thread_agent_links "
    "l ON l.run_id=r.run_id JOIN creative_threads t ON t.id=l.thread_id WHERE r.final_asset_id "
    "IN ids "
    "UNION SELECT a.asset_id,t.project_id FROM cloud_agent_runs r JOIN "
    "cloud_agent_artifact_assets a ON a.run_id=r.run_id JOIN thread_agent_links l ON "
    "l.run_id=r.run_id JOIN creative_threads t ON t.id=l.thread_id WHERE a.asset_id IN ids "
    "UNION SELECT target_asset_id,project_id FROM local_agent_runs WHERE target_asset_id IN ids";

// Text values naming an asset (its id or stored path, in the JSON array ?1) inside stored
// documents, as (project id, text).
constexpr char kTextUses[] =
    "WITH k(v) AS (SELECT value FROM json_each(?1)) "
    "SELECT n.project_id,j.value FROM canvas_nodes n, json_tree(n.payload_json) j WHERE "
    "j.type='text' AND j.value IN k "
    "UNION SELECT c.project_id,j.value FROM project_canvases c, json_tree(c.draft_json) j WHERE "
    "j.type='text' AND j.value IN k "
    "UNION SELECT w.project_id,j.value FROM canvas_workflows w, json_tree(w.document_json) j "
    "WHERE j.type='text' AND j.value IN k "
    "UNION SELECT q.project_id,j.value FROM task_queue q, json_tree(CASE WHEN "
    "json_valid(q.payload) THEN q.payload ELSE '{}' END) j WHERE j.type='text' AND j.value IN k "
    "UNION SELECT r.project_id,j.value FROM local_agent_runs r, json_tree(CASE WHEN "
    "json_valid(r.checkpoint_json) THEN r.checkpoint_json ELSE '{}' END) j WHERE "
    "j.type='text' AND j.value IN k "
    "UNION SELECT r.project_id,j.value FROM cloud_agent_runs r, json_tree(CASE WHEN "
    "json_valid(r.snapshot_json) THEN r.snapshot_json ELSE '{}' END) j WHERE "
    "j.type='text' AND j.value IN k "
    "UNION SELECT r.project_id,j.value FROM cloud_agent_runs r, json_tree(CASE WHEN "
    "json_valid(r.reference_asset_ids) THEN r.reference_asset_ids ELSE '[]' END) j WHERE "
    "j.type='text' AND j.value IN k";

}  // namespace

// Gathers asset and project pairs from two queries, direct uses and text uses, then attaches names
// from a single reading of the projects. A kind of use added to projects_of_asset has to be added
// to one of these queries too, or the two functions disagree.
Result<std::unordered_map<std::string, ProjectRefs>> projects_of_assets(
    db::DbConn& conn, const std::vector<std::pair<std::string, std::string>>& assets) {
  std::unordered_map<std::string, ProjectRefs> out;
  // Which asked assets a text names: as an id, or as a stored path.
  std::unordered_map<std::string, std::vector<std::string>> named;
  nlohmann::json ids = nlohmann::json::array();
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& [id, stored] : assets) {
    if (!text::is_valid_utf8(id) || !text::is_valid_utf8(stored)) {
      // A JSON list cannot carry these bytes: this one asset is looked up on its own.
      out[id] = QV_TRY(projects_of_asset(conn, id, stored));
      continue;
    }
    // Creates the empty entry that an unused asset keeps, and leaves an entry that already exists
    // untouched.
    out.try_emplace(id);
    ids.push_back(id);
    for (const std::string* key : {&id, &stored}) {
      auto& v = named[*key];
      // Each distinct text is sent to the query once, even when several assets share a stored
      // path; `named` remembers all of them for the way back.
      if (v.empty()) keys.push_back(*key);
      // Stops an id from being listed twice in a row, as when an asset's stored path equals its id
      // and both keys reach the same list.
      if (v.empty() || v.back() != id) v.push_back(id);
    }
  }
  // Reached with no ids when the input is empty or each asset was looked up on its own above.
  if (ids.empty()) return out;
  const auto pair_row = [](const db::Statement& s) {
    return std::pair{s.get_text(0), s.get_text(1)};
  };
  std::unordered_map<std::string, std::unordered_set<std::string>> used;  // asset -> projects
  // The sets absorb overlap, so a project that uses an asset both directly and by text is reported
  // once.
  for (auto& [asset, project] : QV_TRY(conn.query_all(kDirectUses, pair_row, ids.dump()))) {
    used[asset].insert(std::move(project));
  }
  for (const auto& [project, text] : QV_TRY(conn.query_all(kTextUses, pair_row, keys.dump()))) {
    if (auto it = named.find(text); it != named.end()) {
      // A text may be a path that several assets share, so the project is credited to each of
      // them.
      for (const auto& asset : it->second) used[asset].insert(project);
    }
  }
  if (used.empty()) return out;
  const auto projects =
      QV_TRY(conn.query_all("SELECT id,name FROM projects ORDER BY created_at,id", pair_row));
  // Projects form the outer loop so that each asset's list receives them by creation time, then
  // id, the same order as in projects_of_asset. A use whose project has no row in `projects` drops
  // out here.
  for (const auto& [project_id, name] : projects) {
    for (auto& [asset, users] : used) {
      if (users.contains(project_id)) out[asset].emplace_back(project_id, name);
    }
  }
  return out;
}

// The result is a snapshot: paths recorded after this call are not seen, so it has to be read
// again once stored paths were rewritten. An id may appear twice under one key when two spellings
// normalize alike, which does not affect held_by_other.
Result<PathOwners> PathOwners::read(db::DbConn& conn) {
  PathOwners owners;
  const auto rows = QV_TRY(conn.query_all(
      "SELECT id,store_path FROM assets WHERE store_path IS NOT NULL UNION SELECT asset_id,path "
      "FROM external_asset_paths",
      [](const db::Statement& s) {
        return std::pair{s.get_text(0), s.get_text(1)};
      }));
  for (const auto& [id, path] : rows) {
    owners.owners_[text::normalize_path_text(fs::path(path))].push_back(id);
  }
  return owners;
}

// `key` must already be normalized as in read(); a raw path could miss its entry and be reported
// as free. An unknown key has no owner and gives false.
bool PathOwners::held_by_other(const std::string& key, const std::string& asset_id) const {
  const auto it = owners_.find(key);
  if (it == owners_.end()) return false;
  return std::ranges::any_of(it->second, [&](const std::string& id) { return id != asset_id; });
}

Result<void> move_legacy_file(const PathOwners& owners, const fs::path& root, const Item& item) {
  // The second test refuses a target equal to the source, which the existing-file test below would
  // otherwise accept as a finished copy.
  if (!same_or_below(item.target, root) || same_or_below(item.target, item.source)) {
    return fail(other_error("目标文件超出资料目录或与原文件重叠"));
  }
  QV_TRY(check_move_path(item.source));
  // The containment test above compares path text only; a linked folder below the root could still
  // lead outside it, so links are refused here.
  QV_TRY(check_move_path(item.target));
  if (!regular_file(item.source)) {
    return fail(other_error("历史素材文件不可用，请先恢复原文件：" + item.source.string()));
  }
  std::error_code ec;
  // A target already there is accepted only with the planned hash, which lets a transfer that
  // stopped after copying be repeated.
  if (fs::exists(fs::symlink_status(item.target, ec))) {
    if (!regular_file(item.target) || QV_TRY(fingerprint_file(item.target)) != item.hash) {
      return fail(other_error("目标已有不同内容，不会覆盖：" + item.target.string()));
    }
  }
  // Both ends matter. A target held by another asset would leave two assets on one file. A shared
  // source is refused because rewrite_stored_paths replaces by path and not by asset, so the other
  // asset would be redirected as well.
  if (owners.held_by_other(text::normalize_path_text(item.target), item.id) ||
      owners.held_by_other(text::normalize_path_text(item.source), item.id)) {
    return fail(other_error("文件路径已属于其他素材，未迁移"));
  }
  return {};
}

Result<void> move_side_record(db::DbConn& conn, const std::optional<fs::path>& root,
                              const std::vector<Item>& items) {
  // Built from the whole batch, so the first item's side record can already name the copies of
  // items that come later.
  const ReplacementMap map = replacement_map(items);
  const PathOwners owners = QV_TRY(PathOwners::read(conn));
  for (const auto& item : items) {
    // Without a common root, the target's own folder serves as root, and the containment test then
    // holds by construction.
    QV_TRY(move_legacy_file(owners, root ? *root : item.target.parent_path(), item));
    // copy_and_verify only compares the copy with the source as it is now, so a file edited since
    // the plan was made would pass there. This test ties it to the planned hash.
    if (QV_TRY(fingerprint_file(item.source)) != item.hash) {
      return fail(other_error("源素材已变化，请重新预览"));
    }
    QV_TRY(files::create_folders(conn.file_env(), item.target.parent_path()));
    QV_TRY(copy_and_verify(conn.file_env(), item.source, item.target));
    // Reads the file under its final name and compares it with the planned hash, whether it was
    // just copied or was already there.
    if (QV_TRY(fingerprint_file(item.target)) != item.hash) {
      return fail(other_error("复制校验失败，未切换引用"));
    }
    // Written last, so a copy that fails leaves no new record describing a file that is not there.
    QV_TRY(write_moved_side_record(conn, item, map));
    detail::move_pauses.at("item-transferred");
  }
  return {};
}

namespace {

using TextMap = std::function<std::optional<std::string>(const std::string&)>;
using JsonWalk = std::function<void(nlohmann::json&)>;

// Every stored path column: a path text is replaced whole when `map_text` gives a new one; a
// JSON value is walked by `walk` and written back compact only when the walk changed it. Each
// column is read whole before its first update.
Result<void> rewrite_path_columns(db::DbConn& conn, const TextMap& map_text, const JsonWalk& walk) {
  for (const auto& col : kPathColumns) {
    // Rows are addressed by rowid, which lets one statement shape serve all these tables whatever
    // their own keys are. Table and column names cannot be bound as parameters, so they are joined
    // into the text.
    const std::string select = std::string("SELECT rowid,") + col.column + " FROM " + col.table +
                               " WHERE " + col.column + " IS NOT NULL";
    const auto rows = QV_TRY(conn.query_all(select, [](const db::Statement& s) {
      return std::pair{s.get_i64(0), s.get_text(1)};
    }));
    const std::string update =
        std::string("UPDATE ") + col.table + " SET " + col.column + "=?1 WHERE rowid=?2";
    for (const auto& [rowid, value] : rows) {
      std::optional<std::string> replaced;
      if (!col.json) {
        replaced = map_text(value);
      } else {
        auto parsed = json::parse_json(value);
        // Text that is not JSON keeps its stored value, and the walk goes on with the next row.
        if (!parsed) continue;
        nlohmann::json walked = *parsed;
        walk(walked);
        // Comparing the parsed values instead of the texts leaves a row without moved paths byte
        // for byte as stored; otherwise compact writing would alter its spacing.
        if (walked == *parsed) continue;
        auto text = json::write_compact(walked);
        if (!text) return fail(app_error_from_json(text.error()));
        replaced = std::move(*text);
      }
      // An empty `replaced` means that the plain path is not among the moved ones, so the row is
      // not written.
      if (replaced) QV_TRY(conn.execute(update, *replaced, rowid));
    }
  }
  return {};
}

}  // namespace

// Replaces exact file paths, unlike rewrite_moved_paths, which works by folder. The lookup uses
// the normalized key, but the new value is the target's text as the item gives it.
Result<void> rewrite_stored_paths(db::DbConn& conn, const std::vector<Item>& items) {
  const ReplacementMap map = replacement_map(items);
  QV_TRY(rewrite_path_columns(
      conn,
      [&](const std::string& value) -> std::optional<std::string> {
        auto it = map.find(text::normalize_path_text(fs::path(value)));
        if (it == map.end()) return std::nullopt;
        return it->second;
      },
      [&](nlohmann::json& v) { replace_strings(v, map); }));
  for (const auto& item : items) {
    // The old path stays on record for the asset although nothing points at it any more.
    // PathOwners::read includes this table, so a later transfer of another asset to or from that
    // path is refused. Rows that already exist are ignored, so a repeated run does not fail here.
    QV_TRY(conn.execute("INSERT OR IGNORE INTO external_asset_paths(asset_id,path) VALUES(?1,?2)",
                        item.id, item.source.string()));
    QV_TRY(conn.execute("INSERT OR IGNORE INTO external_asset_paths(asset_id,path) VALUES(?1,?2)",
                        item.id, item.target.string()));
  }
  return {};
}

// Works by folder where replace_strings needs an exact match: moving "/a" to "/b" turns "/a/x.png"
// into "/b/x.png" and leaves "/ab/x.png" as it is.
void rebase_json_paths(nlohmann::json& value, const fs::path& source, const fs::path& target) {
  if (value.is_string()) {
    if (auto moved = path_key(fs::path(value.get_ref<const std::string&>()), source, target)) {
      value = moved->string();
    }
  } else if (value.is_object() || value.is_array()) {
    for (auto& item : value) rebase_json_paths(item, source, target);
  }
}

// Both callbacks rely on path_key, so plain columns and strings inside JSON are re-rooted by the
// same rule. Unlike rewrite_stored_paths, this adds no rows to external_asset_paths.
Result<void> rewrite_moved_paths(db::DbConn& conn, const fs::path& source, const fs::path& target) {
  return rewrite_path_columns(
      conn,
      [&](const std::string& value) -> std::optional<std::string> {
        auto moved = path_key(fs::path(value), source, target);
        if (!moved) return std::nullopt;
        return moved->string();
      },
      [&](nlohmann::json& v) { rebase_json_paths(v, source, target); });
}

}  // namespace qv::core::file_workspace
