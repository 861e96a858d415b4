/*
 * Reads a library file's generation analyses, generation jobs and agent runs into one in-memory
 * set, then answers small questions about a single source from that set. Order matters while
 * collecting: project names come first because later steps keep only project ids found among them,
 * and session links come before the analyses that are grouped through them. Analyses and jobs meet
 * in one map under a shared grouping key, so a conversation's project and time are settled only
 * after both are read. The lookups by key touch no database and give an empty or zero answer for
 * an unknown source.
 */
#include "core/marlinfold/sources.h"

#include <algorithm>
#include <limits>
#include <set>

#include "core/marlinfold/stable_ids.h"
#include "db/row_read.h"
#include "support/json_parse.h"

namespace qv::core::marlinfold {
namespace {

// Turns a parse failure into nullopt, so that a caller can pass over one bad row instead of
// failing the whole read.
std::optional<nlohmann::json> parse_payload(std::string_view text) {
  auto parsed = json::parse_json(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Result<std::unordered_map<std::string, std::string>> read_conversation_links(db::DbConn& conn) {
  std::unordered_map<std::string, std::string> out;
  auto rows = QV_TRY(
      db::query_rows(conn, "SELECT session_id,conversation_id FROM generation_conversations",
                     [](const db::Statement& s) -> Result<std::pair<std::string, std::string>> {
                       return std::pair{QV_TRY(db::read_text(s, 0)), QV_TRY(db::read_text(s, 1))};
                     }));
  // If a session occurs in several rows, the last one read wins.
  for (auto& [session, conversation] : rows) out[std::move(session)] = std::move(conversation);
  return out;
}

// Tries the payload's own conversation, then the conversation its session is linked to, then the
// session itself. With only session_id "s1", the key is "c9" when links map s1 to c9, and "s1"
// when they do not.
std::optional<std::string> record_group_key(
    const nlohmann::json& p, const std::unordered_map<std::string, std::string>& links) {
  if (!p.is_object()) return std::nullopt;
  if (auto conversation = json_text_member(p, "conversation_id")) return conversation;
  auto session = json_text_member(p, "session_id");
  if (!session) return std::nullopt;
  if (auto it = links.find(*session); it != links.end()) return it->second;
  return session;
}

Result<void> read_generation_records(db::DbConn& conn,
                                     const std::unordered_map<std::string, std::string>& links,
                                     std::map<std::string, GenerationSource>& sources) {
  // A NULL time reads as 0 and sorts first, and the id breaks ties, so each source's records come
  // in the same order on every run over the same data.
  auto st =
      QV_TRY(conn.prepare("SELECT id,asset_id,payload,COALESCE(created_at,0) FROM analyses WHERE "
                          "kind='generation_meta' ORDER BY COALESCE(created_at,0),id"));
  while (QV_TRY(st.step())) {
    GenerationRecord r;
    r.analysis_id = QV_TRY(db::read_text(st, 0));
    r.asset_id = QV_TRY(db::read_text(st, 1));
    const std::string payload = QV_TRY(db::read_text(st, 2));
    r.created_at = QV_TRY(db::read_i64(st, 3));
    auto parsed = parse_payload(payload);
    if (!parsed) continue;
    auto key = record_group_key(*parsed, links);
    if (!key) continue;
    r.payload = std::move(*parsed);
    sources[*key].records.push_back(std::move(r));
  }
  return {};
}

Result<void> read_generation_jobs(db::DbConn& conn,
                                  std::map<std::string, GenerationSource>& sources) {
  auto st = QV_TRY(conn.prepare(
      "SELECT id,payload,COALESCE(created_at,0) FROM task_queue WHERE kind='generation' "
      "ORDER BY COALESCE(created_at,0),id"));
  while (QV_TRY(st.step())) {
    const std::string row_id = QV_TRY(db::read_text(st, 0));
    const std::string payload = QV_TRY(db::read_text(st, 1));
    const std::int64_t created_at = QV_TRY(db::read_i64(st, 2));
    auto parsed = parse_payload(payload);
    if (!parsed) continue;
    // A payload of JSON null still makes a job: it becomes an empty object and takes its id and
    // time from the row below. Other values that are not objects are skipped.
    if (parsed->is_null()) parsed = nlohmann::json::object();
    if (!parsed->is_object()) continue;
    // Only an absent member is filled in; one that is present stays as stored, even when it is
    // null.
    if (!parsed->contains("id")) (*parsed)["id"] = row_id;
    if (!parsed->contains("created_at")) (*parsed)["created_at"] = created_at;
    auto key = json_text_member(*parsed, "conversation_id");
    if (!key) key = json_text_member(*parsed, "id");
    if (!key) continue;
    sources[*key].jobs.push_back(std::move(*parsed));
  }
  return {};
}

// json_valid guards json_extract, which raises an error on malformed text and would end the read.
// A payload {"conversation_id":null,"id":"j1"} gives k = "j1", while a numeric conversation_id
// gives a number, which the typeof test drops without trying "id". The row's own id is no fallback
// here, unlike in read_generation_jobs.
Result<void> read_generation_job_rows(
    db::DbConn& conn, std::unordered_map<std::string, std::vector<std::int64_t>>& rows) {
  auto st = QV_TRY(conn.prepare(
      "SELECT rowid,k FROM (SELECT rowid,CASE WHEN json_valid(payload) THEN CASE WHEN "
      "json_extract(payload,'$.conversation_id') IS NULL THEN json_extract(payload,'$.id') ELSE "
      "json_extract(payload,'$.conversation_id') END END AS k FROM task_queue WHERE "
      "kind='generation') WHERE typeof(k)='text'"));
  while (QV_TRY(st.step())) {
    const std::int64_t row = QV_TRY(db::read_i64(st, 0));
    rows[QV_TRY(db::read_text(st, 1))].push_back(row);
  }
  return {};
}

// Gives the source a project only when its payloads agree on one that exists. Payloads naming p1,
// p1 and an unknown project give p1; payloads naming p1 and p2 leave the project unset rather than
// choose between them.
void complete_generation_source(GenerationSource& source,
                                const std::map<std::string, std::string>& project_names) {
  std::set<std::string> named;
  auto consider = [&](const nlohmann::json& payload) {
    if (auto project = json_text_member(payload, "project_id");
        project && project_names.contains(*project)) {
      named.insert(*project);
    }
  };
  std::int64_t earliest = 0;
  // Zero stands for "no time yet", so times of 0 or below are ignored: 0, 50, 30 gives 30.
  auto take_time = [&](std::int64_t t) {
    if (t > 0 && (earliest == 0 || t < earliest)) earliest = t;
  };
  for (const auto& r : source.records) {
    consider(r.payload);
    take_time(r.created_at);
  }
  for (const auto& j : source.jobs) {
    consider(j);
    if (auto t = json_int64(json_member(j, "created_at"))) take_time(*t);
  }
  if (named.size() == 1) source.project_id = *named.begin();
  source.created_at = earliest;
}

// Text that does not parse or is not an array gives an empty list, so a bad column costs a run its
// references but not its place in the set.
std::vector<std::string> parse_text_array(std::string_view text) {
  auto parsed = parse_payload(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *parsed) {
    // Only an array of texts counts; anything else in it gives no references at all.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<void> read_agent_runs(db::DbConn& conn, const std::map<std::string, std::string>& projects,
                             std::map<std::string, AgentSource>& runs) {
  auto st = QV_TRY(conn.prepare(
      "SELECT run_id,conversation_id,skill_id,status,intent_prompt,reference_asset_ids,"
      "project_id,snapshot_json,final_asset_id,COALESCE(created_at,0) FROM cloud_agent_runs "
      "ORDER BY COALESCE(created_at,0),run_id"));
  while (QV_TRY(st.step())) {
    AgentSource run;
    run.run_id = QV_TRY(db::read_text(st, 0));
    run.conversation_id = QV_TRY(db::read_text(st, 1));
    run.skill_id = QV_TRY(db::read_text(st, 2));
    run.status = QV_TRY(db::read_text(st, 3));
    run.intent_prompt = QV_TRY(db::read_text(st, 4));
    run.reference_asset_ids = parse_text_array(QV_TRY(db::read_text(st, 5)));
    if (auto project = QV_TRY(db::read_opt_text(st, 6)); project && projects.contains(*project)) {
      run.project_id = std::move(project);
    }
    run.snapshot = parse_payload(QV_TRY(db::read_text(st, 7))).value_or(nullptr);
    run.final_asset_id = QV_TRY(db::read_opt_text(st, 8));
    run.created_at = QV_TRY(db::read_i64(st, 9));
    // The key is a copy of its own, because a reference to run.run_id would point into the object
    // being moved in the same call.
    std::string id = run.run_id;
    runs.insert_or_assign(std::move(id), std::move(run));
  }
  return {};
}

}  // namespace

Result<BackfillSourceSet> collect_backfill_sources(db::Database& db) {
  BackfillSourceSet set;
  // Held until the return; the helpers take this handle rather than the database, so none of them
  // locks again.
  auto conn = db.lock();
  if (QV_TRY(db::table_exists(conn, "projects"))) {
    auto rows = QV_TRY(
        db::query_rows(conn, "SELECT id,name FROM projects",
                       [](const db::Statement& s) -> Result<std::pair<std::string, std::string>> {
                         return std::pair{QV_TRY(db::read_text(s, 0)), QV_TRY(db::read_text(s, 1))};
                       }));
    for (auto& [id, name] : rows) set.project_names[std::move(id)] = std::move(name);
  }
  if (QV_TRY(db::table_exists(conn, "assets"))) {
    auto st = QV_TRY(conn.prepare(
        "SELECT id,store_path FROM assets WHERE store_path IS NOT NULL ORDER BY created_at,id"));
    while (QV_TRY(st.step())) {
      auto id = QV_TRY(db::read_text(st, 0));
      // Rows come in order of creation, so when several assets share a store path the newest one
      // stays, and the greatest id among equal times.
      set.asset_id_by_store_path[QV_TRY(db::read_text(st, 1))] = std::move(id);
    }
  }
  std::unordered_map<std::string, std::string> links;
  if (QV_TRY(db::table_exists(conn, "generation_conversations"))) {
    links = QV_TRY(read_conversation_links(conn));
  }
  if (QV_TRY(db::table_exists(conn, "analyses"))) {
    QV_TRY(read_generation_records(conn, links, set.generation_sources));
  }
  if (QV_TRY(db::table_exists(conn, "task_queue"))) {
    QV_TRY(read_generation_jobs(conn, set.generation_sources));
    QV_TRY(read_generation_job_rows(conn, set.generation_job_rows));
  }
  // Sources were created by indexing the map and have no id until this loop. It must follow both
  // the analyses and the jobs, or a project or time known from only one of them would be missed.
  for (auto& [id, source] : set.generation_sources) {
    source.id = id;
    complete_generation_source(source, set.project_names);
  }
  if (QV_TRY(db::table_exists(conn, "cloud_agent_runs"))) {
    QV_TRY(read_agent_runs(conn, set.project_names, set.agent_sources));
  }
  return set;
}

// An unknown key and a source without a settled project both give nullopt, so a caller cannot tell
// them apart.
std::optional<std::string> source_project_id(const BackfillSourceSet& set, std::string_view key) {
  const SourceKey k = split_source_key(key);
  if (k.is_agent()) {
    auto it = set.agent_sources.find(k.id);
    return it == set.agent_sources.end() ? std::nullopt : it->second.project_id;
  }
  auto it = set.generation_sources.find(k.id);
  return it == set.generation_sources.end() ? std::nullopt : it->second.project_id;
}

// Zero means an unknown key or a source with no known time. A run's time is its column as stored,
// not limited to positive values as a conversation's is.
std::int64_t source_created_at(const BackfillSourceSet& set, std::string_view key) {
  const SourceKey k = split_source_key(key);
  if (k.is_agent()) {
    auto it = set.agent_sources.find(k.id);
    return it == set.agent_sources.end() ? 0 : it->second.created_at;
  }
  auto it = set.generation_sources.find(k.id);
  return it == set.generation_sources.end() ? 0 : it->second.created_at;
}

// A run with two references and a final asset counts 2 + 2 + 1 = 5, the same number of keys that
// agent_node_keys lists. A turn with three references and one output also counts 5, one less than
// turn_node_keys lists, since its "gen-parent" key is left out here.
std::uint64_t estimate_source_nodes(const BackfillSourceSet& set, std::string_view key) {
  const SourceKey k = split_source_key(key);
  if (k.is_agent()) {
    auto it = set.agent_sources.find(k.id);
    if (it == set.agent_sources.end()) return 0;
    return 2 + it->second.reference_asset_ids.size() + (it->second.final_asset_id ? 1 : 0);
  }
  auto it = set.generation_sources.find(k.id);
  if (it == set.generation_sources.end()) return 0;
  std::uint64_t n = 0;
  for (const auto& turn : build_prompt_node_payload(it->second)) {
    n += 1 + turn.references.size() + turn.outputs.size();
  }
  return n;
}

}  // namespace qv::core::marlinfold
