/*
 * Has the cloud service distil cards, and optional text requirements, into a draft returned as
 * JSON text. `extract_cloud_draft` creates a job and polls it until it settles, fails for good or
 * uses up the allowed waiting time. Requirements are sent only after a capabilities query shows
 * that the service takes this input version. Create, poll and capabilities requests share one POST
 * helper, which turns error statuses and unreadable replies into Cloud errors, and the polling
 * loop decides which of those are worth another try.
 */
#include "cloud/visual_profile/visual_profile_client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/cloud_functions.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/json_read.h"
#include "support/log.h"
#include "support/unicode.h"

namespace qv::cloud::visual_profile {

namespace {

constexpr char kCreateContext[] = "云端提炼请求失败";
constexpr char kPollContext[] = "轮询云端提炼任务失败";
constexpr char kCapabilitiesContext[] = "视觉规范卡片需要新版云服务";
// Both sent with the requirements and compared with the service's answer, so raising it changes
// the request and the check together.
constexpr std::uint32_t kInputSchemaVersion = 2;

AppError cloud_error(std::string text) { return AppError::cloud(std::move(text)); }

// Touches A to Z alone, so the bytes of Chinese text in the same message pass through unchanged.
std::string ascii_lower(std::string_view t) {
  std::string out(t);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// States in which polling goes on. "cancel_requested" belongs here because the job has not settled
// yet; a status missing from this list and from the final ones ends the extraction as abnormal.
bool is_running_status(std::string_view s) {
  return s == "queued" || s == "leased" || s == "running" || s == "uploading" ||
         s == "cancel_requested";
}

// Success without a usable draft is still a failure: a missing or null draft gives the reply's own
// error message if there is one, else a fixed text.
Result<std::string> succeeded_draft(const VisualProfileJobResponse& reply) {
  if (reply.draft && !reply.draft->is_null()) return reply.draft->dump();
  if (reply.error) return fail(cloud_error(reply.error->message));
  return fail(cloud_error("云端提炼未返回结果"));
}

}  // namespace

std::expected<VisualProfileJobResponse, std::string> read_job_response(std::string_view body) {
  auto doc = json::parse_json(body, {.duplicate_keys = json::DuplicateKeys::kRefuse});
  if (!doc) return std::unexpected(doc.error());
  return json::read_json<VisualProfileJobResponse>(*doc);
}

boost::asio::awaitable<void> VisualProfileClient::wait(std::chrono::milliseconds d) const {
  // A `sleep` function set on the client replaces the real timer, so the polling loop can run
  // without real delays.
  if (sleep) {
    co_await sleep(d);
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::chrono::milliseconds backoff_after(const VisualProfileClientOptions& options,
                                        std::uint32_t failures) {
  // Doubles per failure up to eight times the base. With a base of 500 ms and a cap of 3 s,
  // failures 1, 2 and 3 give 1 s, 2 s and 3 s (4 s capped), and later ones stay there. Limiting
  // the exponent also keeps the shift in range however long the failures last.
  const auto doubling = std::min<std::uint32_t>(failures, 3);
  return std::min(options.backoff_base * (std::int64_t{1} << doubling), options.backoff_cap);
}

std::string job_failure_text(std::string_view status, const std::optional<CloudJobError>& error) {
  // The service's own message wins over the wording by status, even when it is empty.
  if (error) return error->message;
  if (status == "cancelled") return "提炼任务已取消";
  if (status == "outcome_unknown") return "请求已提交模型，但结果状态暂时无法确认";
  return "云端提炼失败";
}

boost::asio::awaitable<Result<VisualProfileJobResponse>> call_visual_profile_function(
    const VisualProfileClient& client, std::string url, const nlohmann::json& body,
    std::string context) {
  net::CloudRequest request;
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.dump();
  auto answer = co_await client.access->send_authorized_request(std::move(request), context);
  // Failures to send or to get a token pass through unchanged, so callers still see their kind and
  // text.
  if (!answer) co_return fail(std::move(answer).error());
  const std::string text = qv::text::to_valid_utf8_lossy(answer->body);
  if (answer->status < 200 || answer->status > 299) {
    auto value = json::parse_json(text);
    if (value) {
      const auto pointer = nlohmann::json::json_pointer("/error/message");
      // `contains` has to come first, since `at` throws when the path is missing.
      if (value->contains(pointer) && value->at(pointer).is_string()) {
        co_return fail(cloud_error(value->at(pointer).get<std::string>()));
      }
    }
    co_return fail(cloud_error("云端提炼失败（HTTP " + std::to_string(answer->status) + "）"));
  }
  auto reply = read_job_response(text);
  if (!reply) co_return fail(cloud_error("解析云端提炼响应失败: " + reply.error()));
  co_return std::move(*reply);
}

boost::asio::awaitable<Result<void>> query_visual_profile_capabilities(
    const VisualProfileClient& client) {
  auto url = net::CloudFunctions(*client.access).visual_profile();
  if (!url) co_return fail(cloud_error("当前构建未配置 Quorvelle Cloud"));
  const nlohmann::json body = {{"action", "capabilities"}};
  auto reply = co_await call_visual_profile_function(client, *url, body, kCapabilitiesContext);
  if (!reply) {
    const AppError& e = reply.error();
    const std::string shown = format_app_error(e);
    // A service that does not know the action says so only in its message, so the text is
    // searched. The Chinese wording counts for Cloud errors alone, the English one for any kind
    // and in any letter case.
    if ((e.kind() == AppError::Kind::Cloud && shown.find("未知 action") != std::string::npos) ||
        ascii_lower(shown).find("unknown action") != std::string::npos) {
      co_return fail(
          cloud_error("当前云服务尚不支持文字视觉要求；请先使用纯图片输入或选择已有规范，"
                      "文字提炼需更新云服务后使用"));
    }
    co_return fail(std::move(reply).error());
  }
  // Exact match: a service reporting a higher version is refused as well.
  if (reply->input_schema_version != kInputSchemaVersion) {
    co_return fail(cloud_error("视觉规范卡片需要新版云服务，请更新服务后重试"));
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::string>> extract_cloud_draft(
    const VisualProfileClient& client, nlohmann::json cards,
    std::optional<std::string> requirements) {
  auto url = net::CloudFunctions(*client.access).visual_profile();
  if (!url) co_return fail(cloud_error("当前构建未配置 Quorvelle Cloud"));
  // nlohmann::json keeps members sorted, the order the service's body is written in.
  nlohmann::json body = {
      {"action", "create"}, {"idempotencyKey", ids::new_ulid()}, {"cards", std::move(cards)}};
  if (requirements) {
    const auto trimmed = qv::text::trim_white_space(*requirements);
    // Blank requirements count as none: no capabilities query is made and neither extra member is
    // sent.
    if (!trimmed.empty()) {
      // Asked before the job is created, so a service that cannot handle requirements never
      // receives a create request carrying them.
      auto capable = co_await query_visual_profile_capabilities(client);
      if (!capable) co_return fail(std::move(capable).error());
      body["inputSchemaVersion"] = kInputSchemaVersion;
      body["requirements"] = std::string(trimmed);
    }
  }
  auto created = co_await call_visual_profile_function(client, *url, body, kCreateContext);
  if (!created) co_return fail(std::move(created).error());
  // A create answered with a finished job needs no `job_id`. Any other status is left for the
  // first poll to judge, which follows at once without a pause.
  if (created->status == "succeeded") co_return succeeded_draft(*created);
  if (!created->job_id) co_return fail(cloud_error("云端提炼任务缺少 job_id"));

  const std::string job_id = *created->job_id;
  const nlohmann::json poll = {{"action", "get"}, {"job_id", job_id}};
  std::uint32_t failures = 0;
  std::chrono::milliseconds waited{0};
  for (;;) {
    auto reply = co_await call_visual_profile_function(client, *url, poll, kPollContext);
    std::chrono::milliseconds pause{0};
    if (!reply) {
      const std::string shown = format_app_error(reply.error());
      // Failures whose text mentions signing in ("登录") end the polling, since asking again would
      // not bring the login back. Any other failed poll is retried, error statuses and unreadable
      // replies included.
      if (shown.find("登录") != std::string::npos) co_return fail(std::move(reply).error());
      if (failures < UINT32_MAX) ++failures;
      log::logger("cloud::visual_profile")
          ->warn("云端提炼轮询暂时失败：job={} retry={}", job_id, failures);
      pause = backoff_after(client.options, failures);
    } else {
      // One good reply resets the backoff, so only consecutive failures lengthen the pause.
      failures = 0;
      const std::string& status = reply->status;
      if (status == "succeeded") co_return succeeded_draft(*reply);
      if (status == "failed" || status == "cancelled" || status == "outcome_unknown") {
        co_return fail(cloud_error(job_failure_text(status, reply->error)));
      }
      if (!is_running_status(status)) {
        co_return fail(cloud_error("云端提炼任务异常状态: " + status));
      }
      pause = client.options.poll_interval;
    }
    // The service bounds nothing, so a job that never settles is given up here.
    if (waited + pause > client.options.max_wait) {
      co_return fail(cloud_error("云端提炼任务超时，请稍后重试"));
    }
    // Only pauses are added up, not the time the requests take. With a limit of 10 s and a steady
    // 4 s interval, the job is polled at 0, 4 and 8 s of waiting; the next pause would make 12 s,
    // so it gives up without sleeping.
    waited += pause;
    co_await client.wait(pause);
  }
}

}  // namespace qv::cloud::visual_profile
