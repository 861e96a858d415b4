/*
 * Turns an outgoing chat message into a delivery record on disk and later records how the sending
 * went. queue_chat_message runs its checks in order and returns a QueuedChat that pairs the record
 * with its path. The caller keeps that object through the sending and hands it to
 * finish_chat_delivery, which changes the record in place and serializes it to the same path. A
 * check that fails ends the queueing before a queue file is written.
 */
#include "core/local_agents/virid_od/chat.h"

#include <chrono>

#include "core/agent_ds/visual_rules.h"
#include "core/local_agents/virid_od/folders.h"
#include "support/ids.h"
#include "support/log.h"
#include "support/paths_text.h"
#include "support/unicode.h"

namespace qv::core::local_agents::virid_od {
namespace fs = std::filesystem;

std::string new_chat_queue_name() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // One clock reading supplies both the prefix and the ULID's time, so the two agree. The ULID's
  // random part tells apart messages queued in the same millisecond.
  return std::to_string(ms) + "-" + ids::new_ulid_at(static_cast<std::uint64_t>(ms)) + ".json";
}

Result<QueuedChat> queue_chat_message(const ChatDeps& deps, const ChatArgs& a) {
  if (auto open = deps.dev_gate(); !open) return fail(open.error());
  std::string message(text::trim_white_space(a.text));
  // The limit applies to the trimmed message in Unicode scalars, before any visual rules are
  // added, so the full text below may exceed 12000.
  if (message.empty() || text::scalar_count(message) > 12000) {
    return fail(AppError::other("消息须为 1–12000 个字符"));
  }
  if (a.images.size() > 10) return fail(AppError::other("Virid OD 最多附带 10 张参考图"));
  std::string full = message;
  if (a.visual_profile_id) {
    auto capsule = deps.load_capsule(*a.visual_profile_id);
    if (!capsule) return fail(capsule.error());
    full = agent_ds::visual_rule_labels(message, *capsule);
  }
  QueuedChat q;
  q.record = new_agent_ds_delivery(message, full, a.images,
                                   a.image_names.value_or(std::vector<std::string>{}),
                                   a.visual_profile_id, deps.now_text());
  auto inbox = agent_ds_inbox_dir(deps.app_data);
  std::error_code ec;
  fs::create_directories(inbox / "archive", ec);
  if (ec) return fail(AppError::other("创建 Virid OD 归档目录失败: " + ec.message()));
  q.file = inbox / "pending" / deps.queue_name();
  if (auto w = serialize_agent_ds_delivery(*deps.env, q.file, q.record); !w) return fail(w.error());
  return q;
}

AgentDsDeliveryResult finish_chat_delivery(files::FileEnv& env, QueuedChat& q, bool delivered,
                                           std::optional<std::string> session_id,
                                           std::optional<std::string> session_title,
                                           std::optional<std::string> notice) {
  // Session id and notice exclude each other: a delivered message keeps the id and drops the
  // notice, a failed one does the reverse. The reply below follows the same rule.
  q.record.delivery = DeliveryOutcome{delivered ? session_id : std::nullopt, delivered,
                                      delivered ? std::nullopt : notice};
  if (auto w = serialize_agent_ds_delivery(env, q.file, q.record); !w) {
    log::logger("local_agents::chat")
        ->warn("回写 Virid OD 送达结果失败: {}", format_app_error(w.error()));
  }
  // The reply is built from the arguments and not from the file, so a failed write-back does not
  // change the outcome the caller sees.
  return AgentDsDeliveryResult{text::path_text(q.file), delivered ? session_id : std::nullopt,
                               delivered ? session_title : std::nullopt, delivered,
                               delivered ? std::nullopt : notice};
}

}  // namespace qv::core::local_agents::virid_od
