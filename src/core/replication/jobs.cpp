/*
 * Creates replication jobs, runs them and hands out their results. An analyze or rewrite job is
 * validated, stored, claimed in the shared running set and run by a spawned coroutine that submits
 * to the cloud proxy and polls it; a generate job is only stored, and its progress is derived
 * later from the generation task and the database. The stored record carries the progress between
 * runs: submissionPending is written before a submission and remoteTaskId after it, so a resumed
 * job finds its cloud task instead of paying for a second one. The claim on an id is released
 * last, after the outcome is stored.
 */
#include "core/replication/jobs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/assets/asset.h"
#include "core/generation/task_queue.h"
#include "core/replication/cases.h"
#include "core/replication/records.h"
#include "db/database.h"
#include "media/tools.h"
#include "platform/process.h"
#include "support/base64.h"
#include "support/digest.h"
#include "support/file_env.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/runtime.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace qv::core::replication {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxRewriteChars = 50000;
// 35 MiB: 35 * 1024 * 1024 = 36,700,160. It limits the file itself; base64 later makes it a third
// longer, up to about 48.9 million characters.
constexpr std::uint64_t kMaxProxyBytes = 36'700'160;
constexpr char kPendingRefusal[] = "提交结果尚未确认，请恢复原 Cloud 任务，不能重复提交";
constexpr char kKeyNotFound[] = "尚未查到原 Cloud 任务，请稍后重查，不会重复提交";
constexpr char kNotGenerated[] = "视频尚未生成";

// Built from the record id alone, so the same key can be formed again after a restart to look up a
// submission whose answer was lost. Record "abc" gives "replication:abc".
std::string idempotency_key(std::string_view id) { return "replication:" + std::string(id); }

// Accepts whole JSON numbers only: with 4 to 12, 8 passes while 8.0 and "8" do not. The unsigned
// case comes first because is_number_integer() is also true for unsigned values, and a huge one
// would turn negative as int64. `lo` must not be negative, or its cast to unsigned becomes a huge
// bound.
bool is_whole_in(const json& v, std::int64_t lo, std::int64_t hi) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n >= static_cast<std::uint64_t>(lo) && n <= static_cast<std::uint64_t>(hi);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n >= lo && n <= hi;
  }
  return false;
}

// What a create reads of the page's data besides the members it copies as sent.
struct JobRequest {
  std::string operation;
  // Kept as JSON, like product and duration below, so that the create can tell the types apart:
  // only a text names a case, null means no product, and a duration must be a whole number.
  json case_id;
  std::string reference_id;
  std::optional<std::string> source_analysis_id;
  std::optional<std::string> source_rewrite_id;
  json product;
  json duration;
  std::string ratio;
  std::optional<std::vector<json>> tags;
  std::optional<std::vector<json>> scenes;
  std::optional<std::vector<json>> selling_points;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("JobRequest"), lenient("operation", &JobRequest::operation),
      lenient("caseId", &JobRequest::case_id), lenient("referenceId", &JobRequest::reference_id),
      lenient("sourceAnalysisId", &JobRequest::source_analysis_id),
      lenient("sourceRewriteId", &JobRequest::source_rewrite_id),
      lenient("product", &JobRequest::product), lenient("duration", &JobRequest::duration),
      lenient("ratio", &JobRequest::ratio), lenient("tags", &JobRequest::tags),
      lenient("scenes", &JobRequest::scenes),
      lenient("sellingPoints", &JobRequest::selling_points));
};

// A product as a job keeps it, once its texts are checked.
struct JobProduct {
  std::string id;
  std::string name;
  std::string description;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("JobProduct"), lenient("id", &JobProduct::id),
      lenient("name", &JobProduct::name), lenient("description", &JobProduct::description));
};

// The members a new job starts with, after those copied from the page's data.
struct NewJob {
  std::string id;
  std::string project_id;
  std::string state;
  std::string created_at;
  std::string updated_at;
  std::string message;
  std::string error;
  std::string analysis;
  std::string rewrite_original_text;
  std::string rewritten_text;
  std::optional<std::string> remote_task_id;
  bool submission_pending = false;
  std::optional<std::string> output_asset_id;
  std::string model;
  std::string api_base;
  std::optional<std::string> generation_job_id;  // generate jobs only
  std::optional<std::string> generation_turn_key;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("NewJob"), lenient("id", &NewJob::id),
      lenient("projectId", &NewJob::project_id), lenient("state", &NewJob::state),
      lenient("createdAt", &NewJob::created_at), lenient("updatedAt", &NewJob::updated_at),
      lenient("message", &NewJob::message), lenient("error", &NewJob::error),
      lenient("analysis", &NewJob::analysis),
      lenient("rewriteOriginalText", &NewJob::rewrite_original_text),
      lenient("rewrittenText", &NewJob::rewritten_text),
      lenient("remoteTaskId", &NewJob::remote_task_id),
      lenient("submissionPending", &NewJob::submission_pending),
      lenient("outputAssetId", &NewJob::output_asset_id), lenient("model", &NewJob::model),
      lenient("apiBase", &NewJob::api_base),
      ::qv::json::field("generationJobId", &NewJob::generation_job_id,
                        ::qv::json::kDefault | ::qv::json::kOmitWhenEmpty),
      ::qv::json::field("generationTurnKey", &NewJob::generation_turn_key,
                        ::qv::json::kDefault | ::qv::json::kOmitWhenEmpty));
};

