/*
 * Prepares a card run and, for the local transport, records how its delivery went.
 * prepare_card_start checks the arguments, picks the card folder by transport, composes the prompt
 * and fills a PreparedCardStart; an id that already has a file there gets a finished reply
 * instead. finish_local_card_start later puts the outcome into that same record and rewrites its
 * file. Order matters: the duplicate test precedes the creation of sub-folders, and the pending
 * file is written last, so an earlier failure does not mark the id as used.
 */
#include "core/local_agents/virid_od/card_start.h"

#include <sodium.h>
#include <sys/stat.h>

#include "core/agent_runs/image_labels.h"
#include "core/local_agents/virid_od/folders.h"
#include "support/ids.h"
#include "support/log.h"
#include "support/unicode.h"

namespace qv::core::local_agents::virid_od {
namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The folder is created first because canonical fails on a path that does not exist. A folder that
// is already there is no error.
Result<fs::path> created_canonical(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail(AppError::io(ec));
  fs::path c = fs::canonical(p, ec);
  if (ec) return fail(AppError::io(ec));
  return c;
}

}  // namespace

Result<std::string> new_card_session_id(std::string_view workspace_text,
                                        const WorkflowSessionScope& scope) {
  if (!ids::parse_uuid(scope.project_id) || !ids::parse_uuid(scope.node_id)) {
    return fail(AppError::other("工作流会话的项目或卡片标识无效"));
  }
  // A JSON array keeps the borders between the three strings, so moving a character from one to
  // the next changes the hash. The request id is left out: later runs of the same card in the same
  // workspace get the same session id.
  nlohmann::json array =
      nlohmann::json::array({std::string(workspace_text), scope.project_id, scope.node_id});
  std::string text = visual_profile::canonical_json(array);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "session-quorvelle-";
  for (unsigned char b : digest) {
    // High half first: byte 0xa7 becomes "a7", and the 32 bytes give 64 digits.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<std::variant<AgentDsDeliveryResult, PreparedCardStart>> prepare_card_start(
    const CardStartDeps& deps, const CardStartArgs& a) {
  std::optional<visual_profile::VisualProfileCapsule> capsule;
  if (a.visual_profile) {
    auto loaded = deps.load_capsule(a.visual_profile->profile_id);
    if (!loaded) return fail(loaded.error());
    // The caller chose a certain version of the profile; if it has changed since, the run stops
    // rather than use rules the caller did not pick.
    if (loaded->version != a.visual_profile->version) {
      return fail(AppError::other("连接的视觉规范版本已改变，请重新选择"));
    }
    capsule = std::move(*loaded);
  }
  // An absent purpose compares unequal, so it counts as not agent-text and has to pass the gate
  // below.
  bool agent_text = a.purpose == std::optional<std::string>("agent-text");
  if (!agent_text) {
    if (auto open = deps.dev_gate(); !open) return fail(open.error());
  }
  PreparedCardStart p;
  // No transport means the local one. Codex is accepted for agent-text alone; with any other
  // purpose it ends in the same error as an unknown name.
  if (!a.transport || *a.transport == "local-ds") {
    p.transport = CardTransport::kLocal;
  } else if (*a.transport == "codex-cli" && agent_text) {
    p.transport = CardTransport::kCodex;
  } else {
    return fail(AppError::other("不支持的本机 Agent 通道"));
  }
  auto purpose = parse_card_purpose(a.purpose);
  if (!purpose) return fail(AppError::other("不支持的工作流 Agent 任务"));
  std::vector<std::string> images = a.images.value_or(std::vector<std::string>{});
  if (!images.empty() && !agent_text) {
    return fail(AppError::other("仅本机文字 Agent 支持图片附件"));
  }
  // A Codex folder is derived from the request id, while local requests share one inbox and are
  // told apart by their file names.
  if (p.transport == CardTransport::kCodex) {
    auto card = codex_card_dir(deps.app_data, a.request_id);
    if (!card) return fail(card.error());
    p.card_folder = *card;
  } else {
    p.card_folder = agent_ds_inbox_dir(deps.app_data);
  }
  auto pending = agent_ds_request_file(p.card_folder, a.request_id, "pending");
  auto archive = agent_ds_request_file(p.card_folder, a.request_id, "archive");
  auto result = agent_ds_request_file(p.card_folder, a.request_id, "results");
  if (!pending) return fail(pending.error());
  if (!archive) return fail(archive.error());
  if (!result) return fail(result.error());
  p.pending_file = *pending;
  p.archive_file = *archive;
  // Limits count UTF-16 units, not bytes, so a Chinese character of three UTF-8 bytes counts as
  // one.
  auto instruction_units = text::utf16_length(a.instruction);
  auto source_units = text::utf16_length(a.source);
  if (text::is_blank(a.instruction) || text::is_blank(a.source) || instruction_units > 4000 ||
      source_units > 16000) {
    return fail(AppError::other("修改要求须为 1–4000 字，引用原文须为 1–16000 字"));
  }
  // One of these files is enough to show that the id was used before: waiting, archived or
  // answered. The reply says not delivered and names the pending path, which may no longer exist
  // if the message was archived.
  if (path_exists(*pending) || path_exists(*archive) || path_exists(*result)) {
    return AgentDsDeliveryResult{pending->string(), std::nullopt, std::nullopt, false,
                                 "请求已投递，等待原请求结果；未重复发送"};
  }
  auto results_dir = created_canonical(p.card_folder / "results");
  if (!results_dir) return fail(results_dir.error());
  if (auto made = created_canonical(p.card_folder / "archive"); !made) return fail(made.error());
  TaskPromptParts parts;
  parts.request_id = a.request_id;
  parts.purpose = *purpose;
  parts.instruction = a.instruction;
  parts.source = a.source;
  // Uses the canonical folder, so the prompt names an absolute path that does not depend on the
  // agent's working directory.
  parts.result_file = *results_dir / (a.request_id + ".json");
  bool codex = p.transport == CardTransport::kCodex;
  switch (*purpose) {
    case CardPurpose::kAgentText: {
      // The folder carries the request id, matching the artifacts/<id> place where
      // check_card_images looks for the delivered files.
      auto artifacts = created_canonical(p.card_folder / "artifacts" / a.request_id);
      if (!artifacts) return fail(artifacts.error());
      parts.contract = card_result_contract(*purpose, a.request_id, *artifacts);
      auto tool = card_generation_tool_prompt(
          *deps.providers, p.card_folder, a.request_id, a.image_provider, codex,
          a.session_generation.value_or(false), deps.own_executable);
      if (!tool) return fail(tool.error());
      parts.tool_section = std::move(*tool);
      break;
    }
    case CardPurpose::kPlanningV2: {
      // The folder is made here, but the feedback file itself is just named in the contract.
      auto feedback = created_canonical(p.card_folder / "feedback");
      if (!feedback) return fail(feedback.error());
      parts.contract =
          card_result_contract(*purpose, a.request_id, *feedback / (a.request_id + ".json"));
      break;
    }
    case CardPurpose::kTextEdit:
    case CardPurpose::kPlanning:
      parts.contract = card_result_contract(*purpose, a.request_id, {});
      break;
  }
  // Appended after the switch, so it follows the tool section for agent-text and would otherwise
  // stand alone.
  if (codex) parts.tool_section += end_of_turn_rule();
  std::string prompt = compose_task_prompt(parts);
  auto names = agent_runs::format_image_labels(1, static_cast<std::int64_t>(images.size()));
  // The record gets both forms: the plain prompt and the text to send, which for agent-text goes
  // through the visual section step with the capsule, if there is one.
  std::string text = agent_text ? append_card_visual_section(prompt, capsule) : prompt;
  p.record = new_agent_ds_delivery(
      prompt, std::move(text), images, names,
      capsule ? std::optional<std::string>(capsule->profile_id) : std::nullopt, deps.now_text());
  p.record.visual_profile = capsule;
  // Folders exist by now but no pending file does, so a local request that fails here can be
  // repeated with the same id and is not taken for a duplicate.
  if (!a.session_scope) {
    return fail(AppError::other("缺少工作流卡片会话身份，请刷新桌面后重新运行"));
  }
  std::error_code ec;
  fs::create_directories(agent_ds_workspace_dir(deps.app_data), ec);
  if (ec) return fail(AppError::io(ec));
  p.workspace_text = agent_session_cwd_text(agent_ds_workspace_dir(deps.app_data));
  auto session_id = new_card_session_id(p.workspace_text, *a.session_scope);
  if (!session_id) return fail(session_id.error());
  p.record.target_session_id = std::move(*session_id);
  p.isolated = a.isolated_session.value_or(false);
  p.attach_images = agent_text;
  // For Codex nothing is written here; the record goes back to the caller in memory.
  if (p.transport == CardTransport::kLocal) {
    // The message is on disk before any contact with the service.
    if (auto w = serialize_agent_ds_delivery(*deps.env, p.pending_file, p.record); !w) {
      return fail(w.error());
    }
  }
  return p;
}

AgentDsDeliveryResult finish_local_card_start(files::FileEnv& env, PreparedCardStart& p,
                                              bool delivered, std::optional<std::string> session_id,
                                              std::optional<std::string> session_title,
                                              std::optional<std::string> notice) {
  // Session id and notice exclude each other: a delivered message keeps the id and drops the
  // notice, a failed one the reverse.
  p.record.delivery = DeliveryOutcome{delivered ? session_id : std::nullopt, delivered,
                                      delivered ? std::nullopt : notice};
  // The message may have moved to the archive during delivery; writing to the pending path then
  // would put a second copy back in the queue.
  const fs::path& target = path_exists(p.archive_file) ? p.archive_file : p.pending_file;
  if (auto w = serialize_agent_ds_delivery(env, target, p.record); !w) {
    log::logger("local_agents::card_start")
        ->warn("回写工作流 Virid OD 送达结果失败: {}", format_app_error(w.error()));
  }
  // The reply names the pending path even when the record was written to the archive, and it
  // reports the delivery outcome whether or not that write succeeded.
  return AgentDsDeliveryResult{p.pending_file.string(), delivered ? session_id : std::nullopt,
                               delivered ? session_title : std::nullopt, delivered,
                               delivered ? std::nullopt : notice};
}

}  // namespace qv::core::local_agents::virid_od
