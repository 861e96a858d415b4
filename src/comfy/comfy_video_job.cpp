/*
 * Submits, queries and cancels one local video job, with the job record as the memory between
 * calls. Submission uploads the frames, builds the graph and marks the record before posting; a
 * query settles from the record when it can, and otherwise reads the server's queue and history
 * and imports a finished video. A lost submit reply is recovered by searching for the request id,
 * never by posting again. Changes are saved as they are learned, so a later call continues from
 * there, and the account is checked again after slow steps.
 */
#include "comfy/comfy_video_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "comfy/comfy_upload.h"
#include "core/assets/ingest.h"
#include "core/comfy/endpoint.h"
#include "core/comfy/history.h"
#include "core/comfy/video_import.h"
#include "core/comfy/workflow.h"
#include "core/projects/projects.h"
#include "net/whatwg_url.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace qv::comfy {
namespace {

using core::comfy::json_member;
using nlohmann::json;

// Called at the start of a query or cancel and again after uploads, the download and each cancel
// pause, because the user can switch accounts meanwhile.
Result<void> account_guard(const ComfyJob& job) {
  if (job.signed_in() != job.account) return fail(other_error("账号已切换，请登录原账号后继续"));
  return {};
}

Result<void> save(ComfyJob& job) {
  return core::comfy::write_comfy_job_record(job.db.file_env(), job.record_path, job.record);
}

std::string compact_cut(const json& value) {
  const auto text = qv::json::write_compact(value).value_or(std::string());
  // Bounds how much of a server's reply ends up in the failure text, which is stored in the
  // record.
  return std::string(text::truncate_scalars(text, 1500));
}

// Percent-encodes everything but the unreserved characters; `space_plus` for query values.
std::string encoded(std::string_view text, bool space_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep isalnum and the shift in range for non-ASCII text: byte 0xE4 becomes
  // "%E4". "a b/c" gives "a%20b%2Fc" in a path and "a+b%2Fc" in a query.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (space_plus && c == '*')) {
      out += static_cast<char>(c);
    } else if (space_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One look at the server. The lookup helpers return pointers into these values, so the state must
// outlive them.
struct ComfyState {
  json queue;
  json history;
};

Result<ComfyState> fetch_state(const ComfyJob& job, const ComfyHttpClient& client,
                               const std::string& base) {
  ComfyState state;
  // The queue is read before the history on purpose: a job that finishes between the two requests
  // then shows up in the history. The other way round it could be missing from both.
  state.queue = QV_TRY(send_comfy_request(client, {.url = base + "/queue"}));
  // A known id needs only its own entry; without one, up to 500 entries are fetched for
  // lookup_prompt_id to search.
  const std::string history_path = job.record.prompt_id
                                       ? "/history/" + encoded(*job.record.prompt_id, false)
                                       : "/history?max_items=500";
  state.history = QV_TRY(send_comfy_request(client, {.url = base + history_path}));
  return state;
}

// Finds the job's prompt id by its request id, first in the queues, then in the history, and
// stores what was found (also nothing).
Result<void> lookup_prompt_id(ComfyJob& job, const ComfyState& state) {
  std::optional<std::string> found;
  for (const char* list : {"queue_running", "queue_pending"}) {
    const json* entries = json_member(state.queue, list);
    if (!entries || !entries->is_array() || found) continue;
    for (const auto& entry : *entries) {
      if (core::comfy::read_comfy_request_id(entry, job.request_id)) {
        // Element 1 of a queue entry is taken as the prompt id. If a matching entry has no string
        // there, the search goes on with the next list and then the history.
        if (entry[1].is_string()) found = entry[1].get<std::string>();
        break;
      }
    }
  }
  if (!found && state.history.is_object()) {
    // History entries are keyed by prompt id, so the key itself is the answer once the request id
    // matches.
    for (const auto& [id, entry] : state.history.items()) {
      const json* prompt = json_member(entry, "prompt");
      if (prompt && core::comfy::read_comfy_request_id(*prompt, job.request_id)) {
        found = id;
        break;
      }
    }
  }
  job.record.prompt_id = found;
  return save(job);
}

const json* history_entry(const ComfyJob& job, const ComfyState& state) {
  // Null without a known id; entry_status passes that null on, so callers need only test the last
  // pointer.
  return job.record.prompt_id ? json_member(state.history, *job.record.prompt_id) : nullptr;
}

const json* entry_status(const json* entry) {
  return entry ? json_member(*entry, "status") : nullptr;
}

bool queued_in(const ComfyState& state, const char* list, const std::string& prompt_id) {
  return core::comfy::queue_contains_prompt(json_member(state.queue, list), prompt_id);
}

// Streams the finished video to `path`, refusing more than the cap.
Result<void> download_video(const ComfyJob& job, const std::string& base, const json& item,
                            const std::string& name, const std::filesystem::path& path) {
  const json* sub = json_member(item, "subfolder");
  const std::string subfolder = sub && sub->is_string() ? sub->get<std::string>() : "";
  const std::string url = base + "/view?filename=" + encoded(name, true) +
                          "&subfolder=" + encoded(subfolder, true) + "&type=output";
  // Truncating lets a retry start from byte 0 over a partial file, and close-on-exec keeps the
  // descriptor out of programs started meanwhile.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail(AppError::io_errno(errno));
  std::uint64_t total = 0;
  const auto reply =
      QV_TRY(job.client.send_streamed({.url = url}, [&](std::string_view chunk) -> Result<void> {
        // Tested before the write, so the file never grows past the cap; a total of exactly
        // max_video_bytes is still accepted.
        if (total + chunk.size() > job.options.max_video_bytes)
          return fail(other_error("生成视频超过 2 GB"));
        total += chunk.size();
        return files::write_all(files::real_file_env(), fd.get(), chunk);
      }));
  if (reply.status < 200 || reply.status > 299) {
    return fail(other_error("视频下载失败（" + std::to_string(reply.status) + " " +
                            comfy_reason_phrase(reply.status) + "）"));
  }
  return {};
}

Result<ComfyVideoReply> import_video(ComfyJob& job, const std::string& base, const json* entry) {
  const json* outputs = entry ? json_member(*entry, "outputs") : nullptr;
  const json* node = outputs ? json_member(*outputs, "27") : nullptr;
  const json* images = node ? json_member(*node, "images") : nullptr;
  // Exactly one output is accepted. With none or several there is no telling which file is the
  // job's video, so the import stops before any download.
  if (!images || !images->is_array() || images->size() != 1) {
    return fail(other_error("基准工作流未返回唯一视频"));
  }
  const json& item = images->front();
  const json* file = json_member(item, "filename");
  const auto name = core::comfy::is_mp4_output(
      file && file->is_string() ? std::optional(file->get<std::string>()) : std::nullopt);
  if (!name) return fail(other_error("ComfyUI 视频文件名无效"));
  const json* type = json_member(item, "type");
  if (!type || *type != "output") return fail(other_error("ComfyUI 未返回输出文件"));
  auto video = job.record_path;
  // The path follows from the record's path alone, so each attempt for a job uses the same one;
  // the search for an earlier import below depends on that.
  video.replace_extension("mp4");
  QV_TRY(download_video(job, base, item, *name, video));
  // The download may have taken long, so the account is checked once more before anything enters
  // the library.
  QV_TRY(account_guard(job));
  std::string asset_id;
  // An earlier attempt may have ingested the video and failed before the record was saved. Reusing
  // that asset avoids a duplicate.
  if (auto earlier = QV_TRY(core::comfy::find_imported_video(job.db, video.string()))) {
    if (!QV_TRY(core::assets::get_asset(job.db, *earlier))) {
      return fail(other_error("已导入视频不存在"));
    }
    asset_id = *earlier;
  } else {
    const auto target = QV_TRY(core::projects::resolve_target_project(job.paths, job.data_folder,
                                                                      job.db, job.record.project));
    asset_id =
        QV_TRY(core::assets::ingest_generated_file(target, job.data_folder, job.db, video,
                                                   std::nullopt, core::comfy::kVideoSource, false))
            .id;
  }
  QV_TRY(core::projects::link_assets_to_project(job.db, job.record.project, {asset_id}));
  job.record.asset_id = asset_id;
  // Saved before the downloaded file is removed: once the asset id is stored, later queries answer
  // from the record and no longer need the file. A failed removal is ignored.
  QV_TRY(save(job));
  std::error_code ec;
  std::filesystem::remove(video, ec);
  ComfyVideoReply reply = status_reply("done", "视频已生成");
  reply.asset = QV_TRY(core::assets::get_asset(job.db, asset_id));
  reply.elapsed_ms = job.record.elapsed_ms;
  return reply;
}

}  // namespace

ComfyVideoReply status_reply(std::string status, std::string message) {
  return ComfyVideoReply{.status = std::move(status), .message = std::move(message)};
}

Result<void> submit_comfy_prompt(ComfyJob& job) {
  const auto& input = job.record.input;
  const auto base = QV_TRY(core::comfy::check_comfy_endpoint(input.endpoint));
  // Comes before the uploads, so a server that cannot run the workflow receives no images.
  QV_TRY(check_h3_workflow_nodes(job.client, base));
  const auto first = QV_TRY(
      upload_comfy_image(job.client, base, job.db, input.first_frame, job.request_id, "first"));
  std::optional<std::string> last;
  if (input.last_frame) {
    last = QV_TRY(upload_comfy_image(job.client, base, job.db, *input.last_frame, job.request_id,
                                     "last"))
               .name;
  }
  // Uses the names the server returned for the frames, and the decoded size of the first one. The
  // seed is drawn anew for this submission.
  const auto graph =
      QV_TRY(core::comfy::build_h3_workflow(input, first.name, last, core::comfy::draw_h3_seed(),
                                            job.request_id, std::pair{first.width, first.height}));
  QV_TRY(account_guard(job));
  // Saved before the post, because from here on the server may have the job. If the program
  // stopped in between with the flag unset, a query would call the job unsubmitted and a cancel
  // would report success without asking the server.
  job.record.submitted = true;
  QV_TRY(save(job));
  // The request id travels twice: as client_id, under which the progress watcher listens, and in
  // extra_data, which stays with the prompt.
  const json body = {
      {"prompt", graph},
      {"client_id", job.request_id},
      {"extra_data",
       {{core::comfy::kRequestIdKey, job.request_id}, {"workflow", core::comfy::kWorkflowId}}}};
  auto sent = job.client.send({.method = "POST",
                               .url = base + "/prompt",
                               .body = qv::json::write_compact(body).value_or("{}"),
                               .content_type = "application/json"});
  // No reply does not prove that nothing arrived. The record keeps submitted without a prompt id,
  // which sends later queries to lookup_prompt_id. The connection prefix is cut so that the text
  // speaks of an unknown result.
  if (!sent) {
    const auto& text = sent.error().text();
    const auto cause =
        text.starts_with(kNoConnectionPrefix) ? text.substr(kNoConnectionPrefix.size()) : text;
    return fail(other_error("提交结果未知：" + cause));
  }
  auto reply = qv::json::parse_json(sent->body);
  // Comes before the status test, so an error status with a body that is not JSON, such as a 502
  // page, also counts as unknown and is not recorded as a refusal.
  if (!reply) return fail(other_error("提交结果未知，请继续查询原任务"));
  if (sent->status >= 200 && sent->status <= 299) {
    const json* id = json_member(*reply, "prompt_id");
    if (!id || !id->is_string()) return fail(other_error("ComfyUI 提交结果未知，请继续取回原任务"));
    job.record.prompt_id = id->get<std::string>();
    return save(job);
  }
  const std::string failure = "ComfyUI 拒绝生成（" + std::to_string(sent->status) + " " +
                              comfy_reason_phrase(sent->status) + "）：" + compact_cut(*reply);
  // Only a readable reply with a status outside 200 to 299 is final; once it is stored, queries
  // answer "failed" without contacting the server.
  job.record.failure = failure;
  QV_TRY(save(job));
  return fail(other_error(failure));
}

Result<ComfyVideoReply> query_comfy_job(ComfyJob& job) {
  QV_TRY(account_guard(job));
  auto& r = job.record;
  // The settled states come first, so a job that has ended is answered even when ComfyUI is not
  // running.
  if (r.asset_id) {
    auto asset = QV_TRY(core::assets::get_asset(job.db, *r.asset_id));
    if (!asset) return fail(other_error("生成的视频已被删除"));
    auto reply = status_reply("done", "视频已生成");
    reply.asset = std::move(asset);
    reply.elapsed_ms = r.elapsed_ms;
    return reply;
  }
  if (r.cancelled) return status_reply("cancelled", "本机生成已取消");
  if (r.failure) return status_reply("failed", *r.failure);
  if (!r.submitted) return status_reply("failed", "尚未提交到 ComfyUI，请停止后重新运行");
  const auto base = QV_TRY(core::comfy::check_comfy_endpoint(r.input.endpoint));
  const auto state = QV_TRY(fetch_state(job, job.client, base));
  if (!r.prompt_id) {
    // A found id is saved at once. The state fetched for the search also serves the steps below,
    // as it holds the whole list, not a single entry.
    QV_TRY(lookup_prompt_id(job, state));
    if (!r.prompt_id) {
      return status_reply("unknown", "提交结果尚无法确认；继续只查找原任务，不会重复生成");
    }
  }
  const json* entry = history_entry(job, state);
  const json* status = entry_status(entry);
  const json* status_str = status ? json_member(*status, "status_str") : nullptr;
  if (status_str && *status_str == "error") {
    // Stored so that the reason survives the server dropping its history. `status` cannot be null
    // here, since status_str was read from it.
    r.failure = core::comfy::comfy_failure_default_text(core::comfy::comfy_failure_message(
        core::comfy::find_execution_failure(json_member(*status, "messages"))));
    QV_TRY(save(job));
    return status_reply("failed", *r.failure);
  }
  const json* completed = status ? json_member(*status, "completed") : nullptr;
  // Only a literal true counts as completed. A prompt missing from the history is looked for in
  // both queues, and one found nowhere is "unknown" without touching the record, so a later query
  // can still succeed.
  if (!completed || *completed != true) {
    if (queued_in(state, "queue_running", *r.prompt_id))
      return status_reply("running", "本机正在生成视频");
    if (queued_in(state, "queue_pending", *r.prompt_id))
      return status_reply("queued", "已加入本机队列");
    return status_reply("unknown", "原任务暂不可见，请确认 ComfyUI 仍在运行；不会自动重新提交");
  }
  // Kept in memory until import_video saves it together with the asset id; if the import fails,
  // the next query works it out again.
  r.elapsed_ms = core::comfy::parse_comfy_history_status(*entry, *r.prompt_id);
  return import_video(job, base, entry);
}

Result<ComfyVideoReply> cancel_comfy_job(ComfyJob& job) {
  QV_TRY(account_guard(job));
  auto& r = job.record;
  if (r.asset_id) return status_reply("done", "视频已完成，可取回已有结果");
  if (r.cancelled) return status_reply("cancelled", "本机生成已取消");
  // Nothing was posted, so marking the record is enough and no server is needed.
  if (!r.submitted) {
    r.cancelled = true;
    QV_TRY(save(job));
    return status_reply("cancelled", "已取消，未提交生成");
  }
  const auto base = QV_TRY(core::comfy::check_comfy_endpoint(r.input.endpoint));
  auto limits = job.client.limits();
  // Shortens each request of the loop to at most cancel_request, leaving the job's own client
  // unchanged.
  limits.request = std::min(limits.request, job.options.cancel_request);
  const ComfyHttpClient short_client(limits);
  bool confirmed = false;
  // Each round fetches fresh state and acts on it. An accepted cancel is not the end: the prompt
  // must also have left both queues before the job is recorded as cancelled.
  for (int round = 0;; ++round) {
    // With cancel_rounds at 3, rounds 0, 1 and 2 run in full and the fourth pass fails here. The
    // record stays uncancelled, so the user can ask again.
    if (round == job.options.cancel_rounds) {
      return fail(
          other_error("已请求中断，但 ComfyUI 仍在处理当前计算；尚未确认停止，请稍后再次停止"));
    }
    QV_TRY(account_guard(job));
    const auto state = QV_TRY(fetch_state(job, short_client, base));
    if (!r.prompt_id) {
      QV_TRY(lookup_prompt_id(job, state));
      if (!r.prompt_id) {
        return fail(
            other_error("未能确认原任务编号，无法确认已停止；请稍后再次停止，不会重新生成"));
      }
    }
    const json* status = entry_status(history_entry(job, state));
    const json* completed = status ? json_member(*status, "completed") : nullptr;
    const json* status_str = status ? json_member(*status, "status_str") : nullptr;
    // The video was finished first. Nothing is imported here; the next query does that.
    if (completed && *completed == true && status_str && *status_str == "success") {
      return status_reply("done", "视频已先于停止请求完成，可取回已有结果");
    }
    if (queued_in(state, "queue_running", *r.prompt_id) ||
        queued_in(state, "queue_pending", *r.prompt_id)) {
      auto url = net::parse_whatwg_url(base);
      if (!url || url->opaque_path) return fail(other_error("服务地址无效"));
      const std::string cancel_url = base + "/api/jobs/" + encoded(*r.prompt_id, false) + "/cancel";
      auto sent = short_client.send({.method = "POST", .url = cancel_url});
      if (!sent) return fail(other_error("取消请求失败：" + sent.error().text()));
      // Taken to mean that this server has no cancel call for single jobs, so further rounds would
      // not help.
      if (sent->status == 404) {
        return fail(other_error(
            "此 ComfyUI 版本不支持按任务安全中断，请更新 ComfyUI；当前任务尚未确认停止"));
      }
      if (sent->status < 200 || sent->status > 299) {
        return fail(other_error("取消请求失败：" + std::to_string(sent->status) + " " +
                                comfy_reason_phrase(sent->status)));
      }
      auto reply = qv::json::parse_json(sent->body);
      if (!reply) return fail(other_error("取消接口返回无效响应，尚未确认停止"));
      const json* cancelled = json_member(*reply, "cancelled");
      // Stays set across rounds: if round 0 gets the confirmation while the prompt still runs and
      // round 1 no longer sees it queued, the job counts as cancelled.
      if (cancelled && *cancelled == true) confirmed = true;
      std::this_thread::sleep_for(job.options.cancel_pause);
      continue;
    }
    // Reached only when the prompt is in neither queue. An error entry in the history also proves
    // that it stopped, even without a confirmed cancel.
    if (confirmed || (status_str && *status_str == "error")) {
      r.cancelled = true;
      QV_TRY(save(job));
      return status_reply("cancelled", "本机生成已中断");
    }
    // Gone, but with no proof of how it ended. Recording a cancel here could hide a video that was
    // still produced.
    return fail(other_error("原任务不在队列且没有完成记录，暂无法确认已停止；请稍后再次停止"));
  }
}

}  // namespace qv::comfy
