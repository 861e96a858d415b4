/*
 * Checks that the cloud function can be reached by a signed-in user, then posts bodies to it with
 * a bounded number of retries. The connection is made once and passed by reference to each post,
 * so it must outlive the awaited call. The stoppable variant wraps the same post in a race with
 * the stop flag, which therefore also cuts short a wait between attempts.
 */
#include "core/labels/cloud/qiv_proxy.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <optional>
#include <utility>

#include "core/labels/cloud/qiv_choice.h"
#include "core/labels/cloud/stop_race.h"
#include "support/app_error.h"

namespace qv::core::labels::cloud {

namespace asio = boost::asio;
using Reply = std::expected<nlohmann::ordered_json, std::string>;

namespace {

constexpr int kMaxAttempts = 3;

// Header names are compared without regard to case, and the first match wins. The returned view
// borrows from `response`. The casts matter because `tolower` is undefined for negative char
// values.
std::optional<std::string_view> header_value(const net::CloudResponse& response,
                                             std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return std::string_view(value);
  }
  return std::nullopt;
}

asio::awaitable<void> wait_seconds(const QivProxyConnection& connection,
                                   std::chrono::seconds seconds) {
  if (connection.pause) {
    auto pause = connection.pause(seconds);
    co_await std::move(pause);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, seconds);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// A null `access` and a missing address give the same text, and both are tested before the
// session, so an unconfigured build never asks the user to sign in.
std::expected<QivProxyConnection, std::string> qiv_proxy_call(
    std::shared_ptr<net::CloudAccess> access) {
  if (!access) return std::unexpected(std::string(kNoCloudConfigured));
  auto url = access->cloud_function_url(kQivProxyFunction);
  if (!url) return std::unexpected(std::string(kNoCloudConfigured));
  if (!access->current_session().logged_in) return std::unexpected(std::string(kNotSignedIn));
  return QivProxyConnection{std::move(*url), std::move(access), {}};
}

asio::awaitable<Reply> post_qiv_proxy(const QivProxyConnection& connection, std::string body) {
  for (int attempt = 1;; ++attempt) {
    net::CloudRequest request;
    request.method = "POST";
    request.url = connection.url;
    request.headers.emplace_back("Content-Type", "application/json");
    // Copied, not moved, because a retry sends the same text again, including any idempotency key
    // in it.
    request.body = body;
    std::string label(kQivRequestLabel);
    auto send = connection.access->send_authorized_request(std::move(request), std::move(label));
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(format_app_error(sent.error()));
    std::optional<std::uint64_t> retry_after;
    if (auto value = header_value(*sent, "retry-after")) retry_after = read_retry_after(*value);
    // Parsing without exceptions yields a discarded value for bad text. This precedes the status
    // test, so an HTML page sent with a 502 gives the invalid-reply text, not the HTTP one.
    auto reply = nlohmann::ordered_json::parse(sent->body, nullptr, false);
    if (reply.is_discarded()) co_return std::unexpected(std::string(kQivReplyInvalid));
    if (sent->status >= 200 && sent->status <= 299) co_return reply;
    if (!qiv_retry_allowed(sent->status, reply, retry_after, attempt) || attempt >= kMaxAttempts) {
      co_return std::unexpected(qiv_failure_text(reply, sent->status));
    }
    // `retry_after` holds a value here, since the retry check refuses an absent one; with two
    // waits of at most 120 s, pauses add up to 240 s at most.
    auto wait =
        wait_seconds(connection, std::chrono::seconds(static_cast<std::int64_t>(*retry_after)));
    co_await std::move(wait);
  }
}

asio::awaitable<Reply> post_qiv_proxy_unless(const QivProxyConnection& connection, std::string body,
                                             const std::atomic<bool>& stop) {
  // The coroutine does not start until it is awaited, so a flag that is already set means nothing
  // is sent.
  auto post = post_qiv_proxy(connection, std::move(body));
  auto race = unless_stopped(std::move(post), stop);
  auto outcome = co_await std::move(race);
  // An empty outer value means stopped; otherwise it holds the post's own result, success or
  // failure.
  if (!outcome) co_return std::unexpected(std::string(kStopped));
  co_return std::move(*outcome);
}

}  // namespace qv::core::labels::cloud
