// One call of the local video command against a job's record: what the call asks, how the record
// is read or begun, which flow answers, and what the progress watcher does once it has answered.
// Blocking where it says so; the caller holds the one job lock.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "comfy/comfy_progress.h"
#include "comfy/comfy_video_job.h"
#include "core/comfy/job_record.h"
#include "support/app_error.h"

namespace qv::comfy {

enum class ComfyVideoAction { kStart, kStatus, kCancel, kOther };
constexpr auto json_enum_texts(ComfyVideoAction) {
  return std::array<std::string_view, 4>{"start", "status", "cancel", "other"};
}
// The action a call names; any other word is kOther.
ComfyVideoAction comfy_video_action(std::string_view text);

// The states a reply reports.
enum class ComfyVideoStatus { kQueued, kRunning, kDone, kFailed, kCancelled, kUnknown };
constexpr auto json_enum_texts(ComfyVideoStatus) {
  return std::array<std::string_view, 6>{"queued", "running",   "done",
                                         "failed", "cancelled", "unknown"};
}
// The state of a reply; nothing for a text that names none.
std::optional<ComfyVideoStatus> comfy_video_status(const ComfyVideoReply& reply);

// A run that has neither been cancelled, nor produced its video, nor failed.
bool comfy_run_unfinished(const core::comfy::Record& r);

// The record read for the call, or a reply that answers it without one.
struct LoadedComfyRecord {
  std::optional<ComfyVideoReply> early;
  bool existed = false;
};

// Reads the job's record into `job.record`. Without one: a cancel is answered "cancelled", a
// start checks `input` and begins a record (not yet written) for `node`, anything else is
// answered "unknown". A record of another account, project or input is refused. Blocking.
Result<LoadedComfyRecord> load_comfy_video_record(ComfyJob& job, ComfyVideoAction action,
                                                  const std::optional<core::comfy::Input>& input,
                                                  const std::optional<std::string>& node);

// Cancels, queries, or (a start without a record) writes the record, submits and queries.
// Blocking.
Result<ComfyVideoReply> run_comfy_video_action(ComfyJob& job, ComfyVideoAction action,
                                               bool existed);

// After the reply: a cancelled or ended run is no longer watched; a running one's reply carries
// the latest stage of its prompt.
void follow_comfy_progress(ComfyProgressRegistry& registry, const std::string& request_id,
                           ComfyVideoAction action, const std::optional<std::string>& prompt_id,
                           ComfyVideoReply& reply);

}  // namespace qv::comfy
