/*
 * Starts an agent run in the cloud and keeps its local record in step. `start_cloud_agent_run`
 * filters the command's arguments and passes them to `start_unified_agent_run`, which checks the
 * request, prepares the pictures, builds the manifest, creates the launch on the canvas and then
 * the run in the cloud, uploads the inputs and enqueues. What a failure must undo depends on how
 * far the start got: nothing before the launch exists, a failed launch while the run has no row, a
 * cancelled run once the row is stored. Change events follow the stored records, so listeners hear
 * of a state after it is in the database.
 */
#include "core/agent_runs/unified_start.h"

#include <system_error>

#include "core/agent_runs/checkpoints.h"
#include "core/agent_runs/refresh.h"
#include "core/agent_runs/run_projection.h"
#include "core/agent_runs/run_store.h"
#include "core/agent_runs/snapshot_records.h"
#include "core/assets/asset.h"
#include "core/events.h"
#include "core/file_workspace/external_files.h"
#include "core/file_workspace/restore_record.h"
#include "core/projects/projects.h"
#include "support/ids.h"
#include "support/unicode.h"

namespace qv::core::agent_runs {

using boost::asio::awaitable;

// The position in `images` fixes ordinal and token. `validate_agent_intent` numbers the references
// the same way, so "@图2" in the goal means the second entry here, provided the list holds one
// image per reference in the same order.
std::vector<ReferenceManifestEntry> format_image_ref_list(const std::vector<std::string>& images) {
  std::vector<ReferenceManifestEntry> out;
  out.reserve(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::uint64_t ordinal = i + 1;
    // The type is fixed rather than detected, and `upload_inputs` sends the pictures under the
    // same one. Size and hash are taken over the prepared bytes, the ones that get uploaded, not
    // over the file in the library.
    out.push_back({.artifact_id = ids::new_uuid_v4(),
                   .token = "@图" + std::to_string(ordinal),
                   .ordinal = ordinal,
                   .mime = "image/jpeg",
                   .bytes = images[i].size(),
                   .sha256 = file_workspace::sha256_hex(images[i])});
  }
  return out;
}

std::string build_unified_agent_manifest(const UnifiedManifestFields& f) {
  using OJ = nlohmann::ordered_json;
  // The ordered variant writes keys in the order they are assigned, where plain nlohmann::json
  // would sort them. The start hashes the resulting text, so moving an assignment changes both the
  // manifest and its hash.
  OJ m = OJ::object();
  m["schemaVersion"] = 1;
  m["goal"] = f.goal;
  // Optional parts are left out when unset instead of being written as null; the same holds for
  // ratio, slice height, overlap and capsule below.
  if (f.text_rewrite) m["textRewrite"] = OJ{{"source", f.text_rewrite->source}};
  OJ refs = OJ::array();
  for (const auto& e : f.references) {
    OJ entry = OJ::object();
    entry["artifactId"] = e.artifact_id;
    entry["token"] = e.token;
    entry["ordinal"] = e.ordinal;
    entry["mime"] = e.mime;
    entry["bytes"] = e.bytes;
    entry["sha256"] = e.sha256;
    refs.push_back(std::move(entry));
  }
  m["references"] = std::move(refs);
  if (f.ratio) m["ratio"] = *f.ratio;
  const auto& o = f.html_output;
  OJ viewport = OJ::object();
  viewport["widthCssPx"] = o.viewport_width;
  viewport["heightCssPx"] = o.viewport_height;
  viewport["deviceScaleFactor"] = o.device_scale_factor;
  OJ capture = OJ::object();
  capture["mode"] = o.capture_mode;
  if (o.slice_height) capture["sliceHeightCssPx"] = *o.slice_height;
  if (o.overlap) capture["overlapCssPx"] = *o.overlap;
  OJ html = OJ::object();
  html["viewport"] = std::move(viewport);
  html["capture"] = std::move(capture);
  html["background"] = o.background;
  m["htmlOutput"] = std::move(html);
  if (f.capsule) m["visualProfileCapsule"] = visual_profile::capsule_json(*f.capsule);
  // Compact output with non-ASCII text kept as UTF-8. The replace handler puts U+FFFD in place of
  // invalid UTF-8, where the default handler would throw out of the start.
  return m.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The key is derived from the launch id alone, so asking again for the same launch gives the same
// key.
std::optional<std::string> unified_agent_idempotency_key(
    const std::optional<std::string>& launch_id) {
  if (!launch_id) return std::nullopt;
  return "desktop-unified-agent-" + *launch_id;
}

// Without a launch there is nothing stable to derive a key from, so each call makes a new one
// under the same prefix.
std::string unified_agent_idempotency_key_or_new(std::optional<std::string> key) {
  return key ? std::move(*key) : "desktop-unified-agent-" + ids::new_ulid();
}

// Takes a pointer so that the result of `member` can be passed straight in: a missing key, a null
// and a number all end in the same error.
Result<std::string> require_unified_conversation_id(const nlohmann::json* conversation_id) {
  if (!conversation_id || !conversation_id->is_string()) {
    return fail(AppError::cloud("创建统一 Agent Run 未返回 conversationId"));
  }
  return conversation_id->get<std::string>();
}

void emit_cloud_agent_decision(const AgentEventSink& emit, const CloudAgentRunRecord& run) {
  if (!emit) return;
  // A record for which `run_change_payload` gives nothing is passed over silently.
  if (auto payload = run_change_payload(run)) emit(events::kCreativeChanged, *payload);
}

Result<std::optional<canvas::ProjectAgentLaunchInput>> create_agent_launch(
    db::Database& db, const AgentLaunchRequest& r) {
  // Without both a project and a thread nothing is written and the call still succeeds, with an
  // empty optional. Callers therefore test twice: the result for failure, then the optional inside
  // it for a launch.
  if (!r.project_id || !r.thread_id) return std::optional<canvas::ProjectAgentLaunchInput>();
  canvas::ProjectAgentLaunchInput input;
  input.project_id = *r.project_id;
  input.thread_id = *r.thread_id;
  input.launch_id = ids::new_ulid(db.clock());
  input.prompt = r.prompt;
  input.provider = r.provider;
  input.ratio = r.ratio;
  if (r.capsule) {
    input.visual_profile = canvas::VisualProfileRefV1{.profile_id = r.capsule->profile_id,
                                                      .version = r.capsule->version,
                                                      .hash = r.capsule->hash};
  }
  input.reference_asset_ids = r.reference_asset_ids;
  // Keeps `reference_node_ids` parallel to `reference_asset_ids`: an asset without a node still
  // gets an empty entry, as leaving it out would shift the later nodes onto the wrong assets. The
  // first request with the asset id supplies the node.
  for (const auto& asset_id : r.reference_asset_ids) {
    std::optional<std::string> node;
    for (const auto& req : r.references) {
      if (req.asset_id == asset_id) {
        node = req.node_id;
        break;
      }
    }
    input.reference_node_ids.push_back(std::move(node));
  }
  input.parent_node_id = r.parent_node_id;
  input.parent_asset_id = r.parent_asset_id;
  // The launch is handed back only once its nodes have been created, so a caller that holds one
  // can rely on there being something to mark as failed.
  QV_TRY(canvas::create_agent_launch_nodes(db, input));
  return std::optional(std::move(input));
}

namespace {

// The default applies only when the key is absent or the reply is not an object. A value that is
// present is copied as it is, whatever its JSON type.
nlohmann::json budget_of(const nlohmann::json& reply, std::int64_t default_budget) {
  if (reply.is_object()) {
    if (auto it = reply.find("budgetCredits"); it != reply.end()) return *it;
  }
  return default_budget;
}

// The list keys are the ones `agent_group_payload_from_run` looks up. Here they start as empty
// arrays, so a fresh run gives a payload without events, approvals, clarifications or artifacts.
nlohmann::json empty_snapshot(const std::string& conversation_id, nlohmann::json run) {
  return {{"approvals", nlohmann::json::array()},      {"artifacts", nlohmann::json::array()},
          {"clarifications", nlohmann::json::array()}, {"conversationId", conversation_id},
          {"events", nlohmann::json::array()},         {"run", std::move(run)}};
}

}  // namespace

// Stores the first row of a run as soon as the cloud has named it and before any input is
// uploaded. That row is what later steps cancel or replace when an upload or the enqueue goes
// wrong.
Result<CloudAgentRunRecord> record_uploading_agent_run(db::Database& db, const AgentEventSink& emit,
                                                       const UploadingRun& r) {
  nlohmann::json run = {
      {"agent_runtime", r.agent_runtime ? nlohmann::json(*r.agent_runtime) : nlohmann::json()},
      {"budget_credits", budget_of(r.create_reply, r.default_budget)},
      {"conversation_id", r.conversation_id},
      {"id", r.run_id},
      {"progress", 0},
      {"skill_id", r.skill_id},
      {"skill_version", r.skill_version},
      {"status", "uploading"}};
  CloudAgentRunRecord record;
  record.snapshot = empty_snapshot(r.conversation_id, std::move(run));
  // The launch is written into the snapshot before the upsert, so the row and its link to the
  // canvas are stored together.
  if (r.launch) QV_TRY(write_project_agent_launch(record.snapshot, *r.launch));
  record.run_id = r.run_id;
  record.conversation_id = r.conversation_id;
  record.skill_id = r.skill_id;
  record.status = "uploading";
  record.intent_prompt = r.intent_prompt;
  record.reference_asset_ids = r.reference_asset_ids;
  record.project_id = r.project_id;
  record.thread_id = r.thread_id;
  record.creative_launch_id = r.launch_id;
  record.created_at = record.updated_at = db.clock().unix_seconds();
  auto stored = QV_TRY(upsert_cloud_agent_run(db, record));
  // The record the store returned is announced, not the local one, so listeners get the stored
  // state.
  emit_cloud_agent_decision(emit, stored);
  return stored;
}

namespace {

// What the checks produce for the rest of the start. `goal` is the trimmed intent with its picture
// tokens already numbered, and is used from here on in place of the raw prompt; an empty `capsule`
// means no visual profile was asked for.
struct Prepared {
  std::optional<visual_profile::VisualProfileCapsule> capsule;
  std::optional<std::string> ratio;
  std::string goal;
};

// Steps that touch nothing but the project row and the profile: options, text rewrite,
// project, capsule, ratio, intent.
Result<Prepared> check_request(db::Database& db, UnifiedStartRequest& r) {
  // The request is taken by reference because the accepted options are written back into it; the
  // manifest later reads them from there.
  auto options = validate_html_layout_options(r.html_options);
  if (!options) return std::unexpected(std::move(options).error());
  r.html_options = std::move(*options);
  if (r.text_rewrite) {
    const auto& source = r.text_rewrite->source;
    // Blankness is judged on the trimmed source but length on the untrimmed one: 15999 characters
    // with two trailing spaces count as 16001 and are refused.
    if (text::trim_white_space(source).empty() || text::scalar_count(source) > 16000 ||
        !r.references.empty() || r.visual_profile_id) {
      return fail(AppError::other("文本改写需要 1–16000 字原文，不支持图片或视觉规范输入"));
    }
  }
  if (r.project_id) {
    auto project = QV_TRY(projects::get_project_summary(db, *r.project_id));
    if (!project) return fail(AppError::other("当前项目不存在"));
  }
  Prepared p;
  if (r.visual_profile_id) {
    p.capsule =
        QV_TRY(visual_profile::load_confirmed_visual_profile_capsule(db, *r.visual_profile_id));
  }
  p.ratio = QV_TRY(normalize_agent_ratio(r.ratio));
  // This runs for text rewrites too, so they need an intent of their own besides the source text.
  p.goal = QV_TRY(validate_agent_intent(r.intent_prompt, r.references));
  return p;
}

// The stored file of a reference asset, checked against a changed outside original.
Result<std::filesystem::path> reference_file(db::Database& db, const std::string& asset_id) {
  auto asset = QV_TRY(assets::get_asset(db, asset_id));
  if (!asset) return fail(AppError::other("参考图不在素材库中，请先入库再启动 Agent"));
  // With an error code, `exists` returns false on a file system error instead of throwing, so a
  // path that cannot be examined is reported as a missing file.
  std::error_code ec;
  if (!asset->store_path || !std::filesystem::exists(*asset->store_path, ec)) {
    return fail(AppError::other("参考图 " + asset->name + " 的本地文件不存在"));
  }
  // Called for its failure only; the paths it resolves are not used, and the asset's own stored
  // path is returned.
  QV_TRY(file_workspace::resolve_reference_paths(db, {*asset->store_path}));
  return std::filesystem::path(*asset->store_path);
}

bool is_text(const nlohmann::json& reply, std::string_view key) {
  const auto* v = member(reply, key);
  return v && v->is_string();
}

// The first slot whose `ordinal` is the integer n.
const nlohmann::json* find_slot(const nlohmann::json& slots, std::uint64_t n) {
  // Slots are matched by their number and not by their place, so the reply may list them in any
  // order. Entries that are not objects or have no integer ordinal are passed over.
  for (const auto& slot : slots) {
    if (!slot.is_object()) continue;
    auto it = slot.find("ordinal");
    if (it == slot.end() || !it->is_number_integer()) continue;
    // Each storage kind is compared in its own type. Without the sign test a negative ordinal
    // would turn into a huge unsigned number in the cast.
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() == n
                                 : it->get<std::int64_t>() >= 0 &&
                                       static_cast<std::uint64_t>(it->get<std::int64_t>()) == n) {
      return &slot;
    }
  }
  return nullptr;
}

// Sends the manifest first, then the pictures one after another in reference order, and stops at
// the first failure. The pictures and the reply are held by reference across suspensions, so the
// caller has to keep both alive until this has finished, which it does by awaiting the call
// directly.
awaitable<Result<void>> upload_inputs(AgentRunFunction& cloud, const nlohmann::json& reply,
                                      std::string manifest,
                                      const std::vector<std::string>& images) {
  const auto* manifest_url = member(reply, "uploadUrl");
  if (!manifest_url || !manifest_url->is_string()) {
    co_return fail(AppError::cloud("创建统一 Agent Run 未返回输入上传地址"));
  }
  auto sent = co_await cloud.upload(manifest_url->get<std::string>(), std::move(manifest),
                                    "application/json", "统一 Agent 输入");
  if (!sent) co_return std::unexpected(std::move(sent).error());
  const auto* slots = member(reply, "inputUploads");
  // The list is required even for a run without pictures, where it has to be an empty array.
  if (!slots || !slots->is_array()) {
    co_return fail(AppError::cloud("创建统一 Agent Run 未返回参考图上传清单"));
  }
  // An equal count together with the lookup below ensures one slot per picture. For three
  // pictures, slots numbered 1, 2, 2 pass this test, and the third picture then fails because no
  // slot has ordinal 3.
  if (slots->size() != images.size()) {
    co_return fail(AppError::cloud("统一 Agent 参考图上传清单数量不一致"));
  }
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const auto* slot = find_slot(*slots, i + 1);
    const auto* url = slot ? member(*slot, "uploadUrl") : nullptr;
    if (!url || !url->is_string()) {
      co_return fail(AppError::cloud("第 " + n + " 张统一 Agent 参考图缺少上传地址"));
    }
    auto put = co_await cloud.upload(url->get<std::string>(), images[i], "image/jpeg",
                                     "第 " + n + " 张统一 Agent 参考图");
    if (!put) co_return std::unexpected(std::move(put).error());
  }
  co_return Result<void>{};
}

// Cancels a run that has a row but never reached the queue; the cancel's own failures are
// swallowed so the start's error stays the one returned.
awaitable<void> cancel_unfinished(db::Database& db, const AgentStartPeers& peers,
                                  CloudAgentRunRecord& run, std::string context) {
  nlohmann::json body = {{"action", "cancel"}, {"runId", run.run_id}};
  auto reply = co_await peers.cloud.call(std::move(body), std::move(context));
  // Stays empty when the cloud call failed. The local cancel is requested in both cases, so a
  // cloud that cannot be reached does not keep it from being attempted.
  std::optional<nlohmann::json> cancel_reply;
  if (reply) cancel_reply = std::move(*reply);
  request_cloud_agent_cancel(
      db, [&](const CloudAgentRunRecord& r) { emit_cloud_agent_decision(peers.emit, r); }, run,
      cancel_reply);
}

// The launch's prompt card marked failed and the thread told, after a start that left no run.
void fail_launch(db::Database& db, const AgentStartPeers& peers,
                 const std::optional<std::string>& thread_id,
                 const std::optional<canvas::ProjectAgentLaunchInput>& launch) {
  // Both are needed: the launch id names the card and the thread id says where it is.
  if (!thread_id || !launch) return;
  (void)mark_agent_prompt_failed(db, *thread_id, launch->launch_id);
  if (peers.emit) {
    // Built by hand because there is no run record here from which `run_change_payload` could make
    // one.
    peers.emit(events::kCreativeChanged, {{"status", "failed"}, {"threadId", *thread_id}});
  }
}

bool run_row_exists(db::Database& db, const std::string& run_id) {
  // The connection lock is released on return, before `fail_launch` goes to the database again.
  auto conn = db.lock();
  return load_cloud_agent_run(conn, run_id).has_value();
}

}  // namespace

