// The three flows of a local video job (submit, query, cancel) against a local ComfyUI. A job
// is posted at most once: its record is written before every step ComfyUI could observe, and
// after an uncertain outcome the job is only looked up again by its request id. Blocking; the
// caller holds the one job lock, so the record needs no lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "comfy/comfy_http.h"
#include "core/assets/asset.h"
#include "core/assets/library_paths.h"
#include "core/comfy/job_record.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "support/json_record.h"

namespace qv::comfy {

struct ComfyVideoProgress {
  std::string label;
  std::optional<double> value;
  std::optional<double> max;
  static constexpr auto json_record =
      json::record({.name = "ComfyVideoProgress"}, json::field("label", &ComfyVideoProgress::label),
                   json::field("value", &ComfyVideoProgress::value),
                   json::field("max", &ComfyVideoProgress::max));
};

struct ComfyVideoReply {
  std::string status;
  std::string message;
  std::optional<core::assets::Asset> asset;
  std::optional<ComfyVideoProgress> progress;
  std::optional<std::uint64_t> elapsed_ms;
  static constexpr auto json_record =
      json::record({.name = "ComfyVideoReply"}, json::field("status", &ComfyVideoReply::status),
                   json::field("message", &ComfyVideoReply::message),
                   json::field("asset", &ComfyVideoReply::asset),
                   json::field("progress", &ComfyVideoReply::progress),
                   json::field("elapsedMs", &ComfyVideoReply::elapsed_ms));
};

// What every window hears of a run after each call about it.
struct ComfyVideoChange {
  std::string request_id;
  std::string project_id;
  std::optional<std::string> node_id;
  ComfyVideoReply reply;
  static constexpr auto json_record = json::record(
      {.name = "ComfyVideoChange"}, json::field("requestId", &ComfyVideoChange::request_id),
      json::field("projectId", &ComfyVideoChange::project_id),
      json::field("nodeId", &ComfyVideoChange::node_id),
      json::field("reply", &ComfyVideoChange::reply));
};

// A run under way as the back end recorded it, for a window that opens its canvas.
struct ComfyVideoRun {
  std::string request_id;
  std::string node_id;
  core::comfy::Input input;
  static constexpr auto json_record = json::record(
      {.name = "ComfyVideoRun"}, json::field("requestId", &ComfyVideoRun::request_id),
      json::field("nodeId", &ComfyVideoRun::node_id), json::field("input", &ComfyVideoRun::input));
};

ComfyVideoReply status_reply(std::string status, std::string message);

struct ComfyVideoOptions {
  std::uint64_t max_video_bytes = std::uint64_t{2} << 30;
  int cancel_rounds = 30;
  std::chrono::milliseconds cancel_pause{500};
  std::chrono::milliseconds cancel_request{std::chrono::seconds(5)};
};

// One call's view of a job.
struct ComfyJob {
  db::Database& db;
  const core::assets::LibraryPaths& paths;
  core::file_workspace::FileWorkspaceState* data_folder;
  // The user id signed in now, if any.
  std::function<std::optional<std::string>()> signed_in;
  const ComfyHttpClient& client;
  std::string request_id;
  std::string account;
  std::string project_id;
  std::filesystem::path record_path;
  core::comfy::Record record;
  ComfyVideoOptions options;
};

// Checks, uploads the frames, builds the graph and posts it; the record is marked submitted
// just before the post and carries the prompt id or the refusal after it.
Result<void> submit_comfy_prompt(ComfyJob& job);
// The job's state from its record and ComfyUI's queue and history; a finished video is
// downloaded (at most max_video_bytes), imported once and linked to the project.
Result<ComfyVideoReply> query_comfy_job(ComfyJob& job);
// Asks ComfyUI to stop the prompt and waits, in bounded rounds, until it has left the queues.
Result<ComfyVideoReply> cancel_comfy_job(ComfyJob& job);

}  // namespace qv::comfy
