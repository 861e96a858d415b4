#include "core/marlinfold/sources.h"

#include <algorithm>
#include <limits>
#include <set>

#include "core/marlinfold/stable_ids.h"
#include "db/row_read.h"
#include "support/json_parse.h"

namespace qv::core::marlinfold {
namespace {

constexpr std::string_view kDefaultPrompt = "历史生成";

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
  for (auto& [session, conversation] : rows) out[std::move(session)] = std::move(conversation);
  return out;
}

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
    if (parsed->is_null()) parsed = nlohmann::json::object();
    if (!parsed->is_object()) continue;
    if (!parsed->contains("id")) (*parsed)["id"] = row_id;
    if (!parsed->contains("created_at")) (*parsed)["created_at"] = created_at;
    auto key = json_text_member(*parsed, "conversation_id");
    if (!key) key = json_text_member(*parsed, "id");
    if (!key) continue;
    sources[*key].jobs.push_back(std::move(*parsed));
  }
  return {};
}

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
    std::string id = run.run_id;
    runs.insert_or_assign(std::move(id), std::move(run));
  }
  return {};
}

std::vector<std::string> text_elements(const nlohmann::json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& v : *value) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The fields every turn reads the same way from a record or a job payload.
void fill_turn_texts(PromptTurn& turn, const nlohmann::json& p) {
  turn.prompt = json_text_member(p, "prompt").value_or(std::string(kDefaultPrompt));
  turn.applied_prompt = json_text_member(p, "applied_prompt").value_or(turn.prompt);
  turn.provider = json_text_member(p, "provider").value_or("unknown");
  turn.references = text_elements(json_member(p, "references"));
  turn.session_id = json_text_member(p, "session_id");
  turn.visual_profile = copy_visual_profile_capsule(json_member(p, "visual_profile"));
}

}  // namespace

const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> json_text_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = json_member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> json_int64(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::string generation_key(std::string_view id) {
  return std::string(kGenerationKind) + ":" + std::string(id);
}
std::string agent_key(std::string_view run_id) {
  return std::string(kAgentKind) + ":" + std::string(run_id);
}

SourceKey split_source_key(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return {std::string(kGenerationKind), std::string(key)};
  return {std::string(key.substr(0, colon)), std::string(key.substr(colon + 1))};
}

Result<BackfillSourceSet> collect_backfill_sources(db::Database& db) {
  BackfillSourceSet set;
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
  }
  for (auto& [id, source] : set.generation_sources) {
    source.id = id;
    complete_generation_source(source, set.project_names);
  }
  if (QV_TRY(db::table_exists(conn, "cloud_agent_runs"))) {
    QV_TRY(read_agent_runs(conn, set.project_names, set.agent_sources));
  }
  return set;
}

std::optional<std::string> source_project_id(const BackfillSourceSet& set, std::string_view key) {
  const SourceKey k = split_source_key(key);
  if (k.is_agent()) {
    auto it = set.agent_sources.find(k.id);
    return it == set.agent_sources.end() ? std::nullopt : it->second.project_id;
  }
  auto it = set.generation_sources.find(k.id);
  return it == set.generation_sources.end() ? std::nullopt : it->second.project_id;
}

std::int64_t source_created_at(const BackfillSourceSet& set, std::string_view key) {
  const SourceKey k = split_source_key(key);
  if (k.is_agent()) {
    auto it = set.agent_sources.find(k.id);
    return it == set.agent_sources.end() ? 0 : it->second.created_at;
  }
  auto it = set.generation_sources.find(k.id);
  return it == set.generation_sources.end() ? 0 : it->second.created_at;
}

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

std::vector<PromptTurn> build_prompt_node_payload(const GenerationSource& source) {
  std::vector<PromptTurn> turns;
  // Turn keys are unique among the turns, so the backwards search for the last turn with a key
  // is a look-up of that key.
  std::unordered_map<std::string, std::size_t> by_key;
  for (const auto& record : source.records) {
    const nlohmann::json& p = record.payload;
    const std::string prompt = json_text_member(p, "prompt").value_or(std::string(kDefaultPrompt));
    const std::string applied = json_text_member(p, "applied_prompt").value_or(prompt);
    const auto job_id = json_text_member(p, "job_id");
    std::string key;
    if (auto turn_key = json_text_member(p, "turn_key")) {
      key = std::move(*turn_key);
    } else if (job_id) {
      key = *job_id;
    } else {
      key = json_text_member(p, "session_id").value_or("");
      key.push_back('\0');
      key += prompt;
      key.push_back('\0');
      key += applied;
    }
    if (auto it = by_key.find(key); it != by_key.end()) {
      auto& outputs = turns[it->second].outputs;
      if (std::find(outputs.begin(), outputs.end(), record.asset_id) == outputs.end()) {
        outputs.push_back(record.asset_id);
      }
      continue;
    }
    PromptTurn turn;
    turn.job_id = job_id ? *job_id : stable_backfill_id("job", record.analysis_id);
    turn.turn_key = key;
    fill_turn_texts(turn, p);
    turn.outputs = {record.asset_id};
    turn.created_at = record.created_at;
    by_key.emplace(std::move(key), turns.size());
    turns.push_back(std::move(turn));
  }
  if (turns.empty() && !source.jobs.empty()) {
    const nlohmann::json& j = source.jobs.front();
    PromptTurn turn;
    turn.job_id = json_text_member(j, "id").value_or(stable_backfill_id("job", source.id));
    turn.turn_key = json_text_member(j, "turn_key").value_or(stable_backfill_id("turn", source.id));
    fill_turn_texts(turn, j);
    turn.created_at = source.created_at;
    turns.push_back(std::move(turn));
  }
  return turns;
}

std::optional<canvas::VisualProfileRefV1> copy_visual_profile_capsule(const nlohmann::json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  auto profile_id = json_text_member(*value, "profile_id");
  auto version = json_int64(json_member(*value, "version"));
  auto hash = json_text_member(*value, "hash");
  if (!profile_id || !version || !hash) return std::nullopt;
  return canvas::VisualProfileRefV1{std::move(*profile_id), *version, std::move(*hash)};
}

}  // namespace qv::core::marlinfold