// `peers` and the request are taken by value, so the coroutine frame owns them across suspensions.
// `db` is a reference and has to outlive the whole start.
awaitable<Result<CloudAgentRunRecord>> start_unified_agent_run(db::Database& db,
                                                               AgentStartPeers peers,
                                                               UnifiedStartRequest r) {
  // Everything that can be refused without reading a picture is refused here, before there is a
  // launch to mark as failed.
  auto checked = check_request(db, r);
  if (!checked) co_return std::unexpected(std::move(checked).error());
  Prepared p = std::move(*checked);

  // One picture at a time: the next file is read only once the previous one is ready.
  std::vector<std::string> images;
  // Filled in step with `images`, so the same index means the same reference in both lists.
  std::vector<std::string> asset_ids;
  for (const auto& ref : r.references) {
    auto path = reference_file(db, ref.asset_id);
    if (!path) co_return std::unexpected(std::move(path).error());
    auto bytes = co_await peers.prepare(std::move(*path));
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    images.push_back(std::move(*bytes));
    asset_ids.push_back(ref.asset_id);
  }
  auto entries = format_image_ref_list(images);

  const UnifiedManifestFields fields{.goal = p.goal,
                                     .text_rewrite = r.text_rewrite,
                                     .references = std::move(entries),
                                     .ratio = p.ratio,
                                     .html_output = r.html_options,
                                     .capsule = p.capsule};
  std::string manifest = build_unified_agent_manifest(fields);
  // Measured in bytes of the finished text. It has to come before the launch is created, as a
  // refusal at this point returns without marking a card as failed.
  if (manifest.size() > kMaxUnifiedManifestBytes) {
    co_return fail(AppError::other("统一 Agent 输入清单过大"));
  }

  const AgentLaunchRequest launch_request{.project_id = r.project_id,
                                          .thread_id = r.thread_id,
                                          .prompt = p.goal,
                                          .provider = "cloud",
                                          .ratio = p.ratio,
                                          .capsule = p.capsule,
                                          .reference_asset_ids = asset_ids,
                                          .references = r.references,
                                          .parent_node_id = r.parent_node_id,
                                          .parent_asset_id = r.parent_asset_id};
  // From here until the run has a row, each error return must first call `fail_launch`.
  auto launch = create_agent_launch(db, launch_request);
  if (!launch) co_return std::unexpected(std::move(launch).error());
  // Two layers are unwrapped: the outer one is the result, known to be good here, and the inner
  // one is the launch, which may be absent.
  const std::optional<std::string> launch_id =
      *launch ? std::optional((*launch)->launch_id) : std::nullopt;

  // The hash is taken over the same string that `upload_inputs` sends later, so the manifest must
  // not change between this call and the upload.
  nlohmann::json create = {{"action", "create"},
                           {"agentRuntime", kUnifiedAgentRuntime},
                           {"goal", p.goal},
                           {"idempotencyKey", unified_agent_idempotency_key_or_new(
                                                  unified_agent_idempotency_key(launch_id))},
                           {"imageProvider", "cloud"},
                           {"inputCount", images.size()},
                           {"inputManifestHash", file_workspace::sha256_hex(manifest)},
                           {"skillId", kUnifiedAgentSkill}};
  if (p.ratio) create["ratio"] = *p.ratio;
  // Only id, version and hash go into the create call; the whole capsule travels in the manifest.
  if (p.capsule) {
    create["visualProfile"] = {{"hash", p.capsule->hash},
                               {"profileId", p.capsule->profile_id},
                               {"version", p.capsule->version}};
  }
  // Nothing exists locally but the launch while this is awaited, so a refusal has only the card to
  // settle.
  auto reply = co_await peers.cloud.call(std::move(create), "创建 VANTREL 统一 Agent Run 失败");
  if (!reply) {
    fail_launch(db, peers, r.thread_id, *launch);
    co_return std::unexpected(std::move(reply).error());
  }

  // A reply without ids, or a first record that stored no row, leaves no run to draw: the
  // launch would stay "creating" for ever, so it fails like a refused create.
  if (!is_text(*reply, "runId")) {
    fail_launch(db, peers, r.thread_id, *launch);
    co_return fail(AppError::cloud("创建统一 Agent Run 未返回 runId"));
  }
  const std::string run_id = (*reply)["runId"].get<std::string>();
  // Tested before the first record is built, since that record needs the id both in its own field
  // and in its snapshot.
  auto conversation_id = require_unified_conversation_id(member(*reply, "conversationId"));
  if (!conversation_id) {
    fail_launch(db, peers, r.thread_id, *launch);
    co_return std::unexpected(std::move(conversation_id).error());
  }

  const UploadingRun uploading{.create_reply = *reply,
                               .run_id = run_id,
                               .conversation_id = *conversation_id,
                               .skill_id = std::string(kUnifiedAgentSkill),
                               .skill_version = std::string(kUnifiedAgentSkillVersion),
                               .agent_runtime = std::string(kUnifiedAgentRuntime),
                               .intent_prompt = p.goal,
                               .reference_asset_ids = asset_ids,
                               .project_id = r.project_id,
                               .thread_id = r.thread_id,
                               .launch_id = launch_id,
                               .launch = *launch,
                               .default_budget = kUnifiedDefaultBudget};
  auto first = record_uploading_agent_run(db, peers.emit, uploading);
  if (!first) {
    // Recording can fail and still leave the row in the database. In that case there is a run to
    // show, and the launch is not marked as failed.
    if (!run_row_exists(db, run_id)) fail_launch(db, peers, r.thread_id, *launch);
    co_return std::unexpected(std::move(first).error());
  }
  CloudAgentRunRecord run = std::move(*first);

  const auto* runtime = member(*reply, "agentRuntime");
  // The run has a row by now, so this and the later failures cancel the run instead of failing the
  // launch. The check waits until here because `cancel_unfinished` needs the stored record. A
  // missing runtime is treated like a wrong one.
  if (!runtime || !runtime->is_string() || *runtime != kUnifiedAgentRuntime) {
    co_await cancel_unfinished(db, peers, run, "清理 runtime 不一致的统一 Agent Run 失败");
    co_return fail(AppError::cloud("统一 Agent Run 未锁定为 VANTREL runtime"));
  }

  // The last use of the manifest, so it can be moved; its hash and size were taken earlier.
  auto uploaded = co_await upload_inputs(peers.cloud, *reply, std::move(manifest), images);
  // The run is enqueued only when the manifest and the pictures have been sent. An enqueue failure
  // is folded into `uploaded`, so both kinds of failure share the one cancel path below.
  if (uploaded) {
    nlohmann::json body = {{"action", "enqueue"}, {"runId", run_id}};
    auto queued = co_await peers.cloud.call(std::move(body), "统一 Agent Run 入队失败");
    if (!queued) uploaded = std::unexpected(std::move(queued).error());
  }
  if (!uploaded) {
    co_await cancel_unfinished(db, peers, run, "清理未完成的统一 Agent Run 失败");
    // This is the error of the upload or the enqueue; what happened during the cancel does not
    // show in it.
    co_return std::unexpected(std::move(uploaded).error());
  }

  // The queued snapshot is built anew rather than edited from the uploading one, so it has to
  // repeat each field that should remain. It adds the three profile fields, which
  // `agent_group_payload_from_run` accepts only together; without a capsule the null version gives
  // no integer, and so no profile reference.
  nlohmann::json queued_run = {
      {"agent_runtime", kUnifiedAgentRuntime},
      {"budget_credits", budget_of(*reply, kUnifiedDefaultBudget)},
      {"conversation_id", *conversation_id},
      {"id", run_id},
      {"progress", 0},
      {"skill_id", kUnifiedAgentSkill},
      {"skill_version", kUnifiedAgentSkillVersion},
      {"status", "queued"},
      {"visual_profile_hash", p.capsule ? nlohmann::json(p.capsule->hash) : nlohmann::json()},
      {"visual_profile_id", p.capsule ? nlohmann::json(p.capsule->profile_id) : nlohmann::json()},
      {"visual_profile_version",
       p.capsule ? nlohmann::json(p.capsule->version) : nlohmann::json()}};
  CloudAgentRunRecord queued;
  queued.snapshot = empty_snapshot(*conversation_id, std::move(queued_run));
  // The new snapshot starts without the launch, so it must be written again or the upsert would
  // store a snapshot that lacks it.
  if (*launch) {
    auto written = write_project_agent_launch(queued.snapshot, **launch);
    if (!written) co_return std::unexpected(std::move(written).error());
  }
  queued.run_id = run_id;
  queued.conversation_id = *conversation_id;
  queued.skill_id = std::string(kUnifiedAgentSkill);
  queued.status = "queued";
  queued.intent_prompt = p.goal;
  queued.reference_asset_ids = asset_ids;
  queued.project_id = r.project_id;
  queued.thread_id = r.thread_id;
  queued.creative_launch_id = launch_id;
  queued.created_at = queued.updated_at = db.clock().unix_seconds();
  // Stored and announced before the refresh, so the queued state is on record even if the cloud
  // cannot be read next.
  auto stored = upsert_cloud_agent_run(db, queued);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  emit_cloud_agent_decision(peers.emit, *stored);

  auto refreshed = co_await refresh_cloud_agent_run(db, peers.cloud, run_id);
  // The run is already queued, so a failed refresh is not a failed start: the caller gets the
  // record stored above and no error.
  if (!refreshed) co_return std::move(*stored);
  emit_cloud_agent_decision(peers.emit, *refreshed);
  co_return std::move(*refreshed);
}

