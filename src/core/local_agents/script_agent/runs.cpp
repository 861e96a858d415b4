/*
 * Prepares, reads and stores refinement runs, each a database row whose checkpoint is kept as JSON
 * text. A start is checked and turned into a worker input without storing anything; the worker's
 * reply then becomes a run in build_local_agent_run and reaches the table through
 * save_local_agent_run. A resume begins from read_local_agent_run, whose raw checkpoint text
 * serves the save as proof that the row has not moved on meanwhile.
 */
#include "core/local_agents/script_agent/runs.h"

#include "core/assets/asset.h"
#include "core/records/asset_lookups.h"
#include "db/row_read.h"
#include "support/unicode.h"

namespace qv::core::local_agents::script_agent {

namespace {

constexpr std::size_t kMaxGoalChars = 4000;

// map_row reads by position, so this column list, the one in kSelectLatest and the indexes there
// must change together.
constexpr const char* kSelectById =
    "SELECT id, skill_id, target_asset_id, status, phase, checkpoint_json, created_at, updated_at "
    "FROM local_agent_runs WHERE id=?1";
constexpr const char* kSelectLatest =
    "SELECT id, skill_id, target_asset_id, status, phase, checkpoint_json, created_at, updated_at "
    "FROM local_agent_runs WHERE target_asset_id=?1 AND skill_id=?2 ORDER BY updated_at DESC "
    "LIMIT 1";
// On a conflict the skill, the target asset and created_at keep their first stored values; only
// the progress columns and updated_at move.
constexpr const char* kUpsert =
    "INSERT INTO local_agent_runs (id, skill_id, target_asset_id, status, phase, "
    "checkpoint_json, created_at, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(id) DO "
    "UPDATE SET status=excluded.status, phase=excluded.phase, "
    "checkpoint_json=excluded.checkpoint_json, updated_at=excluded.updated_at";
// Compares the checkpoint as text, not as JSON: equal content with other spacing or key order
// would not match.
constexpr const char* kCompareAndStore =
    "UPDATE local_agent_runs SET status=?1, phase=?2, checkpoint_json=?3, updated_at=?4 "
    "WHERE id=?5 AND checkpoint_json=?6";
constexpr const char* kFindAsset = "SELECT id FROM assets WHERE store_path=?1 LIMIT 1";

AppError other(std::string text) { return AppError::other(std::move(text)); }

Result<StoredRun> map_row(const db::Statement& st) {
  StoredRun out;
  auto& r = out.run;
  r.id = QV_TRY(db::read_text(st, 0));
  r.skill_id = QV_TRY(db::read_text(st, 1));
  r.target_asset_id = QV_TRY(db::read_text(st, 2));
  r.status = QV_TRY(db::read_text(st, 3));
  r.phase = QV_TRY(db::read_text(st, 4));
  // The raw text is kept beside the parsed value because dumping the parsed one again need not
  // give the same bytes, and the conditional update needs exactly those.
  out.checkpoint_text = QV_TRY(db::read_text(st, 5));
  // With exceptions turned off, unreadable text yields a discarded value. Null takes its place, so
  // the row's other columns can still be read.
  r.checkpoint = nlohmann::json::parse(out.checkpoint_text, nullptr, false);
  if (r.checkpoint.is_discarded()) r.checkpoint = nullptr;
  r.created_at = QV_TRY(db::read_i64(st, 6));
  r.updated_at = QV_TRY(db::read_i64(st, 7));
  return out;
}

}  // namespace

Result<PreparedStart> prepare_local_agent_start(db::Database& db, const StartDeps& deps,
                                                const StartRequest& request) {
  auto goal = text::trim_white_space(request.goal);
  if (goal.empty() || text::scalar_count(goal) > kMaxGoalChars) {
    return fail(other("精修目标须为 1–4000 个字符"));
  }
  // Two outcomes are kept apart: a failed query returns its own error, while an empty result means
  // the asset does not exist.
  if (!QV_TRY(assets::get_asset(db, request.asset_id))) return fail(other("目标素材不存在"));
  auto caption = QV_TRY(records::latest_caption_text(db, request.asset_id));
  // A blank caption counts as none, but a usable one goes to the worker untrimmed.
  if (!caption || text::trim_white_space(*caption).empty()) {
    return fail(other("请先对这张图执行一次反推，再启动智能精修"));
  }
  // Stays null without a profile, so the worker input has the "visualProfileCapsule" key either
  // way.
  nlohmann::json capsule = nullptr;
  if (request.visual_profile_id) {
    auto loaded = QV_TRY(deps.load_capsule(*request.visual_profile_id));
    // The round trip through text yields a plain nlohmann::json, whatever JSON type capsule_json
    // returns, so its keys are sorted like the rest.
    capsule = nlohmann::json::parse(visual_profile::capsule_json(loaded).dump());
  }
  PreparedStart out;
  // Reached only when the checks have passed, so a refused start uses up no id.
  out.run_id = "local_" + deps.new_ulid();
  out.created_at = db.clock().unix_seconds();
  // Built as maps, so every object comes out in ascending key order.
  nlohmann::json input = {{"targetAssetId", request.asset_id},
                          {"goal", std::string(goal)},
                          {"caption", *caption},
                          {"referenceAssetIds", nlohmann::json::array()},
                          {"visualProfileCapsule", std::move(capsule)}};
  nlohmann::json checkpoint = {
      {"schemaVersion", 1},      {"runId", out.run_id},       {"input", std::move(input)},
      {"phase", "parse_intent"}, {"status", "running"},       {"records", nlohmann::json::array()},
      {"modelTurnCount", 0},     {"generateAttemptCount", 0}, {"spentCredits", 0}};
  // The first checkpoint lives only in this input; there is no row to resume until the caller
  // saves a run under run_id.
  out.worker_input = {{"checkpoint", std::move(checkpoint)}};
  return out;
}

Result<StoredRun> read_local_agent_run(db::Database& db, std::string_view run_id) {
  auto conn = db.lock();
  auto row = QV_TRY(db::query_first(conn, kSelectById, map_row, run_id));
  // Here a missing row is a failure, whereas latest_local_agent_run treats it as an ordinary empty
  // answer.
  if (!row) return fail(AppError::db(DbError::no_rows()));
  return std::move(*row);
}

Result<nlohmann::json> resume_worker_input(const StoredRun& stored, std::optional<bool> approval,
                                           const nlohmann::json& tool_result) {
  // Runs of other skills can still be read by id, but not continued.
  if (stored.run.skill_id != kSmartRefinement) {
    return fail(other("该旧版 Agent Run 已停止支持继续执行"));
  }
  nlohmann::json input = {{"checkpoint", stored.run.checkpoint}};
  // A refusal is sent as false; the key is left out only when no decision was given.
  if (approval) input["approval"] = *approval;
  if (!tool_result.is_null()) input["toolResult"] = tool_result;
  return input;
}

Result<LocalAgentRun> build_local_agent_run(std::string id, std::string target_asset_id,
                                            nlohmann::json reply, std::int64_t created_at,
                                            std::int64_t now) {
  // Returns a pointer into reply, or null when reply is no object, the key is absent or its value
  // is not a string. The pointer holds only while reply is left untouched.
  auto text_member = [&](const char* key) -> const std::string* {
    if (!reply.is_object()) return nullptr;
    auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const auto* status = text_member("status");
  if (!status) return fail(other("Agent checkpoint 缺少 status"));
  const auto* phase = text_member("phase");
  if (!phase) return fail(other("Agent checkpoint 缺少 phase"));
  LocalAgentRun run;
  run.id = std::move(id);
  run.skill_id = std::string(kSmartRefinement);
  run.target_asset_id = std::move(target_asset_id);
  // Both strings are copied before reply is moved away below, because status and phase point into
  // it.
  run.status = *status;
  run.phase = *phase;
  // The whole reply becomes the checkpoint, so status and phase stand both in it and in their own
  // columns.
  run.checkpoint = std::move(reply);
  run.created_at = created_at;
  run.updated_at = now;
  return run;
}

Result<void> save_local_agent_run(db::Database& db, const LocalAgentRun& run,
                                  const std::optional<std::string>& expected_checkpoint) {
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8; the catch turns that into an ordinary
    // failure before the database is touched.
    text = run.checkpoint.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(other(std::string("序列化 Agent checkpoint 失败: ") + e.what()));
  }
  // The limit is in bytes of the serialized text and inclusive: 262144 passes, 262145 fails.
  if (text.size() > kMaxCheckpointBytes) return fail(other("Agent checkpoint 超过本机预览上限"));
  auto conn = db.lock();
  if (!expected_checkpoint) {
    QV_TRY(conn.execute(kUpsert, run.id, run.skill_id, run.target_asset_id, run.status, run.phase,
                        text, run.created_at, run.updated_at));
    return {};
  }
  auto changed = QV_TRY(conn.execute(kCompareAndStore, run.status, run.phase, text, run.updated_at,
                                     run.id, *expected_checkpoint));
  // Say two resumes both read text A. The first stores B; the second still looks for A, matches no
  // row and fails here. A row deleted meanwhile ends the same way.
  if (changed == 0) return fail(other("Agent Run 已被其他操作更新，请刷新后重试"));
  return {};
}

Result<std::optional<LocalAgentRun>> latest_local_agent_run(db::Database& db,
                                                            std::string_view asset_id) {
  auto conn = db.lock();
  // The skill is part of the condition, so a newer run of another skill does not hide the latest
  // refinement.
  auto row = QV_TRY(db::query_first(conn, kSelectLatest, map_row, asset_id, kSmartRefinement));
  if (!row) return std::nullopt;
  return std::move(row->run);
}

Result<std::optional<std::string>> find_asset_id_by_store_path(db::Database& db,
                                                               std::string_view store_path) {
  auto conn = db.lock();
  // No match comes back as an empty optional, and a failed query as an error.
  return db::query_first(
      conn, kFindAsset, [](const db::Statement& st) { return db::read_text(st, 0); }, store_path);
}

}  // namespace qv::core::local_agents::script_agent