// The texts a rewrite is made from, of the page's data or of the stored job.
struct RewriteSource {
  std::string input_text;
  std::string rewrite_direction;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("RewriteSource"), lenient("inputText", &RewriteSource::input_text),
      lenient("rewriteDirection", &RewriteSource::rewrite_direction));
};

// A reply of the cloud's understand proxy.
struct CloudError {
  std::optional<std::string> message;
  static constexpr auto json_record =
      ::qv::json::record(lenient_record("CloudError"), lenient("message", &CloudError::message));
};
struct CloudReply {
  std::optional<std::string> job_id;
  std::optional<std::string> status;
  std::optional<std::string> text;
  std::optional<CloudError> error;
  json charge;  // stored as sent
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("CloudReply"), lenient("job_id", &CloudReply::job_id),
      lenient("status", &CloudReply::status), lenient("text", &CloudReply::text),
      lenient("error", &CloudReply::error), lenient("charge", &CloudReply::charge));
};

// What a generate job reads of its generation task's payload.
struct GenerationPayload {
  std::string project_id;
  json submit_id;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("GenerationPayload"), lenient("project_id", &GenerationPayload::project_id),
      lenient("submit_id", &GenerationPayload::submit_id));
};

// The data of save-result and export, besides what save-result checks as sent.
struct ResultRequest {
  std::string id;
  std::string path;
  static constexpr auto json_record =
      ::qv::json::record(lenient_record("ResultRequest"), lenient("id", &ResultRequest::id),
                         lenient("path", &ResultRequest::path));
};

// Replaces record[key] with the trimmed labels; an absent value leaves the record untouched. The
// limit counts entries as sent, before blank ones are dropped, while the 200 characters are
// counted after trimming. For example, ["  a ", " "] needs a limit of at least 2 and is stored as
// ["a"]. Duplicates are kept.
Result<void> copy_labels(json& record, const std::optional<std::vector<json>>& value,
                         const char* key, std::size_t limit) {
  if (!value) return {};
  if (value->size() > limit) return fail(AppError::other("标签数量超限"));
  json kept = json::array();
  for (const auto& entry : *value) {
    if (!entry.is_string()) return fail(AppError::other("标签必须为文字"));
    const auto trimmed = text::trim_white_space(entry.get_ref<const std::string&>());
    if (text::scalar_count(trimmed) > 200) return fail(AppError::other("标签最多 200 字"));
    if (!trimmed.empty()) kept.push_back(std::string(trimmed));
  }
  record[key] = std::move(kept);
  return {};
}

// The failure text a record stores: the error's display text with its kind's prefix.
std::string stored_error_text(const AppError& e);

// The record's stored `state` after a run that failed.
void record_failure(const JobContext& ctx, const std::string& id, const AppError& error) {
  (void)update_replication_record(
      ctx.store, id,
      json{{"state", "failed"}, {"error", stored_error_text(error)}, {"message", "未完成"}});
}

// Statuses that keep the run polling. Any other status except "succeeded", an empty one included,
// ends the run as failed, so a new intermediate status has to be added here.
bool is_pending_status(const std::string& status) {
  return status == "queued" || status == "leased" || status == "running" || status == "uploading" ||
         status == "cancel_requested";
}

std::optional<std::string> error_message_of(const CloudReply& reply) {
  return reply.error ? reply.error->message : std::nullopt;
}

// What the steps of an analysis share: the reference video, the proxy file to write in the job's
// own folder, and the hash and duration from the reference record.
struct AnalysisInput {
  fs::path video;
  fs::path proxy;
  std::string hash;
  json duration;
};

Result<AnalysisInput> prepare_analysis_input(const fs::path& root, const json& r) {
  const auto job = read_record<JobRecord>(r);
  auto stored = QV_TRY(load_reference_record(root, job.reference_id, job.project_id));
  auto folder = QV_TRY(check_replication_record_id(root, job.id));
  auto reference = read_record<ReferenceRecord>(stored);
  return AnalysisInput{reference.path, folder / "analysis-input.mp4", std::move(reference.hash),
                       std::move(reference.duration)};
}

// Turns the finished proxy into the request's video member. Hashing the source again after the
// transcode catches a file that was replaced before or during it, so the analysis matches the
// reference on record. The size is checked before the file is read into memory.
Result<json> make_analysis_proxy(const AnalysisInput& in) {
  auto again = QV_TRY(hash_file_sha256(in.video));
  if (again != in.hash) return fail(AppError::other("转码期间参考视频改变"));
  std::error_code ec;
  const auto size = fs::file_size(in.proxy, ec);
  if (ec) return fail(AppError::io(ec));
  if (size > kMaxProxyBytes) return fail(AppError::other("分析代理超过 35 MiB"));
  auto bytes = QV_TRY(files::read_file_bytes(in.proxy));
  return json{{"mime", "video/mp4"}, {"base64", b64::encode(bytes)}, {"duration", in.duration}};
}

}  // namespace

