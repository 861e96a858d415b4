// Replication jobs: their creation, the cloud runs of analyze and rewrite jobs (never submitted
// twice: a known remote id is only queried, a pending submission is refused), the tracking of a
// generate job through its generation job, and the follow-up actions (resume, save-result,
// export, import).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/replication/store.h"

namespace qv {
class Runtime;
}
namespace qv::db {
class Database;
}

namespace qv::core::replication {

// One call of the cloud function "understand-proxy": the parsed reply of a 2xx answer, or the
// error (not configured, transport, "Cloud 返回格式无效", the body's error message). Setup wires
// it to the cloud client.
using UnderstandProxy =
    std::function<boost::asio::awaitable<Result<nlohmann::json>>(nlohmann::json request)>;

struct CloudRunOptions {
  std::chrono::milliseconds poll_interval{5000};
  int max_replies = 360;
  std::chrono::milliseconds ffmpeg_limit{300'000};
};

// What the job operations work with. Copied into each spawned run.
struct JobContext {
  RecordStore store;
  std::shared_ptr<db::Database> db;
  UnderstandProxy proxy;
  CloudRunOptions options;
  Runtime* runtime = nullptr;
  // Tells the windows that the library changed; may be empty.
  std::function<void()> assets_changed;
};

// "【参考文本】\n" + input + "\n\n【改写方向】\n" + trimmed direction, or the input alone without a
// direction; more than 50000 characters fails.
Result<std::string> build_rewrite_input(const nlohmann::json& object);

// FFmpeg's analysis proxy of a reference video: its first video stream only, no audio, inside a
// 640 by 640 box with the aspect kept and even sides, 10 frames per second, H.264 at quality 25
// with its index first. Refused past `limit`.
Result<void> write_analysis_proxy(const std::filesystem::path& video,
                                  const std::filesystem::path& proxy,
                                  std::chrono::milliseconds limit);

// The "create" action. Analyze and rewrite jobs are launched; generate jobs only written.
Result<nlohmann::json> create_replication_job(const JobContext& ctx, std::string_view project_id,
                                              const nlohmann::json& data);

// Starts the cloud run of the record, or joins the one going on; the record's public view.
Result<nlohmann::json> start_replication_cloud_run(const JobContext& ctx, std::string_view id);

// The background run; removes the id from the running set on every path.
boost::asio::awaitable<void> run_replication_cloud_job(JobContext ctx, std::string id);

// A generate record with its generation's state filled in; other records unchanged. Never
// writes the record.
Result<nlohmann::json> track_replication_generation(db::Database& db, nlohmann::json record);

// Job records of the project, tracked, in their public view, newest first.
Result<nlohmann::json> list_replication_jobs(const JobContext& ctx, std::string_view project_id);

// The follow-up actions; each names the job by the data's `id`.
boost::asio::awaitable<Result<nlohmann::json>> resume_replication_job(JobContext ctx,
                                                                      std::string project_id,
                                                                      nlohmann::json data);
Result<nlohmann::json> save_replication_result(const JobContext& ctx, std::string_view project_id,
                                               const nlohmann::json& data);
Result<nlohmann::json> export_replication_output(const JobContext& ctx, std::string_view project_id,
                                                 const nlohmann::json& data);
Result<nlohmann::json> import_replication_output(const JobContext& ctx, std::string_view project_id,
                                                 const nlohmann::json& data);

}  // namespace qv::core::replication
