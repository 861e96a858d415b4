// The connection to the product's cloud function "qiv-proxy" and the one way bodies are posted
// to it: with the signed-in user's authority, retried only on a 429 the function marks
// retryable with a usable "retry-after", at most three attempts.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "net/cloud_access.h"

namespace qv::core::labels::cloud {

inline constexpr std::string_view kQivProxyFunction = "qiv-proxy";
inline constexpr std::string_view kNoCloudConfigured = "当前构建未配置 Quorvelle Cloud";
inline constexpr std::string_view kNotSignedIn = "请先登录 Quorvelle 账号再使用云端分类";
inline constexpr std::string_view kQivRequestLabel = "云端分类请求失败";
inline constexpr std::string_view kQivReplyInvalid = "云端分类响应无效";
inline constexpr std::string_view kStopped = "已停止分类";

// What every judge and discovery of a run posts through. Copies share the door.
struct QivProxyConnection {
  std::string url;
  std::shared_ptr<net::CloudAccess> access;
  // Every wait before a retry goes through here: a timer when empty. Tests record and return.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> pause;
};

// The function's address, then a signed-in user; fails with "当前构建未配置 Quorvelle Cloud" or
// "请先登录 Quorvelle 账号再使用云端分类". Sends nothing.
std::expected<QivProxyConnection, std::string> qiv_proxy_call(
    std::shared_ptr<net::CloudAccess> access);

// Posts `body` (JSON text) and returns the reply of a 2xx answer, parsed before its status is
// looked at ("云端分类响应无效" when it is not JSON). A failure of the door is its text and is
// never retried; a refusal is its message or the fixed HTTP text. Dropping the call abandons the
// request in flight.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> post_qiv_proxy(
    const QivProxyConnection& connection, std::string body);

// Runs `work` while reading `stop` before it starts and every 100 ms while it is in flight; a
// set flag abandons it and gives "已停止分类".
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> post_qiv_proxy_unless(
    const QivProxyConnection& connection, std::string body, const std::atomic<bool>& stop);

}  // namespace qv::core::labels::cloud