// Writes a small silent copy of the first video stream at 10 frames per second. The filter fits
// the picture into 640x640 and keeps its shape: 1920x1080 becomes 640x360, and 1080x1920 becomes
// 360x640. Sides are made even because H.264 with 4:2:0 colour needs it. An existing proxy from an
// earlier run is overwritten (-y), and ffmpeg never waits for input (-nostdin).
Result<void> write_analysis_proxy(const fs::path& video, const fs::path& proxy,
                                  std::chrono::milliseconds limit) {
  auto ffmpeg = QV_TRY(media::resolve_media_tool(media::MediaTool::FFmpeg));
  platform::ProcessOptions o;
  o.program = ffmpeg;
  o.args = {"-hide_banner",
            "-loglevel",
            "error",
            "-nostdin",
            "-y",
            "-i",
            video.string(),
            "-map",
            "0:v:0",
            "-an",
            "-vf",
            "scale=640:640:force_original_aspect_ratio=decrease:force_divisible_by=2,fps=10",
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-crf",
            "25",
            "-movflags",
            "+faststart",
            proxy.string()};
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  auto run = QV_TRY(platform::run_process(o, {.timeout = limit, .output_cap = 64 * 1024}));
  // Checked before the exit status, so that a run ended by the limit is reported as a timeout and
  // not as a bad video.
  if (run.timed_out) return fail(AppError::other("分析代理转码超时"));
  if (!run.status.success()) return fail(AppError::other("分析代理转码失败，请检查视频与 FFmpeg"));
  return {};
}