awaitable<Result<CloudAgentRunRecord>> start_cloud_agent_run(db::Database& db,
                                                             AgentStartPeers peers,
                                                             CloudAgentStartArgs a) {
  // An absent skill or runtime is accepted, since the start fills in the unified values itself;
  // only a different value is refused.
  if (a.skill_id && *a.skill_id != kUnifiedAgentSkill) {
    co_return fail(
        AppError::other("旧 Agent 模式已停止新建，请使用统一 Agent；已有任务仍可继续处理"));
  }
  if (a.agent_runtime && *a.agent_runtime != kUnifiedAgentRuntime) {
    co_return fail(AppError::other("新 Agent 任务必须使用 VANTREL runtime"));
  }
  // With both ids present, `create_agent_launch` returns a launch or an error, so runs started
  // through here get an idempotency key tied to a launch.
  if (!a.project_id || !a.thread_id) {
    co_return fail(AppError::other("新 Agent Run 必须归属于项目画板中的创作线程"));
  }
  // Counted before any file is read: 8 references pass, 9 are refused.
  if (a.references.size() > 8) co_return fail(AppError::other("Agent 最多处理 8 张参考图"));
  HtmlLayoutOptions options;
  // Options that were sent win even for a text rewrite; the defaults step in only when there are
  // none. Either way `check_request` validates them later.
  if (a.html_options) {
    options = std::move(*a.html_options);
  } else if (a.text_rewrite) {
    options = default_text_rewrite_options();
  } else {
    co_return fail(AppError::other("统一 Agent HTML 输出参数缺失"));
  }
  // The arguments are moved out here, so `a` must not be read after this point.
  UnifiedStartRequest request{.intent_prompt = std::move(a.intent_prompt),
                              .references = std::move(a.references),
                              .ratio = std::move(a.ratio),
                              .project_id = std::move(a.project_id),
                              .thread_id = std::move(a.thread_id),
                              .visual_profile_id = std::move(a.visual_profile_id),
                              .html_options = std::move(options),
                              .text_rewrite = std::move(a.text_rewrite),
                              .parent_node_id = std::move(a.parent_node_id),
                              .parent_asset_id = std::move(a.parent_asset_id)};
  co_return co_await start_unified_agent_run(db, std::move(peers), std::move(request));
}

}  // namespace qv::core::agent_runs
