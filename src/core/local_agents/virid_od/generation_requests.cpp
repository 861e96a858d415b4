/*
 * Reads an agent's image generation request from a card folder, checks it, and stores the answer
 * beside it. The response file holds a copy of the request it answers, and that copy is what marks
 * a request as done or reveals that it was altered. validate_generation_request yields the request
 * still to be run, and answer_generation_request calls it again before writing, so a change made
 * while the job ran is noticed. generation_job_report works from the database instead and
 * summarizes a job's status, images and error.
 */
#include "core/local_agents/virid_od/generation_requests.h"

#include <sys/stat.h>

#include "core/generation/gen_job.h"
#include "core/generation/task_queue.h"
#include "core/local_agents/virid_od/folders.h"
#include "core/local_agents/virid_od/records.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/unicode.h"

namespace qv::core::local_agents::virid_od {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// A stat failure for any reason reads as absent.
bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

AppError json_error(const std::string& text) { return app_error_from_json(text); }

Result<nlohmann::json> read_json_file(const fs::path& file) {
  auto bytes = files::read_text_file_utf8(file);
  if (!bytes) return fail(bytes.error());
  json::ParseOptions strict;
  // Refusing duplicate keys avoids a request whose meaning depends on which of two values the
  // parser keeps.
  strict.duplicate_keys = json::DuplicateKeys::kRefuse;
  auto v = json::parse_json(*bytes, strict);
  if (!v) return fail(json_error(v.error()));
  return std::move(*v);
}

// The written form of the request, for deep comparison with what a response file holds.
nlohmann::json comparable(const WorkflowGenerationRequest& r) {
  // The round trip through text gives a plain json value, whose objects compare equal whatever
  // their key order. An absent ratio is written as null here, so a stored copy must hold an
  // explicit null to match.
  return nlohmann::json::parse(generation_request_json(r).dump());
}

}  // namespace

Result<WorkflowGenerationRequest> read_generation_request(const nlohmann::json& v) {
  if (!v.is_object())
    return fail(json_error("invalid type: expected struct WorkflowGenerationRequest"));
  // Unknown keys are looked for before missing ones, so a request with a stray "size" and no
  // "prompt" is reported for "size".
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& k = it.key();
    if (k != "id" && k != "prompt" && k != "images" && k != "ratio") {
      return fail(json_error("unknown field `" + k +
                             "`, expected one of `id`, `prompt`, `images`, `ratio`"));
    }
  }
  WorkflowGenerationRequest r;
  for (const char* key : {"id", "prompt", "images"}) {
    if (!v.contains(key)) return fail(json_error(std::string("missing field `") + key + "`"));
  }
  // The type checks must come before the assignments to r below, because those implicit
  // conversions throw on a value of another type.
  if (!v["id"].is_string()) return fail(json_error("invalid type for `id`: expected a string"));
  if (!v["prompt"].is_string())
    return fail(json_error("invalid type for `prompt`: expected a string"));
  if (!v["images"].is_array())
    return fail(json_error("invalid type for `images`: expected a sequence"));
  r.id = v["id"];
  r.prompt = v["prompt"];
  for (const auto& e : v["images"]) {
    if (!e.is_string()) return fail(json_error("invalid type for `images`: expected a string"));
    r.images.push_back(e);
  }
  // A missing ratio and a null one both leave r.ratio empty. Any string is accepted, including an
  // empty one.
  if (auto ratio = v.find("ratio"); ratio != v.end() && !ratio->is_null()) {
    if (!ratio->is_string()) return fail(json_error("invalid type for `ratio`: expected a string"));
    r.ratio = ratio->get<std::string>();
  }
  if (!ids::parse_uuid(r.id)) return fail(AppError::other("Agent 生图请求 id 必须是 UUID"));
  // The length is counted in UTF-16 code units, so a character outside the basic plane counts
  // twice: 6001 such emoji make 12002 and are refused. The prompt is stored untrimmed.
  if (text::is_blank(r.prompt) || text::utf16_length(r.prompt) > 12000) {
    return fail(AppError::other("Agent 生图 prompt 必须为 1–12000 字"));
  }
  for (const auto& image : r.images) {
    if (!fs::path(image).is_absolute()) {
      return fail(AppError::other("Agent 生图 images 必须使用绝对路径"));
    }
  }
  return r;
}

ordered_json generation_request_json(const WorkflowGenerationRequest& r) {
  ordered_json j = ordered_json::object();
  j["id"] = r.id;
  j["prompt"] = r.prompt;
  j["images"] = r.images;
  j["ratio"] = r.ratio ? ordered_json(*r.ratio) : ordered_json(nullptr);
  return j;
}