namespace {

// JSON built outside the coroutine bodies: GCC 12 miscompiles braced JSON literals in them.
json message_change(const char* text) { return json{{"message", text}}; }

json get_request_of(const json& record) {
  return json{{"action", "get"}, {"job_id", read_record<JobRecord>(record).remote_task_id}};
}

json get_by_key_request(std::string_view id) {
  return json{{"action", "get-by-key"}, {"idempotency_key", idempotency_key(id)}};
}

json create_request(std::string_view id, bool analysis) {
  return json{{"action", "create"},
              {"idempotency_key", idempotency_key(id)},
              {"operation", analysis ? "video-analysis" : "text-rewrite"},
              {"image", nullptr}};
}

json rewrite_body(const json& r, const std::string& text) {
  auto job = read_record<JobRecord>(r);
  return json{{"inputText", text},
              {"persona", std::move(job.persona)},
              {"rules", std::move(job.rules)},
              {"product", std::move(job.product)}};
}

// Stored just before the submission. From then on a record without a remote id means that the
// cloud may already have the job.
json pending_change() {
  return json{{"submissionPending", true}, {"message", "正在提交 Quorvelle Cloud"}};
}

// Stores the id and clears the pending mark in one change, so that no stored state in between has
// lost both.
json remote_change(const std::string& job_id) {
  return json{{"remoteTaskId", job_id}, {"submissionPending", false}};
}

// A rewrite stores its text twice: rewrittenText may be edited later by save_replication_result,
// while rewriteOriginalText keeps what the cloud returned and shows a later job that this source
// is complete.
json success_change(bool analysis, const CloudReply& reply, const std::string& text) {
  const json& charge = reply.charge;
  if (analysis) {
    return json{{"state", "analyzed"},
                {"analysis", text},
                {"message", "分析完成"},
                {"error", ""},
                {"charge", charge}};
  }
  return json{{"state", "rewritten"},  {"rewriteOriginalText", text},
              {"rewrittenText", text}, {"message", "改写完成"},
              {"error", ""},           {"charge", charge}};
}

// One run of an analyze or rewrite job: find or submit the cloud task, then poll until it ends.
// Returning an error leaves it to run_replication_cloud_job to store the failure. The parameters
// are references, so the caller must keep both alive until this coroutine is done. File and store
// work goes through run_blocking, and each call is awaited before the locals its lambda captures
// can go away.
asio::awaitable<Result<void>> execute_replication_cloud_job(const JobContext& ctx,
                                                            const std::string& id) {
  Runtime& rt = *ctx.runtime;
  const fs::path root = ctx.store.root;
  auto loaded = co_await run_blocking(rt, [&] { return read_replication_record(root, id); });
  json r = QV_CO_TRY(std::move(loaded));
  const auto job = read_record<JobRecord>(r);
  const bool analysis = job.operation == "analyze";

  json reply;
  // A known remote id means the job was submitted by an earlier run; asking for its status
  // replaces the whole submission.
  if (!text_of(job.remote_task_id).empty()) {
    auto status_answer = co_await ctx.proxy(get_request_of(r));
    reply = QV_CO_TRY(std::move(status_answer));
  } else {
    // Pending without a remote id: an earlier submission has an unknown outcome, and a second
    // create could run the job twice. resume_replication_job looks the task up by its key before
    // it comes here.
    if (job.submission_pending) co_return fail(AppError::other(kPendingRefusal));
    json create = create_request(id, analysis);
    if (analysis) {
      auto noted_proxy_step = co_await run_blocking(rt, [&] {
        return update_replication_record(ctx.store, id, message_change("正在制作无音轨分析代理"));
      });
      QV_CO_TRY(std::move(noted_proxy_step));
      auto prepared = co_await run_blocking(rt, [&] { return prepare_analysis_input(root, r); });
      auto input = QV_CO_TRY(std::move(prepared));
      const auto limit = ctx.options.ffmpeg_limit;
      auto proxy_written = co_await run_blocking(
          rt, [&] { return write_analysis_proxy(input.video, input.proxy, limit); });
      QV_CO_TRY(std::move(proxy_written));
      auto proxy_video = co_await run_blocking(rt, [&] { return make_analysis_proxy(input); });
      create["video"] = QV_CO_TRY(std::move(proxy_video));
    } else {
      auto text = QV_CO_TRY(build_rewrite_input(r));
      create["rewrite"] = rewrite_body(r, text);
    }
    // Must be stored before the request leaves. If the process ends or the proxy call fails after
    // this point, the mark survives and the next run refuses to submit again. Everything that can
    // fail locally, such as the transcode, comes earlier and leaves the job free to be submitted
    // later.
    auto marked_pending = co_await run_blocking(
        rt, [&] { return update_replication_record(ctx.store, id, pending_change()); });
    QV_CO_TRY(std::move(marked_pending));
    auto submitted = co_await ctx.proxy(std::move(create));
    reply = QV_CO_TRY(std::move(submitted));
    const auto created = read_record<CloudReply>(reply);
    if (!created.job_id) {
      // Polling with a null id could never find the job; the key does.
      auto found_by_key = co_await ctx.proxy(get_by_key_request(id));
      reply = QV_CO_TRY(std::move(found_by_key));
      const auto found = read_record<CloudReply>(reply);
      // The pending mark stays set on this way out, so the job can only go on through another
      // lookup by key.
      if (found.job_id.value_or("").empty()) co_return fail(AppError::other(kKeyNotFound));
    }
  }
  const auto submitted_reply = read_record<CloudReply>(reply);
  if (const auto& job_id = submitted_reply.job_id) {
    auto stored_remote = co_await run_blocking(
        rt, [&] { return update_replication_record(ctx.store, id, remote_change(*job_id)); });
    // The updated record replaces the old one because the polls below take the remote id from it;
    // the record loaded at the start of a first run has none.
    r = QV_CO_TRY(std::move(stored_remote));
  }

  for (int count = 0;; ++count) {
    // Counts the replies examined, the first one included: with max_replies 3, replies 0, 1 and 2
    // are read and count 3 ends the run. The remote id is stored by then, so a resume goes on
    // waiting for the same task.
    if (count >= ctx.options.max_replies) {
      co_return fail(AppError::other("本次等待已结束，可稍后恢复原任务"));
    }
    const auto answer = read_record<CloudReply>(reply);
    const std::string status = answer.status.value_or("");
    if (is_pending_status(status)) {
      auto noted_waiting = co_await run_blocking(rt, [&] {
        return update_replication_record(ctx.store, id,
                                         message_change("Cloud 正在处理，可关闭面板，结果会保存"));
      });
      QV_CO_TRY(std::move(noted_waiting));
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor, ctx.options.poll_interval);
      co_await timer.async_wait(asio::use_awaitable);
      auto polled = co_await ctx.proxy(get_request_of(r));
      reply = QV_CO_TRY(std::move(polled));
      continue;
    }
    if (status == "succeeded") {
      const std::string text = answer.text.value_or("");
      // A success without text is treated as a failure, so that no record is marked analyzed or
      // rewritten with an empty result.
      if (text::is_blank(text)) co_return fail(AppError::other("Cloud 未返回结果或结果已过期"));
      auto stored_success = co_await run_blocking(rt, [&] {
        return update_replication_record(ctx.store, id, success_change(analysis, answer, text));
      });
      QV_CO_TRY(std::move(stored_success));
      co_return Result<void>{};
    }
    // Reached by every status that is neither pending nor "succeeded"; the cloud's own message is
    // preferred over the general one.
    std::string failure = error_message_of(answer).value_or("Cloud 任务未完成；可查询原任务");
    co_return fail(AppError::other(std::move(failure)));
  }
}

std::string stored_error_text(const AppError& e) { return format_app_error(e); }

