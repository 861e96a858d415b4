/*
 * Builds the records that generation tests start from and writes them as rows. The payload
 * functions return text and the insert functions take text, so a test can store a regular payload
 * or one it wrote by hand. The inserts run plain SQL on the locked connection and stop with a
 * fatal test failure on error.
 */
#include "common/generation_records.h"

#include <gtest/gtest.h>

#include "support/json_write.h"

namespace qv::test {

using nlohmann::json;

namespace {
// An absent value becomes an explicit null instead of a missing key, so the set of keys is the
// same for every record.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
}  // namespace

std::string generation_meta_payload(const GenerationMeta& m) {
  json node_ids = json::array();
  // Nulls keep the positions: "n1" followed by an empty entry gives ["n1", null].
  for (const auto& n : m.reference_node_ids) node_ids.push_back(opt(n));
  json visual = nullptr;
  // value() throws on anything but an object, hence the test. A capsule holding only version 3
  // gives a null hash, a null profile_id and version 3; a capsule that is no object leaves the
  // summary null but is still stored below as it is.
  if (m.capsule.is_object()) {
    // Tests also store broken capsules; the summary takes what is there.
    visual = {{"hash", m.capsule.value("hash", json())},
              {"profile_id", m.capsule.value("profileId", json())},
              {"version", m.capsule.value("version", json())}};
  }
  // The json type sorts object members by name, so dump() gives ascending keys even if an entry is
  // added out of order here. The list becomes an object because each entry is a pair starting with
  // a string.
  const json payload = {
      {"applied_prompt", opt(m.applied_prompt)},
      {"codex_thread", nullptr},
      {"conversation_id", opt(m.conversation_id)},
      {"dimension_sources", m.dimension_sources ? json(*m.dimension_sources) : json(nullptr)},
      {"job_id", opt(m.job_id)},
      {"media", m.media},
      {"media_type", m.media},
      {"prompt", m.prompt},
      {"prompt_raw", opt(m.prompt_raw)},
      {"provider", m.provider},
      {"ratio", opt(m.ratio)},
      {"reference_node_ids", node_ids},
      {"references", m.references},
      {"session_id", m.session_id},
      {"submit_id", opt(m.submit_id)},
      {"thread_id", nullptr},
      {"turn_key", opt(m.turn_key)},
      {"video_options", m.video_options},
      {"visual_profile", visual},
      {"visual_profile_capsule", m.capsule},
  };
  return payload.dump();
}

// The hash is a fixed filler, not computed from the members, so capsules with different ids or
// versions share it.
json sample_capsule(const std::string& profile_id, std::int64_t version) {
  return {
      {"avoid", json::array()},
      {"contentThemes", json::array({"海边"})},
      {"hash", std::string(64, 'a')},
      {"must",
       json::array({json{{"category", "palette"}, {"polarity", "must"}, {"value", "暖色"}}})},
      {"prefer", json::array()},
      {"profileId", profile_id},
      {"schemaVersion", 1},
      {"sourceScopeHash", "scope"},
      {"summary", "温暖的海边"},
      {"version", version},
  };
}

void insert_analysis_at(db::Database& db, const std::string& id, const std::string& asset_id,
                        const std::string& kind, const std::string& payload,
                        std::int64_t created_at) {
  auto conn = db.lock();
  auto r = conn.execute(
      "INSERT INTO analyses (id, asset_id, kind, payload, provider, created_at) VALUES (?1, ?2, "
      "?3, ?4, 'codex', ?5)",
      id, asset_id, kind, payload, created_at);
  ASSERT_TRUE(r) << format_app_error(r.error());
}

core::generation::GenJob make_job(const std::string& id, std::int64_t created_at) {
  core::generation::GenJob job;
  job.id = id;
  job.provider = "codex";
  job.status = "done";
  job.prompt = "prompt of " + id;
  job.turns = json::array();
  job.created_at = created_at;
  job.started_at = created_at;
  // Created at 100 means started at 100 and finished at 130. Callers that need another state
  // overwrite the fields, as stored_running_job does.
  job.finished_at = created_at + 30;
  return job;
}

std::string job_payload(const core::generation::GenJob& job) {
  auto text = qv::json::write_json_text(job);
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded and the
  // text comes back empty.
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

void insert_task(db::Database& db, const std::string& id, const std::string& kind,
                 const std::string& payload, const std::string& status, std::int64_t created_at,
                 const std::optional<std::string>& error) {
  auto conn = db.lock();
  // ?5 fills all three time columns, so even a row with a waiting or running status gets a start
  // and a finish time.
  auto r = conn.execute(
      "INSERT INTO task_queue (id, kind, payload, status, created_at, started_at, finished_at, "
      "provider, error) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?5, 'codex', ?6)",
      id, kind, payload, status, created_at, error);
  ASSERT_TRUE(r) << format_app_error(r.error());
}

}  // namespace qv::test
