// Stored cloud Agent runs as fixture rows of `cloud_agent_runs`, written the way the run store
// writes them; no cloud is involved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/test_library.h"
#include "core/agent_runs/run_record.h"

namespace qv::test {

struct RunRow {
  std::string run_id = "r1";
  std::string conversation_id = "conv1";
  std::string skill_id = "quorvelle-unified-agent";
  std::string status = "running";
  std::string reference_asset_ids = "[]";
  std::string snapshot_json = "{}";
  std::optional<std::string> project_id = "p1";
  std::optional<std::string> thread_id = "t1";
  std::optional<std::string> launch_id = "L1";
  std::optional<std::string> final_asset_id = std::nullopt;
};

void insert_run(TestLibrary& lib, const RunRow& row);
// The row as load_cloud_agent_run reads it; fails the test when it cannot be read.
core::agent_runs::CloudAgentRunRecord load_run(TestLibrary& lib, const std::string& run_id);

}  // namespace qv::test
