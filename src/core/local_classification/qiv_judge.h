// The Qiv judge of one picture: every enabled label of the run's snapshot with its example
// pictures and the "no match" candidate go to "qiv-proxy" in one request; the strict answer
// keeps at most three labels at 42 % or more. Also the run's step that prepares an asset's
// picture for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/library_paths.h"
#include "core/labels/cloud/discovery.h"
#include "core/labels/cloud/qiv_proxy.h"
#include "core/labels/label_records.h"
#include "core/local_classification/local_classifier.h"
#include "db/database.h"

namespace qv::core::local_classification {

inline constexpr std::string_view kQivReportMessage =
    "Qiv 已返回全部候选概率，按前三名且不低于 42% 筛选，等待此图处理完成";
inline constexpr std::string_view kNoThumbnail = "图片已删除或缺少缩略图";

struct QivJudgeInput {
  std::string image;                            // the 512 x 512 JPEG of the picture judged
  std::shared_ptr<LocalClassifier> classifier;  // its stop flag is read, its Qiv progress written
  const labels::cloud::QivProxyConnection* connection = nullptr;
  std::shared_ptr<db::Database> database;
  std::shared_ptr<const assets::LibraryPaths> library_paths;  // bounds every example picture
  std::string asset_id;               // empty for a picture that is no asset
  std::vector<labels::Label> labels;  // the run's snapshot
  std::int64_t expected_revision = 0;
  bool allow_discovery = true;
};

// Judges the picture. Fails with the first failure's text: the label or example reads, an
// example picture, "已停止分类", the label limit, the proxy's text, the answer's check (after
// the progress got the reply) or "Cloud 分类缺少请求凭据". The Qiv progress entry's report is
// replaced only while its asset is this one. Dropping the call abandons the request.
boost::asio::awaitable<std::expected<labels::cloud::QivJudgement, std::string>> qiv_choice_classify(
    QivJudgeInput input);

// The asset's thumbnail prepared on the blocking pool for the hosted judges.
boost::asio::awaitable<std::expected<std::string, std::string>> load_asset_image_for_judging(
    std::shared_ptr<db::Database> db, std::shared_ptr<const assets::LibraryPaths> paths,
    std::string asset_id);

// Prepares the asset's picture, then judges it; `input.image` is filled here.
boost::asio::awaitable<std::expected<labels::cloud::QivJudgement, std::string>> qiv_classify_asset(
    QivJudgeInput input);

}  // namespace qv::core::local_classification
