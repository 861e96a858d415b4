/*
 * Takes one video command from its action word to its reply. load_comfy_video_record reads or
 * begins the record and may answer early; otherwise run_comfy_video_action cancels, queries or
 * submits, and follow_comfy_progress then adjusts the watcher and the reply. The `existed` flag
 * must be carried from the load to the run, because it separates a first start from a repeated
 * one.
 */
#include "comfy/comfy_video_call.h"

#include <filesystem>

#include "core/comfy/endpoint.h"
#include "core/comfy/readiness.h"
#include "support/files.h"

namespace qv::comfy {

namespace cc = core::comfy;

namespace {

// The index in the text table becomes the enumerator, so both must keep the same order, counted
// from 0 without gaps: "cancel" stands at index 2 and gives kCancel.
template <class E>
std::optional<E> enum_from_text(std::string_view text) {
  constexpr auto texts = json_enum_texts(E{});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

Result<void> check_new_input(const cc::Input& input) {
  QV_TRY(cc::check_comfy_endpoint(input.endpoint));
  QV_TRY(cc::validate_h3_input(input));
  return cc::check_h3_start(input);
}

}  // namespace

ComfyVideoAction comfy_video_action(std::string_view text) {
  return enum_from_text<ComfyVideoAction>(text).value_or(ComfyVideoAction::kOther);
}

std::optional<ComfyVideoStatus> comfy_video_status(const ComfyVideoReply& reply) {
  return enum_from_text<ComfyVideoStatus>(reply.status);
}

bool comfy_run_unfinished(const cc::Record& r) { return !r.cancelled && !r.asset_id && !r.failure; }

Result<LoadedComfyRecord> load_comfy_video_record(ComfyJob& job, ComfyVideoAction action,
                                                  const std::optional<cc::Input>& input,
                                                  const std::optional<std::string>& node) {
  std::error_code ec;
  std::filesystem::create_directories(job.record_path.parent_path(), ec);
  if (ec) return fail(AppError::io(ec));
  LoadedComfyRecord out;
  if (std::filesystem::exists(job.record_path, ec)) {
    // An existing record is loaded for every action, a start included; its input is compared
    // below, not replaced.
    job.record = QV_TRY(cc::read_comfy_job_record(QV_TRY(files::read_file_bytes(job.record_path))));
    out.existed = true;
  } else if (action == ComfyVideoAction::kCancel) {
    out.early = status_reply("cancelled", "已取消，未提交生成");
  } else if (action == ComfyVideoAction::kStart) {
    if (!input) return fail(other_error("缺少视频参数"));
    QV_TRY(check_new_input(*input));
    // Lives only in memory until run_comfy_video_action writes it, so input refused above leaves
    // no record file behind.
    job.record = cc::Record{
        .account = job.account, .project = job.project_id, .input = *input, .node = node};
  } else {
    out.early = status_reply("unknown", "未找到本地提交记录；请核对本机队列，不会重新提交");
  }
  if (out.early) return out;
  // The input is compared only when the call brings one; otherwise account and project decide
  // alone.
  if (job.record.account != job.account || job.record.project != job.project_id ||
      (input && !(*input == job.record.input))) {
    return fail(other_error("任务归属或参数不匹配"));
  }
  return out;
}

Result<ComfyVideoReply> run_comfy_video_action(ComfyJob& job, ComfyVideoAction action,
                                               bool existed) {
  switch (action) {
    case ComfyVideoAction::kCancel:
      return cancel_comfy_job(job);
    case ComfyVideoAction::kStatus:
      return query_comfy_job(job);
    case ComfyVideoAction::kStart:
      // A repeated start only asks about the earlier run, so one request is not submitted twice.
      if (existed) return query_comfy_job(job);
      // Written before submitting, so that a lost reply or a crash leaves a record for the next
      // call to find.
      QV_TRY(cc::write_comfy_job_record(job.db.file_env(), job.record_path, job.record));
      QV_TRY(submit_comfy_prompt(job));
      return query_comfy_job(job);
    case ComfyVideoAction::kOther:
      break;
  }
  return fail(other_error("未知的视频操作"));
}

void follow_comfy_progress(ComfyProgressRegistry& registry, const std::string& request_id,
                           ComfyVideoAction action, const std::optional<std::string>& prompt_id,
                           ComfyVideoReply& reply) {
  const auto status = comfy_video_status(reply);
  // A reply text that names no state compares unequal to all of these, and like queued and unknown
  // it leaves the watcher alone.
  if (action == ComfyVideoAction::kCancel || status == ComfyVideoStatus::kDone ||
      status == ComfyVideoStatus::kFailed || status == ComfyVideoStatus::kCancelled) {
    registry.remove_comfy_progress(request_id);
  } else if (status == ComfyVideoStatus::kRunning) {
    // Without a reading for this prompt the reply goes out with its progress untouched.
    if (auto p = registry.read_comfy_progress(request_id, prompt_id)) {
      reply.progress = ComfyVideoProgress{p->label, p->value, p->max};
    }
  }
}

}  // namespace qv::comfy
