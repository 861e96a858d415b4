// Generation records written as the generation side writes them: the "generation_meta" analysis
// of a produced file (a JSON object with twenty keys in ascending order, compact) and the job
// rows of `task_queue` (the job record's 28 keys in their order).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/generation/gen_job.h"
#include "db/database.h"

namespace qv::test {

struct GenerationMeta {
  std::string session_id = "S";
  std::string prompt = "a cat";
  std::optional<std::string> turn_key = std::nullopt;
  std::optional<std::string> applied_prompt = std::nullopt;
  std::optional<std::string> submit_id = std::nullopt;
  std::optional<std::string> prompt_raw = std::nullopt;
  std::optional<std::string> job_id = std::nullopt;
  std::optional<std::string> conversation_id = std::nullopt;
  std::optional<std::string> ratio = std::nullopt;
  std::string provider = "codex";
  std::string media = "image";
  std::vector<std::string> references = {};
  std::vector<std::optional<std::string>> reference_node_ids = {};
  std::optional<std::vector<std::string>> dimension_sources = std::nullopt;
  nlohmann::json video_options = nullptr;
  // The capsule in its value form, or null.
  nlohmann::json capsule = nullptr;
};

// The payload text of a "generation_meta" analysis.
std::string generation_meta_payload(const GenerationMeta& meta);

// A capsule in the value form the generation records store (members sorted by name).
nlohmann::json sample_capsule(const std::string& profile_id, std::int64_t version = 3);

// Inserts an analysis row with an explicit creation time; fails the test on error.
void insert_analysis_at(db::Database& db, const std::string& id, const std::string& asset_id,
                        const std::string& kind, const std::string& payload,
                        std::int64_t created_at);

// A finished image job as the generation command creates it.
core::generation::GenJob make_job(const std::string& id, std::int64_t created_at);
// The job's payload text: its 28 keys in order, compact.
std::string job_payload(const core::generation::GenJob& job);
// Inserts a `task_queue` row; fails the test on error.
void insert_task(db::Database& db, const std::string& id, const std::string& kind,
                 const std::string& payload, const std::string& status, std::int64_t created_at,
                 const std::optional<std::string>& error = std::nullopt);

}  // namespace qv::test