// An empty optional means there is nothing to run, while an error means the request or the stored
// response cannot be used. Callers must keep the two apart.
Result<std::optional<WorkflowGenerationRequest>> validate_generation_request(
    const fs::path& card, const std::string& request_id) {
  auto file = agent_ds_request_file(card, request_id, "generation-requests");
  if (!file) return fail(file.error());
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return std::optional<WorkflowGenerationRequest>{};
  if (::stat(file->c_str(), &st) != 0) return fail(AppError::io_errno(errno));
  // The size is tested before the file is read, so an oversized request is not loaded into memory.
  // A file of exactly 128000 bytes passes.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxGenerationRequestBytes) {
    return fail(AppError::other("Agent 生图请求过大"));
  }
  auto value = read_json_file(*file);
  if (!value) return fail(value.error());
  auto request = read_generation_request(*value);
  if (!request) return fail(request.error());
  auto response_file = agent_ds_request_file(card, request_id, "generation-responses");
  if (!response_file) return fail(response_file.error());
  // A response file counts only if its generation carries the same id as the request. One left
  // from an earlier id is passed over, so the new request is pending and its answer will replace
  // that file. A response that cannot be read or parsed is an error and does not count as
  // unanswered.
  if (path_exists(*response_file)) {
    auto bytes = files::read_text_file_utf8(*response_file);
    if (!bytes) return fail(bytes.error());
    auto stored = json::parse_json(*bytes);
    if (!stored) return fail(json_error(stored.error()));
    if (stored->is_object()) {
      auto g = stored->find("generation");
      if (g != stored->end() && g->is_object()) {
        auto id = g->find("id");
        if (id != g->end() && id->is_string() && id->get<std::string>() == request->id) {
          // The id identifies one fixed set of parameters. If the stored copy has ratio "1:1" and
          // the request now says "16:9" under the same id, the request is refused, not run again;
          // a changed request needs a new id.
          if (*g == comparable(*request)) return std::optional<WorkflowGenerationRequest>{};
          return fail(AppError::other("Agent 生图请求使用相同 id 修改了参数"));
        }
      }
    }
  }
  return std::optional<WorkflowGenerationRequest>{std::move(*request)};
}

Result<void> answer_generation_request(files::FileEnv& env, const fs::path& card,
                                       const std::string& request_id,
                                       const WorkflowGenerationRequest& generation,
                                       const nlohmann::json& response) {
  // Validation is repeated here because the agent can rewrite the request file while the job runs.
  auto current = validate_generation_request(card, request_id);
  if (!current) return fail(current.error());
  auto response_file = agent_ds_request_file(card, request_id, "generation-responses");
  if (!response_file) return fail(response_file.error());
  if (*current) {
    const auto& c = **current;
    // The pending request must equal the one that was run in all four fields, or the answer would
    // be filed under parameters that did not produce it.
    if (c.id != generation.id || c.prompt != generation.prompt || c.images != generation.images ||
        c.ratio != generation.ratio) {
      return fail(AppError::other("Agent 生图请求在执行期间被修改"));
    }
    ordered_json out = ordered_json::object();
    // The request is stored with its answer because validate_generation_request later compares
    // against this copy to recognize an answered request.
    out["generation"] = generation_request_json(generation);
    out["response"] = ordered_json::parse(response.dump());
    return write_card_delivery(env, *response_file, out);
  }
  // No pending request means that the request file is absent or already answered. Either way a
  // response must already exist, and a missing one makes this read fail.
  auto bytes = files::read_text_file_utf8(*response_file);
  if (!bytes) return fail(bytes.error());
  auto stored = json::parse_json(*bytes);
  if (!stored) return fail(json_error(stored.error()));
  // end() stands for "no generation" both when the key is missing and when the stored value is not
  // an object. Only the request copy is compared: a repeated answer with a different response
  // still succeeds, and the stored response stays as it was.
  auto g = stored->is_object() ? stored->find("generation") : stored->end();
  if (g == stored->end() || *g != comparable(generation)) {
    return fail(AppError::other("Agent 生图响应身份不匹配"));
  }
  return {};
}

Result<std::optional<ordered_json>> generation_job_report(db::Database& db,
                                                          const std::string& job_id,
                                                          const std::string& turn_key) {
  auto row = generation::get_task(db, job_id);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<ordered_json>{};
  auto job = generation::parse_generation_job(**row);
  if (!job) return fail(AppError::other("Agent 生图任务类型无效"));
  // A job without a turn key is refused just like one from another turn, so a report is given only
  // to the turn that started the job.
  if (!job->turn_key || *job->turn_key != turn_key) {
    return fail(AppError::other("Agent 生图任务轮次不匹配"));
  }
  std::vector<std::string> images;
  {
    // The inner block limits how long the connection is held; images is declared outside it so
    // that the result outlives the lock.
    auto conn = db.lock();
    // Both the job id and the turn key must match the metadata. DISTINCT lists a path once even if
    // several metadata rows lead to it, rows without created_at sort as time 0, and the row id
    // settles ties.
    auto paths = conn.query_all(
        "SELECT DISTINCT a.store_path FROM analyses an JOIN assets a ON a.id=an.asset_id\n"
        "WHERE an.kind='generation_meta' AND a.store_path IS NOT NULL\n"
        "AND json_extract(an.payload,'$.job_id')=?1\n"
        "AND json_extract(an.payload,'$.turn_key')=?2\n"
        "ORDER BY COALESCE(an.created_at,0),an.id",
        [](const db::Statement& s) { return s.get<std::string>(0); }, job_id, turn_key);
    if (!paths) return fail(paths.error());
    images = std::move(*paths);
  }
  ordered_json report = ordered_json::object();
  report["status"] = (*row)->status;
  report["images"] = images;
  // The row's error takes precedence over the one inside the parsed job. With neither, null is
  // written, so the "error" key is present in every report.
  if ((*row)->error) {
    report["error"] = *(*row)->error;
  } else if (job->error) {
    report["error"] = *job->error;
  } else {
    report["error"] = nullptr;
  }
  return std::optional<ordered_json>{std::move(report)};
}

}  // namespace qv::core::local_agents::virid_od