// Copies into a hidden file in the destination's folder, which keeps the final rename within one
// directory: "/v/out.mp4" is first written as "/v/.out.mp4.", a fresh ULID and ".tmp".
Result<void> copy_replacing(const fs::path& from, const fs::path& to) {
  // A failed copy must leave the chosen file as it was: copy beside it, then rename over it.
  auto& env = files::real_file_env();
  const fs::path tmp =
      to.parent_path() / ("." + to.filename().string() + "." + ids::new_ulid() + ".tmp");
  auto copied = [&]() -> Result<void> {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(AppError::io_errno(errno));
    UniqueFd in_fd(in);
    auto out_fd = QV_TRY(files::create_exclusive(env, tmp));
    QV_TRY(files::copy_fd(env, in_fd.get(), out_fd.get()));
    // The bytes are flushed before the rename, so that after a crash the final name does not stand
    // for data that never reached the disk.
    if (env.fsync(out_fd.get()) != 0) return fail(AppError::io_errno(errno));
    std::error_code ec;
    fs::rename(tmp, to, ec);
    if (ec) return fail(AppError::io(ec));
    return {};
  }();
  // One place cleans up for every early return of the lambda. The removal's own error is ignored,
  // so the caller gets the error of the copy.
  if (!copied) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  return copied;
}

}  // namespace

// Joins the reference text and the trimmed direction under headings; with a blank direction the
// text is used alone, unchanged. The limit applies to the joined result, so the 16 characters of
// headings and line breaks count too: 49,980 of text and 10 of direction make 50,006 and are
// refused. It is called on the page's data at creation and again on the stored record when the job
// runs, and both must give the same text.
Result<std::string> build_rewrite_input(const json& o) {
  const auto source = read_record<RewriteSource>(o);
  const std::string direction(text::trim_white_space(source.rewrite_direction));
  const std::string& input = source.input_text;
  std::string result =
      direction.empty() ? input : "【参考文本】\n" + input + "\n\n【改写方向】\n" + direction;
  if (text::scalar_count(result) > kMaxRewriteChars) {
    return fail(AppError::other("参考文本与改写方向合计不能超过 50000 字"));
  }
  return result;
}

// Validates the page's data, builds the record and stores it. Nothing is written until all checks
// have passed, so a refused request leaves no record behind. Analyze and rewrite jobs are started
// at once; a generate job is returned for its generation to be started elsewhere.
Result<json> create_replication_job(const JobContext& ctx, std::string_view project_id,
                                    const json& data) {
  const fs::path& root = ctx.store.root;
  QV_TRY(check_text_length(data, "title", 100));
  const auto request = read_record<JobRequest>(data);
  const std::string& operation = request.operation;
  if (operation != "analyze" && operation != "rewrite" && operation != "generate") {
    return fail(AppError::other("未知操作"));
  }
  json record = json::object();
  // Only the members listed here are taken from the page, so it cannot set state, remoteTaskId or
  // other members that the program keeps. Values are copied as sent; product and the three label
  // lists are replaced below by their checked forms.
  for (const char* key :
       {"operation", "caseId", "title", "referenceId", "sourceAnalysisId", "sourceRewriteId",
        "inputText", "rewriteDirection", "persona", "rules", "product", "prompt", "duration",
        "ratio", "tags", "scenes", "sellingPoints", "provider"}) {
    if (const json* v = raw_field(data, key); v != nullptr) record[key] = *v;
  }
  if (const json& product = request.product; !product.is_null()) {
    QV_TRY(check_text_length(product, "id", 100));
    QV_TRY(check_text_length(product, "name", 100));
    QV_TRY(check_text_length(product, "description", 8000));
    // Passing through JobProduct keeps id, name and description and drops whatever else the page
    // sent with the product.
    record["product"] = record_document(read_record<JobProduct>(product));
  }
  QV_TRY(copy_labels(record, request.tags, "tags", 50));
  QV_TRY(copy_labels(record, request.scenes, "scenes", 30));
  QV_TRY(copy_labels(record, request.selling_points, "sellingPoints", 30));
  if (operation == "analyze") {
    auto reference = QV_TRY(load_reference_record(root, request.reference_id, project_id));
    record["reference"] = mark_interrupted_jobs(*ctx.store.shared, std::move(reference));
  }
  // For a job of any operation that names a case, the case must already have its reference video
  // and the request must name the same one. A job without a case skips this.
  if (request.case_id.is_string()) {
    auto found =
        QV_TRY(load_replication_case(root, request.case_id.get<std::string>(), project_id));
    const std::string case_ref = read_record<RecordLinks>(found).reference_id;
    if (case_ref.empty() || case_ref != request.reference_id) {
      return fail(AppError::other("请先获取本任务的参考视频"));
    }
    QV_TRY(load_reference_record(root, case_ref, project_id));
  }
  if (operation == "rewrite") {
    QV_TRY(check_text_length(data, "inputText", 50000));
    QV_TRY(check_text_length(data, "persona", 8000));
    QV_TRY(check_text_length(data, "rules", 16000));
    // Called for its length check alone; the run builds the text again from the stored record.
    QV_TRY(build_rewrite_input(data));
    record["frameReference"] = QV_TRY(parse_frame_reference(data));
  }
  // A source must have its result: an analysis its text, a rewrite its original text.
  if (request.source_analysis_id) {
    auto loaded = QV_TRY(load_record_for_project(root, *request.source_analysis_id, project_id));
    if (read_record<JobRecord>(loaded).analysis.empty()) {
      return fail(AppError::other("来源记录尚未完成"));
    }
  }
  if (request.source_rewrite_id) {
    auto loaded = QV_TRY(load_record_for_project(root, *request.source_rewrite_id, project_id));
    if (read_record<JobRecord>(loaded).rewrite_original_text.empty()) {
      return fail(AppError::other("来源记录尚未完成"));
    }
  }
  if (operation == "generate") {
    QV_TRY(check_text_length(data, "prompt", 12000));
    QV_TRY(check_text_length(request.product, "name", 100));
    const std::string& ratio = request.ratio;
    const bool ratio_ok = ratio == "16:9" || ratio == "9:16" || ratio == "1:1" || ratio == "4:3" ||
                          ratio == "3:4" || ratio == "21:9";
    // The duration must be a whole number from 4 to 12, so 4.5 and "8" are refused as well as 3
    // and 13.
    if (!is_whole_in(request.duration, 4, 12) || !ratio_ok) {
      return fail(AppError::other("视频参数无效"));
    }
  }
  const std::string id = new_replication_record_id();
  NewJob made;
  made.id = id;
  made.project_id = project_id;
  made.state = "queued";
  made.created_at = now_rfc3339(*ctx.store.clock);
  made.updated_at = now_rfc3339(*ctx.store.clock);
  made.model = "Quorvelle Cloud";
  made.api_base = "Quorvelle Cloud";
  if (operation == "generate") {
    made.state = "generating";
    // Derived from the record id, so track_replication_generation can find the generation task by
    // it. The turn key is a second fresh id, and an output must match both.
    made.generation_job_id = "replication-" + id;
    made.generation_turn_key = new_replication_record_id();
  }
  json stamped = record_document(made);
  // Applied after the copied members, so the program's own values would win over any of the same
  // name.
  for (auto& [key, value] : stamped.items()) record[key] = std::move(value);
  QV_TRY(write_record_atomically(ctx.store, record));
  if (operation == "generate") return record;
  return start_replication_cloud_run(ctx, id);
}

