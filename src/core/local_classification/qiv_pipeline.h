// The Qiv pipeline of a classification run: one Qiv judgement in flight, and pictures no label
// fitted handed to cloud label discovery in the background, at most four at a time with the rest
// waiting first in, first out, while Qiv goes on with the next picture.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "core/labels/cloud/discovery.h"
#include "core/local_classification/classification_run.h"
#include "net/cloud_access.h"

namespace qv::core::local_classification {

inline constexpr std::size_t kMaxCloudDiscoveries = 4;

struct QivPipelineParts {
  // The account's door to the cloud functions.
  std::shared_ptr<net::CloudAccess> access;
  // Discovery for pictures without a hand-off (no enabled label); may be null.
  std::shared_ptr<labels::cloud::CloudUnderstandProvider> understand;
  // The waits before a retried judge; a timer when empty (tests return at once).
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> pause;
};

// `begin` fails with the connection's text ("当前构建未配置 Quorvelle Cloud", "请先登录 Quorvelle
// 账号再使用云端分类"). Every per-asset failure becomes that asset's note; a folder record that
// cannot be saved stops the run and becomes its error.
std::shared_ptr<ClassificationPipeline> make_qiv_pipeline(QivPipelineParts parts);

}  // namespace qv::core::local_classification
