/*
 * Reads progress and results for a prompt out of ComfyUI's JSON replies. The readers that follow
 * nested members go through json_member and text_equals, which turn a missing or wrongly typed
 * value into null or false instead of an exception. For a failed run, find_execution_failure picks
 * the message, comfy_failure_message words it and comfy_failure_default_text fills in when there
 * is no text. For a finished run, parse_comfy_history_status takes two timestamps and subtracts
 * them. No state is kept between calls.
 */
#include "core/comfy/history.h"

namespace qv::core::comfy {
namespace {

using nlohmann::json;

bool text_equals(const json* v, std::string_view text) {
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

// The timestamp of the first message named `name` for the prompt; the first match decides.
std::optional<std::uint64_t> timestamp_of(const json& messages, std::string_view name,
                                          std::string_view prompt_id) {
  // Messages of another prompt are passed over, but once name and prompt id both match the search
  // ends, even when that message has no usable timestamp.
  for (const auto& m : messages) {
    if (!m.is_array() || m.empty() || !text_equals(&m[0], name)) continue;
    if (m.size() < 2 || !text_equals(json_member(m[1], "prompt_id"), prompt_id)) continue;
    const json* ts = json_member(m[1], "timestamp");
    // The parser stores non-negative integers as unsigned; the signed branch below serves values
    // built in code. Negative and fractional timestamps give nothing.
    if (ts && ts->is_number_unsigned()) return ts->get<std::uint64_t>();
    if (ts && ts->is_number_integer() && ts->get<std::int64_t>() >= 0) {
      return ts->get<std::uint64_t>();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// The pointer refers into `object`, so it holds only while that value lives unchanged. A key whose
// value is JSON null gives a non-null pointer, so callers still check the type.
const json* json_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool queue_contains_prompt(const json* queue, std::string_view prompt_id) {
  if (!queue || !queue->is_array()) return false;
  for (const auto& entry : *queue) {
    if (entry.is_array() && entry.size() >= 2 && text_equals(&entry[1], prompt_id)) return true;
  }
  return false;
}

// Returns a copy, which outlives the history reply. Unlike timestamp_of, no prompt id is compared
// here.
std::optional<json> find_execution_failure(const json* messages) {
  if (!messages || !messages->is_array()) return std::nullopt;
  for (const auto& m : *messages) {
    if (!m.is_array() || m.empty()) continue;
    if (text_equals(&m[0], "execution_error") || text_equals(&m[0], "execution_interrupted")) {
      return m;
    }
  }
  return std::nullopt;
}

// Expects an array such as find_execution_failure returns; the size check guards the access to
// element 1.
std::optional<std::string> comfy_failure_message(const std::optional<json>& message) {
  if (!message) return std::nullopt;
  const json* text =
      message->size() >= 2 ? json_member((*message)[1], "exception_message") : nullptr;
  return "ComfyUI 生成失败：" +
         (text && text->is_string() ? text->get<std::string>() : std::string("任务被中断"));
}

// Only an absent text gets the default; a present but empty one is passed on as it is.
std::string comfy_failure_default_text(std::optional<std::string> text) {
  return text ? std::move(*text) : std::string("ComfyUI 生成失败");
}

std::optional<std::uint64_t> parse_comfy_history_status(const json& entry,
                                                        std::string_view prompt_id) {
  const json* status = json_member(entry, "status");
  const json* messages = status ? json_member(*status, "messages") : nullptr;
  if (!messages || !messages->is_array()) return std::nullopt;
  const auto success = timestamp_of(*messages, "execution_success", prompt_id);
  if (!success) return std::nullopt;
  const auto start = timestamp_of(*messages, "execution_start", prompt_id);
  // The subtraction is unsigned, so an earlier success would wrap to a huge number. Start 1000 and
  // success 1500 give 500; equal times give 0.
  if (!start || *success < *start) return std::nullopt;
  return *success - *start;
}

std::optional<std::string> is_mp4_output(const std::optional<std::string>& name) {
  if (!name || name->size() < 4 || !name->ends_with(".mp4")) return std::nullopt;
  if (name->find_first_of("/\\") != std::string::npos) return std::nullopt;
  return name;
}

}  // namespace qv::core::comfy