// Claims the id in the running set before anything else, so at most one run per record exists in
// this process. When the id is already claimed, the current record is returned and no second run
// starts. Once the coroutine is spawned, the claim is its to release.
Result<json> start_replication_cloud_run(const JobContext& ctx, std::string_view id) {
  ReplicationShared& shared = *ctx.store.shared;
  if (!shared.insert_running(id)) {
    auto record = QV_TRY(read_replication_record(ctx.store.root, id));
    return mark_interrupted_jobs(shared, std::move(record));
  }
  auto updated = update_replication_record(ctx.store, id, json{{"state", "queued"}, {"error", ""}});
  if (!updated) {
    // No coroutine will run to release the claim, and with it left in place every later start
    // would be taken for one already running.
    shared.remove_running(id);
    return fail(std::move(updated).error());
  }
  ctx.runtime->spawn(run_replication_cloud_job(ctx, std::string(id)));
  return mark_interrupted_jobs(shared, std::move(*updated));
}

// Takes its arguments by value because it is spawned and outlives the caller that started it. It
// turns an error or a std::exception into a stored failure, then releases the claim on the id.
asio::awaitable<void> run_replication_cloud_job(JobContext ctx, std::string id) {
  Result<void> outcome;
  try {
    outcome = co_await execute_replication_cloud_job(ctx, id);
  } catch (const std::exception& e) {
    outcome = fail(AppError::other(e.what()));
  }
  // Handled after the try block because C++ does not allow co_await inside a catch handler.
  if (!outcome) {
    const AppError error = outcome.error();
    try {
      co_await run_blocking(*ctx.runtime, [&] {
        record_failure(ctx, id, error);
        return 0;
      });
    } catch (...) {
    }
  }
  // Released only after the failure is stored; otherwise a resumed run could start first and have
  // its new state overwritten by this old failure.
  ctx.store.shared->remove_running(id);
}

