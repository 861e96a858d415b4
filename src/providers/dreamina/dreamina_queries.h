// The Dreamina CLI's result queries of a submitted task, behind an interface: the CLI itself in
// the product, in-process fakes in tests of their callers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "providers/dreamina/dreamina_run.h"
#include "support/app_error.h"

namespace qv::providers::dreamina {

// The files a query downloaded and the fresh temporary folder they were downloaded into.
struct DreaminaDownload {
  std::vector<std::filesystem::path> files;
  std::filesystem::path dir;
};

class DreaminaQueries {
 public:
  virtual ~DreaminaQueries() = default;

  // Runs the CLI's "query_result" for an image task until images arrive, waiting `interval`
  // between at most `attempts` tries. While the remote task is unfinished the error's text
  // contains "排队", "querying" or "未下载到图片".
  //
  // Both queries honour the cancellation of the awaiting task (a resumed job's cancel): they end
  // the CLI they started and return promptly.
  virtual boost::asio::awaitable<Result<DreaminaDownload>> query_dreamina_result(
      std::filesystem::path program, std::string submit_id, std::chrono::milliseconds interval,
      unsigned attempts) = 0;

  // The same for a video task, with its own retries of passing network errors.
  virtual boost::asio::awaitable<Result<DreaminaDownload>> query_dreamina_video(
      std::filesystem::path program, std::string submit_id) = 0;
};

// The queries through the Dreamina CLI (image results and video results as the generation runs
// them), with these limits.
std::shared_ptr<DreaminaQueries> dreamina_cli_queries(DreaminaLimits limits = {});

// Queries that are not available: each fails with the Jimeng error kDreaminaQueriesUnavailable.
std::shared_ptr<DreaminaQueries> unavailable_dreamina_queries();
inline constexpr char kDreaminaQueriesUnavailable[] = "即梦结果查询尚未接入";

}  // namespace qv::providers::dreamina
