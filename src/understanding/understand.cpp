#include "understanding/understand.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <nlohmann/json.hpp>

#include "net/cloud_access.h"
#include "providers/cloud/cloud_image.h"
#include "providers/codex/codex_runner.h"
#include "support/ids.h"
#include "support/log.h"
#include "understanding/understand_reply.h"

namespace qv::understanding {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

constexpr char kCloudLabel[] = "quorvelle-cloud";
constexpr char kFunction[] = "understand-proxy";

auto understand_log() { return log::logger("codex::understand"); }

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count());
}

asio::awaitable<void> pause_for(const UnderstandSettings& settings, milliseconds wait) {
  if (settings.pause) {
    co_await settings.pause(wait);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// One POST to the function and its reply read; the door's own failures pass through.
asio::awaitable<Result<UnderstandResponse>> exchange(net::CloudAccess& cloud,
                                                     const std::string& url,
                                                     const nlohmann::json& body,
                                                     std::string_view label) {
  net::CloudRequest request;
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Arguments are moved into the task before the await: GCC 12 may destroy temporaries of a
  // co_await expression twice.
  auto send = cloud.send_authorized_request(std::move(request), std::string(label));
  auto response = co_await std::move(send);
  if (!response) co_return fail(std::move(response).error());
  co_return read_understand_reply(response->status, response->body);
}

Result<core::generation::UnderstandOutput> finish(const UnderstandResponse& reply,
                                                  std::chrono::steady_clock::time_point start) {
  auto outcome = understand_reply_outcome(reply);
  if (auto* error = std::get_if<AppError>(&outcome)) return fail(std::move(*error));
  if (auto* text = std::get_if<std::string>(&outcome)) {
    return core::generation::UnderstandOutput{.text = std::move(*text),
                                              .provider = kCloudLabel,
                                              .session_id = std::nullopt,
                                              .elapsed_ms = elapsed_ms_since(start)};
  }
  return fail(AppError::cloud("云理解任务异常状态: " + reply.status));
}

// Polls until the job settles. A reply that was read clears the failure count; a failure that
// mentions signing in ends the wait, any other is retried after a growing pause.
asio::awaitable<Result<core::generation::UnderstandOutput>> poll_job(
    net::CloudAccess& cloud, const std::string& url, const std::string& job_id,
    const UnderstandSettings& settings, std::chrono::steady_clock::time_point start) {
  const nlohmann::json body = {{"action", "get"}, {"job_id", job_id}};
  std::uint32_t failures = 0;
  for (;;) {
    auto poll = exchange(cloud, url, body, "轮询云理解任务失败");
    auto reply = co_await std::move(poll);
    if (reply) {
      failures = 0;
      if (std::holds_alternative<KeepPolling>(understand_reply_outcome(*reply))) {
        co_await pause_for(settings, kActivePollPause);
        continue;
      }
      co_return finish(*reply, start);
    }
    const std::string text = format_app_error(reply.error());
    if (text.find("登录") != std::string::npos) co_return fail(std::move(reply).error());
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    understand_log()->warn("云理解任务轮询暂时失败：job={} retry={}: {}", job_id, failures, text);
    co_await pause_for(settings, poll_retry_pause(failures));
  }
}

core::generation::UnderstandOutput from_codex(providers::codex::CodexTextOutput out) {
  core::generation::UnderstandOutput answer;
  answer.text = std::move(out.text);
  answer.provider = std::move(out.provider);
  answer.session_id = std::move(out.session_id);
  answer.elapsed_ms = out.elapsed_ms;
  return answer;
}

class CodexUnderstandProvider final : public UnderstandProvider {
 public:
  explicit CodexUnderstandProvider(UnderstandSettings settings)
      : cli_(providers::codex::default_codex_provider()), settings_(std::move(settings)) {}

  std::string_view name() const override { return "codex"; }

  asio::awaitable<Result<core::generation::UnderstandOutput>> understand(
      UnderstandOperation, core::generation::UnderstandRequest request) override {
    providers::codex::CodexRunTimings timings;
    timings.text_run_limit = settings_.codex_text_run_limit;
    providers::codex::CodexRunRequest run;
    run.prompt = std::move(request.instruction);
    run.images = std::move(request.images);
    auto task = providers::codex::run_codex_exec(cli_, std::move(run), timings);
    auto out = co_await std::move(task);
    if (!out) co_return fail(std::move(out).error());
    co_return from_codex(std::move(*out));
  }

 private:
  providers::codex::CodexCliProvider cli_;
  UnderstandSettings settings_;
};

class CloudUnderstandProvider final : public UnderstandProvider {
 public:
  CloudUnderstandProvider(std::shared_ptr<net::CloudAccess> cloud, UnderstandSettings settings)
      : cloud_(std::move(cloud)), settings_(std::move(settings)) {}

  std::string_view name() const override { return kCloudLabel; }

  asio::awaitable<Result<core::generation::UnderstandOutput>> understand(
      UnderstandOperation op, core::generation::UnderstandRequest request) override {
    return cloud_understand(cloud_, op, std::move(request), settings_);
  }

 private:
  std::shared_ptr<net::CloudAccess> cloud_;
  UnderstandSettings settings_;
};

}  // namespace

std::string_view operation_wire_text(UnderstandOperation op) {
  switch (op) {
    case UnderstandOperation::kCaption:
      return "caption";
    case UnderstandOperation::kAutoname:
      return "autoname";
    case UnderstandOperation::kClassify:
      return "classify";
  }
  return "caption";
}

asio::awaitable<Result<core::generation::UnderstandOutput>> cloud_understand(
    std::shared_ptr<net::CloudAccess> cloud, UnderstandOperation op,
    core::generation::UnderstandRequest request, UnderstandSettings settings) {
  const auto start = std::chrono::steady_clock::now();
  if (!cloud) co_return fail(AppError::cloud("账号服务尚未初始化"));
  const auto url = cloud->cloud_function_url(kFunction);
  if (!url) co_return fail(AppError::cloud("当前构建未配置 Quorvelle Cloud"));

  nlohmann::json image = nullptr;
  if (!request.images.empty()) {
    auto prepare = providers::cloud::prepare_reference_images(request.images.front(), false);
    auto prepared = co_await std::move(prepare);
    if (!prepared) co_return fail(std::move(prepared).error());
    image = {{"base64", std::move(prepared->base64)}, {"mime", prepared->mime}};
  }
  const nlohmann::json body = {
      {"action", "create"},
      {"idempotency_key", request.idempotency_key ? *request.idempotency_key : ids::new_ulid()},
      {"operation", operation_wire_text(op)},
      {"image", std::move(image)},
      {"instruction", request.instruction}};

  auto create = exchange(*cloud, *url, body, "云理解请求失败");
  auto created = co_await std::move(create);
  if (!created) co_return fail(std::move(created).error());
  if (created->status == "succeeded") co_return finish(*created, start);
  if (!created->job_id) co_return fail(AppError::cloud("异步云理解任务缺少 job_id"));
  auto polling = poll_job(*cloud, *url, *created->job_id, settings, start);
  co_return co_await std::move(polling);
}

std::unique_ptr<UnderstandProvider> codex_understand_provider(UnderstandSettings settings) {
  return std::make_unique<CodexUnderstandProvider>(std::move(settings));
}

Result<std::unique_ptr<UnderstandProvider>> understand_image(
    std::optional<std::string_view> provider_id, std::shared_ptr<net::CloudAccess> cloud,
    UnderstandSettings settings) {
  if (!provider_id || *provider_id == "codex" || *provider_id == "default") {
    return codex_understand_provider(std::move(settings));
  }
  if (*provider_id == kCloudLabel) {
    if (!cloud) return fail(AppError::cloud("账号服务尚未初始化"));
    return std::unique_ptr<UnderstandProvider>(
        std::make_unique<CloudUnderstandProvider>(std::move(cloud), std::move(settings)));
  }
  return fail(AppError::cloud("未知理解 provider: " + std::string(*provider_id)));
}

}  // namespace qv::understanding