// Brings a generate record up to date from the generation task and the database, in the returned
// copy only; nothing is stored here. Other operations come back unchanged. While the task is under
// way the state stays as stored. A task reported as "done" changes only the message: the state
// becomes "completed" once an output asset is found, which also outweighs a missing or failed
// task.
Result<json> track_replication_generation(db::Database& db, json record) {
  const auto job = read_record<JobRecord>(record);
  if (job.operation != "generate") return record;
  const std::string& job_id = job.generation_job_id;
  auto task = QV_TRY(generation::get_task(db, job_id));
  if (!task) {
    record["state"] = "interrupted";
    record["message"] = "尚未确认生成提交，请在画板会话中检查，不会自动重复生成";
  } else {
    auto payload = QV_TRY(::qv::json::parse_json_result(task->payload));
    auto generation = read_record<GenerationPayload>(payload);
    if (generation.project_id != job.project_id) {
      return fail(AppError::other("生成任务项目不匹配"));
    }
    record["remoteTaskId"] = std::move(generation.submit_id);
    record["message"] = task->status == "done" ? "生成完成" : "生成进度见画板会话";
    if (task->status == "failed" || task->status == "cancelled") {
      record["state"] = "failed";
      record["error"] = task->error.value_or("生成未完成，可回到会话查询原任务");
    }
  }
  std::vector<std::string> ids;
  {
    // The inner block releases the connection before get_asset below is given the same database.
    // The query asks for both the job id and the turn key, so an output made under the same job by
    // another turn is not taken.
    auto conn = db.lock();
    ids = QV_TRY(conn.query_all(
        "SELECT DISTINCT asset_id FROM analyses WHERE kind='generation_meta' AND "
        "json_extract(payload,'$.job_id')=?1 AND json_extract(payload,'$.turn_key')=?2",
        [](const db::Statement& s) { return s.get_text(0); }, job_id, job.generation_turn_key));
  }
  if (!ids.empty()) {
    auto asset = QV_TRY(assets::get_asset(db, ids.front()));
    if (asset) {
      record["outputAssetId"] = ids.front();
      record["outputPath"] = asset->store_path ? json(*asset->store_path) : json(nullptr);
      // Read from the record again, as the branches above may have changed the state. One that is
      // still "imported" here is kept, since it is the later stage.
      if (read_record<JobRecord>(record).state != "imported") record["state"] = "completed";
    }
  }
  return record;
}

Result<json> list_replication_jobs(const JobContext& ctx, std::string_view project_id) {
  auto records = QV_TRY(load_project_records(ctx.store.root, project_id));
  std::vector<json> jobs;
  for (auto& r : records) {
    const std::string kind = read_record<RecordHead>(r).kind;
    // Jobs carry no kind of their own and are found by leaving out the other kinds, so a new kind
    // of record in the same store has to be added here or it is listed as a job.
    if (kind == "reference" || kind == "douyin" || kind == "case") continue;
    auto tracked = QV_TRY(track_replication_generation(*ctx.db, std::move(r)));
    jobs.push_back(mark_interrupted_jobs(*ctx.store.shared, std::move(tracked)));
  }
  sort_by_created_at(jobs, /*newest_first=*/true);
  return json(std::move(jobs));
}

// Restarts an analyze or rewrite job that stopped, without submitting it twice. The arguments are
// values because the coroutine may suspend after its caller has returned. A generate job is
// refused, as its task is not run from here.
asio::awaitable<Result<json>> resume_replication_job(JobContext ctx, std::string project_id,
                                                     json data) {
  Runtime& rt = *ctx.runtime;
  const std::string id = read_record<RecordRequest>(data).id;
  auto loaded = co_await run_blocking(
      rt, [&] { return load_record_for_project(ctx.store.root, id, project_id); });
  auto record = QV_CO_TRY(std::move(loaded));
  const auto job = read_record<JobRecord>(record);
  if (job.operation == "generate") {
    co_return fail(AppError::other("请在原生成会话中恢复视频任务"));
  }
  // The state is judged on the marked view, not on the stored record, which may still show
  // progress from a run that no longer exists.
  const auto view = mark_interrupted_jobs(*ctx.store.shared, record);
  const std::string state = read_record<RecordHead>(view).state;
  if (state != "failed" && state != "interrupted" && state != "queued") {
    co_return fail(AppError::other("该记录无需恢复，请新建版本"));
  }
  // The outcome of the submission is unknown, so the cloud is asked by key first. A found id is
  // stored, which also clears the pending mark, and the new run then goes straight to polling.
  // When nothing is found the record stays pending and no run starts.
  if (job.submission_pending && text_of(job.remote_task_id).empty()) {
    auto found_by_key = co_await ctx.proxy(get_by_key_request(id));
    auto answer = QV_CO_TRY(std::move(found_by_key));
    const std::string job_id = read_record<CloudReply>(answer).job_id.value_or("");
    if (job_id.empty()) co_return fail(AppError::other(kKeyNotFound));
    auto stored_remote = co_await run_blocking(
        rt, [&] { return update_replication_record(ctx.store, id, remote_change(job_id)); });
    QV_CO_TRY(std::move(stored_remote));
  }
  co_return start_replication_cloud_run(ctx, id);
}

// Stores the user's edits of a finished rewrite. Only rewrittenText changes, so the cloud's text
// remains in rewriteOriginalText; the first-frame prompt and the frame reference are changed only
// when the page sends them.
Result<json> save_replication_result(const JobContext& ctx, std::string_view project_id,
                                     const json& data) {
  const std::string id = read_record<ResultRequest>(data).id;
  auto record = QV_TRY(load_record_for_project(ctx.store.root, id, project_id));
  if (read_record<JobRecord>(record).state != "rewritten") {
    return fail(AppError::other("只能编辑已完成的改写结果"));
  }
  QV_TRY(check_text_length(data, "text", 50000));
  json change = {{"rewrittenText", data["text"]}};
  if (const json* prompt = raw_field(data, "firstFramePrompt"); prompt != nullptr) {
    // The type is tested first because get_ref throws on a value that is not a text.
    if (!prompt->is_string() || text::scalar_count(prompt->get_ref<const std::string&>()) > 12000)
      return fail(AppError::other("首帧提示词不能超过 12000 字"));
    change["firstFramePrompt"] = *prompt;
  }
  if (raw_field(data, "frameReference") != nullptr) {
    change["frameReference"] = QV_TRY(parse_frame_reference(data));
  }
  return update_replication_record(ctx.store, id, change);
}

