// libFuzzer target over stored Agent run snapshots, which come from the cloud: the Agent card's
// payload, the visible artifacts and the final-picture pick must never crash, the payload must
// always pass the node payload check within its byte limit, and a pick must name an entry of
// the visible list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/agent_runs/artifact_pick.h"
#include "core/agent_runs/display_state.h"
#include "core/agent_runs/snapshot_records.h"
#include "core/canvas/nodes.h"
#include "core/canvas/payloads.h"
#include "support/json_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the skill, so that both kinds of run meet every snapshot.
  const bool layout_skill = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto snapshot = qv::json::parse_json(text);
  if (!snapshot) return 0;

  qv::core::agent_runs::CloudAgentRunRecord run;
  run.run_id = "run-1";
  run.conversation_id = "conversation-1";
  run.skill_id = layout_skill ? "quorvelle-html-layout-render" : "quorvelle-unified-agent";
  run.status = "running";
  run.snapshot = std::move(*snapshot);

  using namespace qv::core::agent_runs;
  using namespace qv::core::canvas;
  const AgentRunIdentity identity{run.run_id, run.conversation_id, run.skill_id, run.status};
  const std::string payload =
      write_agent_group_payload_within_limit(agent_group_payload_from_run(identity, run.snapshot));
  if (payload.size() > kNodePayloadLimit) __builtin_trap();
  if (!validate_node_payload(CanvasNodeKind::kAgentGroup, payload)) __builtin_trap();

  const auto visible = qv::core::agent_runs::read_run_display_state(run);
  if (auto picked = pick_layout_render_screenshots(run)) {
    if (picked->position >= visible.size()) __builtin_trap();
    const auto& entry = visible[picked->position];
    if (entry.artifact_id != picked->artifact_id || entry.role != picked->role) __builtin_trap();
  }
  return 0;
}
