/*
 * Checks an images reply step by step and passes each decoded picture to the caller's callback.
 * The status comes first, then the JSON, then the array, so an error names the earliest check that
 * failed. Pictures are decoded one at a time, so the callback may already have received some when
 * a later one fails.
 */
#include "providers/openai/openai_reply.h"

#include <string>

#include "support/base64.h"
#include "support/json_parse.h"
#include "support/unicode.h"

namespace qv::providers::openai {

namespace {

// The body as shown in a message: trimmed, at most `max_chars` characters.
std::string shown_body(std::string_view body, std::size_t max_chars) {
  return std::string(text::truncate_scalars(text::trim_white_space(body), max_chars));
}

}  // namespace

Result<void> read_openai_images(
    long status, std::string_view raw_body,
    const std::function<Result<void>(std::vector<std::uint8_t>)>& on_image) {
  // Invalid bytes are replaced first, so the parser and the error messages below both work on
  // valid UTF-8.
  const std::string body = text::to_valid_utf8_lossy(raw_body);
  if (status < 200 || status > 299) {
    return fail(AppError::codex("OpenAI 返回 HTTP " + std::to_string(status) + " | " +
                                shown_body(body, 500)));
  }
  auto value = json::parse_json(body);
  if (!value) {
    return fail(AppError::codex("解析 OpenAI 响应 JSON 失败: " + value.error() +
                                " | body: " + shown_body(body, 300)));
  }
  // Stays null when the top level is no object, or "data" is missing or not an array; all three
  // share one error.
  const nlohmann::json* data = nullptr;
  if (value->is_object()) {
    auto it = value->find("data");
    if (it != value->end() && it->is_array()) data = &*it;
  }
  if (data == nullptr) {
    return fail(AppError::codex("OpenAI 响应无 data 数组 | body: " + shown_body(body, 300)));
  }
  // An empty array is no error: the loop does not run and the callback is never called.
  for (const auto& item : *data) {
    const nlohmann::json* b64 = nullptr;
    if (item.is_object()) {
      auto it = item.find("b64_json");
      if (it != item.end() && it->is_string()) b64 = &*it;
    }
    if (b64 == nullptr) {
      return fail(AppError::codex("OpenAI 响应 data 项无 b64_json（gpt-image-1 应返回 base64）"));
    }
    auto bytes = b64::decode(b64->get_ref<const std::string&>());
    if (!bytes) return fail(AppError::codex("base64 解码失败: " + bytes.error()));
    QV_TRY(on_image(std::move(*bytes)));
  }
  return {};
}

}  // namespace qv::providers::openai
