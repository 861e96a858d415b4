// The replication workspace's client of the cloud function "understand-proxy": one signed POST
// of a JSON request, its reply parsed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/cloud_access.h"

namespace qv::cloud::replication {

// `post_understand_proxy`: "当前构建未配置 Quorvelle Cloud" without a function address; the
// sending's own failure as it comes; "Cloud 返回格式无效" for a body that is not JSON (whatever
// the status); a status outside 2xx fails with the body's error.message when that is text, else
// "Cloud 请求失败".
boost::asio::awaitable<Result<nlohmann::json>> post_understand_proxy(net::CloudAccess& access,
                                                                     nlohmann::json request);

}  // namespace qv::cloud::replication
