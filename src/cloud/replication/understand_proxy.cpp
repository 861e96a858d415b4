/*
 * Turns one JSON request into one POST sent through `access` and hands back the parsed reply. The
 * function's address is looked up first, then the body is written, then the request goes out, and
 * a step that fails ends the call with its own error. Nothing is retried at this level.
 */
#include "cloud/replication/understand_proxy.h"

#include "net/cloud_functions.h"
#include "support/json_parse.h"
#include "support/json_write.h"

namespace qv::cloud::replication {

boost::asio::awaitable<Result<nlohmann::json>> post_understand_proxy(net::CloudAccess& access,
                                                                     nlohmann::json request) {
  auto url = net::CloudFunctions(access).understand_proxy();
  if (!url) co_return fail(AppError::other("当前构建未配置 Quorvelle Cloud"));
  auto body = ::qv::json::write_compact(request);
  if (!body) co_return fail(AppError::other("json: " + body.error()));
  net::CloudRequest prepared;
  prepared.url = *url;
  prepared.headers.emplace_back("Content-Type", "application/json");
  prepared.body = std::move(*body);
  auto answer =
      co_await access.send_authorized_request(std::move(prepared), "视频复刻 Cloud 请求失败");
  if (!answer) co_return fail(std::move(answer).error());
  // Comes before the status check because the result and the error text are both read from this
  // value: a 502 carrying an HTML page ends here and never reaches the status branch.
  auto parsed = ::qv::json::parse_json(answer->body);
  if (!parsed) co_return fail(AppError::other("Cloud 返回格式无效"));
  if (answer->status < 200 || answer->status > 299) {
    const nlohmann::json* message = nullptr;
    if (parsed->is_object()) {
      auto error = parsed->find("error");
      if (error != parsed->end() && error->is_object()) {
        auto m = error->find("message");
        // Points into `parsed`, so `parsed` must stay whole until the text is copied out below.
        if (m != error->end() && m->is_string()) message = &*m;
      }
    }
    co_return fail(AppError::other(message != nullptr ? message->get<std::string>()
                                                      : std::string("Cloud 请求失败")));
  }
  co_return std::move(*parsed);
}

}  // namespace qv::cloud::replication
