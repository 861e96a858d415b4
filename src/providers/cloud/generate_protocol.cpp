/*
 * Turns answers of the cloud function into checked values and holds the small rules for its
 * statuses, result types, digests and file names. A video sending goes out through the signed
 * access, and its answer must then be JSON, carry a success status and fit the strict record, in
 * that order. The other functions keep no state between calls.
 */
#include "providers/cloud/generate_protocol.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "support/json_parse.h"
#include "support/json_read.h"

namespace qv::providers::cloud {

// An unknown status is not pending, and succeeded() is false for it as well.
bool GenerateResponse::pending() const {
  return status == "queued" || status == "leased" || status == "running" || status == "uploading" ||
         status == "cancel_requested";
}

std::expected<GenerateResponse, std::string> read_generate_response(std::string_view body) {
  return json::read_json_text<GenerateResponse>(body);
}

std::optional<std::string> error_body_message(std::string_view body) {
  auto value = json::parse_json(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* at = &*value;
  // Goes one level down per key: {"error":{"message":"x"}} gives "x", while {"error":"x"} gives
  // nothing because the second step needs an object.
  for (const char* key : {"error", "message"}) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

std::uint64_t artifact_size_limit(std::string_view mime) {
  // Any other type gets the image limit, even one that artifact_extension does not accept.
  return mime == "video/mp4" ? kVideoArtifactMaxBytes : kImageArtifactMaxBytes;
}

std::optional<std::string_view> artifact_extension(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  if (mime == "video/mp4") return "mp4";
  return std::nullopt;
}

// Both letter cases pass, so two digests must be brought to one case before they are compared as
// text.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string file_name_part(std::string_view remote_job_id) {
  std::string out(remote_job_id);
  for (char& c : out) {
    // For example "a/../b" becomes "a____b". Different ids can become equal: "a/b" and "a.b" both
    // give "a_b".
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

std::string request_body(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  nlohmann::json body = nlohmann::json::object();  // sorted keys
  // A name given twice keeps its last value. dump throws if a text is not valid UTF-8.
  for (const auto& [key, value] : members) body[std::string(key)] = std::string(value);
  return body.dump();
}

boost::asio::awaitable<void> GenerateProxyClient::wait(std::chrono::milliseconds d) const {
  if (sleep) {
    co_await sleep(d);
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  // A cancelled wait throws here and does not return as if the time had passed.
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<Result<GenerateResponse>> parse_cloud_video_response(
    const GenerateProxyClient& client, std::string url, std::string body) {
  net::CloudRequest request;
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  auto answer =
      co_await client.access->send_authorized_request(std::move(request), kVideoRequestLabel);
  if (!answer) co_return fail(std::move(answer).error());
  // The body is read as JSON before the status: an HTML error page is unreadable either way.
  auto value = json::parse_json(answer->body);
  if (!value) co_return fail(AppError::cloud("云视频响应无法解析；请通过原任务恢复"));
  // Redirect statuses count as failures too; the cloud's own message is preferred over the general
  // one.
  if (answer->status < 200 || answer->status > 299) {
    if (auto message = error_body_message(answer->body)) co_return fail(AppError::cloud(*message));
    co_return fail(AppError::cloud("云视频请求失败"));
  }
  auto read = read_generate_response(answer->body);
  if (!read) co_return fail(AppError::cloud("云视频响应格式无效"));
  co_return std::move(*read);
}

}  // namespace qv::providers::cloud