Result<json> export_replication_output(const JobContext& ctx, std::string_view project_id,
                                       const json& data) {
  const auto request = read_record<ResultRequest>(data);
  auto record = QV_TRY(load_record_for_project(ctx.store.root, request.id, project_id));
  // The output path is worked out by the tracking, not written when the job is created, so the
  // record must be tracked before it is read.
  record = QV_TRY(track_replication_generation(*ctx.db, std::move(record)));
  const std::string output = read_record<JobRecord>(record).output_path;
  if (output.empty()) return fail(AppError::other(kNotGenerated));
  QV_TRY(check_text_length(data, "path", 32768));
  const fs::path destination = request.path;
  // Exporting onto the output itself needs no copy. The comparison is on the path text alone:
  // "/v/a/../out.mp4" equals "/v/out.mp4", while symbolic links are not followed.
  if (destination.lexically_normal() == fs::path(output).lexically_normal()) return json(true);
  QV_TRY(copy_replacing(output, destination));
  return json(true);
}

// Labels the generated asset, links it to its job in the database and marks the record imported.
// The database is committed before the record is written: if the second step fails, the import can
// be repeated, because the inserts ignore rows that already exist.
Result<json> import_replication_output(const JobContext& ctx, std::string_view project_id,
                                       const json& data) {
  const std::string id = read_record<RecordRequest>(data).id;
  auto record = QV_TRY(load_record_for_project(ctx.store.root, id, project_id));
  record = QV_TRY(track_replication_generation(*ctx.db, std::move(record)));
  const auto job = read_record<JobRecord>(record);
  const std::string& asset_id = job.output_asset_id;
  if (asset_id.empty()) return fail(AppError::other(kNotGenerated));

  // Held until the return, so no other holder of this lock can change the record between its
  // reload and its write below.
  std::lock_guard lock(ctx.store.shared->write_lock());
  std::vector<std::string> labels{"#ai生成"};
  for (const auto* list : {&job.tags, &job.scenes, &job.selling_points}) {
    if (!*list) continue;
    for (const auto& entry : **list) {
      if (!entry.is_string()) continue;
      const auto trimmed = text::trim_white_space(entry.get_ref<const std::string&>());
      if (trimmed.empty()) continue;
      if (text::scalar_count(trimmed) > 200) return fail(AppError::other("标签过长"));
      labels.emplace_back(trimmed);
    }
  }
  // The largest set a create can store: the fixed label plus 50 tags, 30 scenes and 30 selling
  // points, 1 + 50 + 30 + 30 = 111.
  if (labels.size() > 111) return fail(AppError::other("标签过多"));
  // Written out before the transaction opens, so a failure here leaves the database untouched. It
  // holds the record as tracked above, before this import marks it.
  auto payload = ::qv::json::write_compact(record);
  if (!payload) return fail(AppError::other("json: " + payload.error()));
  {
    // The block must end before the tracking at the end of this method, which locks the database
    // again.
    auto conn = ctx.db->lock();
    auto tx = QV_TRY(conn.transaction(db::TxMode::Immediate));
    for (const auto& label : labels) {
      // The id comes from the label's hash, so the same label always gives the same row. The link
      // below goes by name, so a tag that already bears this name under another id is linked too.
      QV_TRY(tx.execute("INSERT OR IGNORE INTO tags(id,name,source) VALUES(?1,?2,'replication')",
                        "replication-" + digest::sha256_hex(label), label));
      QV_TRY(tx.execute(
          "INSERT OR IGNORE INTO asset_tags(asset_id,tag_id) SELECT ?1,id FROM tags WHERE name=?2",
          asset_id, label));
    }
    QV_TRY(
        tx.execute("INSERT OR IGNORE INTO analyses(id,asset_id,kind,payload) "
                   "VALUES(?1,?2,'replication_source',?3)",
                   "replication-" + id, asset_id, *payload));
    QV_TRY(tx.commit());
  }
  // Loaded afresh because `record` holds members added by the tracking, such as outputPath, which
  // are worked out on each read and are not meant to be stored by this step.
  auto stored = QV_TRY(load_record_for_project(ctx.store.root, id, project_id));
  stored["state"] = "imported";
  stored["outputAssetId"] = asset_id;
  QV_TRY(write_record_atomically(ctx.store, stored));
  if (ctx.assets_changed) ctx.assets_changed();
  auto tracked = QV_TRY(track_replication_generation(*ctx.db, std::move(stored)));
  return mark_interrupted_jobs(*ctx.store.shared, std::move(tracked));
}

}  // namespace qv::core::replication
