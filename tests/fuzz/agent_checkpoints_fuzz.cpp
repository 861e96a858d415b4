// libFuzzer target over pairs of Agent run snapshots from the cloud: the merge, the ingest
// fingerprint and the visible artifacts must never crash, a merge must keep the stored identity
// and never carry an incoming ingest checkpoint, and a kept checkpoint must be valid.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/agent_runs/checkpoints.h"
#include "core/agent_runs/display_state.h"
#include "core/agent_runs/snapshot_records.h"
#include "support/json_parse.h"

namespace ar = qv::core::agent_runs;

static ar::CloudAgentRunRecord record(nlohmann::json snapshot, bool layout, std::uint8_t flags) {
  ar::CloudAgentRunRecord r;
  r.run_id = "run-1";
  r.conversation_id = "c";
  r.skill_id = layout ? "quorvelle-html-layout-render" : "quorvelle-unified-agent";
  r.status = (flags & 2) ? "succeeded" : ((flags & 4) ? "cancelled" : "running");
  if (flags & 8) r.feedback_action = "accept";
  if (flags & 16) r.final_asset_id = "f";
  r.project_id = "p";
  r.thread_id = "t";
  r.creative_launch_id = "L";
  r.snapshot = std::move(snapshot);
  return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The two snapshots are separated by the first NUL byte.
  const auto cut = text.find('\0');
  auto a = qv::json::parse_json(text.substr(0, cut));
  auto b = qv::json::parse_json(cut == std::string_view::npos ? "{}" : text.substr(cut + 1));
  if (!a || !b) return 0;
  const auto stored = record(std::move(*a), flags & 1, flags);
  const auto incoming = record(std::move(*b), flags & 1, static_cast<std::uint8_t>(flags >> 1));

  (void)ar::read_run_display_state(stored);
  (void)ar::compute_agent_ingest_fingerprint(incoming);
  auto merged = ar::merge_agent_ingest_checkpoint(stored, incoming);
  if (!merged) return 0;
  if (merged->run_id != stored.run_id || merged->project_id != stored.project_id) __builtin_trap();
  if (ar::is_terminal_status(stored.status) && merged->status != stored.status &&
      incoming.status != stored.status) {
    __builtin_trap();
  }
  if (const auto* kept = ar::member(merged->snapshot, ar::kAgentIngestSnapshotKey)) {
    const auto* before = ar::member(stored.snapshot, ar::kAgentIngestSnapshotKey);
    if (!before || *before != *kept) __builtin_trap();
    if (!ar::read_agent_ingest_checkpoint(*merged, *kept)) __builtin_trap();
  }
  return 0;
}
