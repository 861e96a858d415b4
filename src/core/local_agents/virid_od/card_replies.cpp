/*
 * Answers two polls about a request from the files in its card folder. card_result_reply treats a
 * folder with request.json as a Codex run and looks at the running state, then completion.json,
 * then the shared result file; other folders go straight to the result file. card_progress_reply
 * reads the progress list of such a run and rebuilds each event from its checked fields. Neither
 * function writes anything.
 */
#include "core/local_agents/virid_od/card_replies.h"

#include <sys/stat.h>

#include "core/local_agents/virid_od/card_result.h"
#include "core/local_agents/virid_od/codex/card_progress.h"
#include "core/local_agents/virid_od/folders.h"
#include "support/files.h"
#include "support/json_parse.h"

namespace qv::core::local_agents::virid_od {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

ordered_json to_ordered(const nlohmann::json& v) {
  // The result object is handed on unchanged; its members keep the order they were read in.
  return ordered_json::parse(v.dump());
}

}  // namespace

Result<ordered_json> card_result_reply(const fs::path& app_data, const std::string& request_id,
                                       const std::function<bool(const std::string&)>& running) {
  auto card = find_card_folder(app_data, request_id);
  if (!card) return fail(card.error());
  if (path_exists(*card / "request.json")) {
    // Asked before completion.json is looked for. In the other order, a run that finished between
    // the two steps could be reported as cut off.
    if (running(request_id)) return ordered_json(nullptr);
    auto completion = *card / "completion.json";
    if (!path_exists(completion)) {
      ordered_json j = ordered_json::object();
      j["schemaVersion"] = 1;
      j["requestId"] = request_id;
      j["submissionUnknown"] = true;
      j["error"] = "Codex CLI 已中断，提交状态未知；未自动重发，请检查原任务后重新运行";
      return j;
    }
    auto bytes = files::read_file_bytes(completion);
    if (!bytes) return fail(bytes.error());
    auto value = json::parse_json_result(*bytes);
    if (!value) return fail(value.error());
    // A completion without an error string is not a reply in itself: control falls through to the
    // result file, and the answer stays null while that file is absent.
    if (value->is_object() && value->contains("error") && (*value)["error"].is_string()) {
      ordered_json j = ordered_json::object();
      j["schemaVersion"] = 1;
      j["requestId"] = request_id;
      j["error"] = (*value)["error"];
      return j;
    }
  }
  auto result = read_card_result(*card, request_id);
  if (!result) return fail(result.error());
  if (!*result) return ordered_json(nullptr);
  return to_ordered(**result);
}

Result<ordered_json> card_progress_reply(const fs::path& app_data, const std::string& request_id) {
  auto card = find_card_folder(app_data, request_id);
  if (!card) return fail(card.error());
  if (!path_exists(*card / "request.json")) return ordered_json::array();
  auto file = *card / "public-progress.json";
  struct stat st {};
  // A file that cannot be found at the first call means no events yet; one that vanishes before
  // the second call is an error.
  if (::stat(file.c_str(), &st) != 0) return ordered_json::array();
  if (::stat(file.c_str(), &st) != 0) return fail(AppError::io_errno(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxProgressFileBytes) {
    return fail(AppError::other("Agent 过程记录过大"));
  }
  auto bytes = files::read_text_file_utf8(file, kMaxProgressFileBytes);
  if (!bytes) return fail(bytes.error());
  json::ParseOptions strict;
  // A key given twice in one object fails the parse, so no choice between two values is needed.
  strict.duplicate_keys = json::DuplicateKeys::kRefuse;
  auto value = json::parse_json(*bytes, strict);
  if (!value) return fail(app_error_from_json(value.error()));
  if (!value->is_array()) return fail(app_error_from_json("invalid type: expected a sequence"));
  ordered_json out = ordered_json::array();
  for (const auto& e : *value) {
    if (!e.is_object())
      return fail(app_error_from_json("invalid type: expected struct PublicEvent"));
    PublicEvent event;
    // Types are tested before the assignments below, because converting a JSON value of another
    // type to a string throws. One bad element fails the whole reply.
    for (const char* key : {"id", "kind", "text", "status"}) {
      auto it = e.find(key);
      if (it == e.end())
        return fail(app_error_from_json(std::string("missing field `") + key + "`"));
      if (!it->is_string())
        return fail(app_error_from_json(std::string("invalid type for `") + key + "`"));
    }
    auto at = e.find("at");
    if (at == e.end()) return fail(app_error_from_json("missing field `at`"));
    // The parser may hold an integer as signed or unsigned, so both are accepted: 0 and 5 pass,
    // while -1 and the floating-point 5.0 are refused.
    bool non_negative =
        at->is_number_unsigned() || (at->is_number_integer() && at->get<std::int64_t>() >= 0);
    if (!non_negative) return fail(app_error_from_json("invalid type for `at`"));
    event.id = e["id"];
    event.kind = e["kind"];
    event.text = e["text"];
    event.status = e["status"];
    event.at = at->get<std::uint64_t>();
    // Built from the five checked fields, so extra members of an element do not reach the page.
    out.push_back(public_event_json(event));
  }
  return out;
}

}  // namespace qv::core::local_agents::virid_od
