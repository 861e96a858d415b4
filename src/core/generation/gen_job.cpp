#include "core/generation/gen_job.h"

#include "support/json_read.h"

namespace qv::core::generation {

Result<GenJob> parse_gen_job_json(std::string_view text) {
  return json::read_json_text_result<GenJob>(text);
}

std::optional<GenJob> parse_generation_job(const TaskRow& row) {
  if (row.kind != "generation") return std::nullopt;
  auto job = json::read_json_text<GenJob>(row.payload);
  if (!job) return std::nullopt;
  return std::move(*job);
}

}  // namespace qv::core::generation
