// Following a remote generation job until it settles, fetching and verifying its result file,
// and telling the function that the result arrived.
//
// All three run on the calling task and stop when that task is cancelled at one of their waits
// (a timer, a request or a download; a transfer ends within a fraction of a second). No transfer
// holds a blocking-pool thread while it runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "providers/cloud/generate_protocol.h"
#include "support/app_error.h"

namespace qv::providers::cloud {

// A downloaded result: exactly one file, in its own temporary folder which the caller owns.
struct CloudDownload {
  std::vector<std::filesystem::path> files;
  std::filesystem::path folder;
};

inline constexpr char kPollLabel[] = "轮询云任务失败";
inline constexpr char kAcknowledgeLabel[] = "确认云图片接收失败";

// Polls `url` with action "get" until the job settles. Failed exchanges are retried without end
// (waits of 10, 20, then 40 s); only a lost sign-in, or a function message about logging in,
// ends the polling early. A settled success is downloaded; an image result is acknowledged.
boost::asio::awaitable<Result<CloudDownload>> poll_cloud_job(const GenerateProxyClient& client,
                                                             std::string url,
                                                             std::string remote_job_id);

// Checks the artifact (https address, declared size, digest form), fetches it without account
// headers (https only, redirects included) and verifies size and SHA-256 while the body streams
// into a hidden file; only then does "result-<name>.<ext>" appear in the new
// "quorvelle-cloud-<ULID>" folder, moved there without replacing anything. `name` is made safe
// for a file name first. On failure, or when the task is dropped, nothing is left behind.
boost::asio::awaitable<Result<CloudDownload>> download_cloud_result(
    const GenerateProxyClient& client, CloudArtifact artifact, std::string name);

// Posts "artifact_received" for the job; the outcome is ignored.
boost::asio::awaitable<void> acknowledge_cloud_artifact(const GenerateProxyClient& client,
                                                        std::string url, std::string remote_job_id);

}  // namespace qv::providers::cloud
