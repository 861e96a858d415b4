/*
 * Converts generation jobs to and from their payload text. Keys, order and defaults come from each
 * type's json_record; the functions here choose the reader and decide whether its error is passed
 * on or dropped.
 */
#include "core/generation/gen_job.h"

#include "support/json_flat_read.h"
#include "support/json_read.h"
#include "support/json_write.h"

namespace qv::core::generation {

nlohmann::json video_options_to_json(const VideoOptions& options) {
  return nlohmann::json(json::write_json(options));
}

Result<std::string> serialize_gen_job_payload(const GenJob& job) {
  auto text = json::write_json_text(job);
  if (!text) return fail(app_error_from_json(text.error()));
  return std::move(*text);
}

Result<GenJob> parse_gen_job_json(std::string_view text) {
  return json::read_json_text_result<GenJob>(text);
}

std::optional<GenJob> parse_generation_job(const TaskRow& row) {
  if (row.kind != "generation") return std::nullopt;
  // Job lists read thousands of payloads at once; most are in the form this program writes.
  if (auto job = json::read_flat_json_text<GenJob>(row.payload)) return job;
  // Reached when the flat reader gave nothing; this general reader has the final say on whether
  // the payload is a job.
  auto job = json::read_json_text<GenJob>(row.payload);
  if (!job) return std::nullopt;
  return std::move(*job);
}

}  // namespace qv::core::generation
