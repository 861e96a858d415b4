/*
 * Generates images in two stages: a submit run that yields a task id, then repeated query runs
 * that download into a new folder each time until images appear. The id is announced between the
 * stages, before any image exists. Error texts do double duty: they are shown to the user, and the
 * polling loop searches them for words that mean the task is over.
 */
#include "providers/dreamina/dreamina_images.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/assets/ingest.h"
#include "platform/async_process.h"
#include "providers/cli/system_error.h"
#include "providers/dreamina/redact.h"
#include "support/ids.h"
#include "support/unicode.h"

namespace qv::providers::dreamina {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// CLI output as messages quote it: redacted first, then trimmed and cut.
std::string quoted(std::string_view raw, std::size_t n) {
  // Redaction has to come before the cut, because a cut could split a secret and leave a piece the
  // redaction no longer recognizes.
  return trimmed_cut(redact_text(text::to_valid_utf8_lossy(raw)), n);
}

Result<std::string> read_submit(const DreaminaRun& run, std::chrono::milliseconds limit) {
  switch (run.end) {
    case DreaminaRun::End::kStartFailed:
      // `start_error` is dereferenced only for a run that failed to start.
      return fail(
          AppError::jimeng("启动 dreamina 失败: " + cli::system_error_text(*run.start_error) +
                           "（未安装/未登录？运行 `dreamina login`）"));
    case DreaminaRun::End::kTimedOut:
      return fail(AppError::jimeng("dreamina 提交超时（" + limit_text(limit) + "）"));
    case DreaminaRun::End::kExited:
      break;
  }
  const auto& o = run.output;
  if (!o.status.success()) {
    return fail(AppError::jimeng("dreamina 提交退出 " + platform::format_exit_status(o.status) +
                                 " | stderr: " + quoted(o.err, 500) +
                                 " | stdout: " + quoted(o.out, 300)));
  }
  // Only "{" starts the JSON here, so a log prefix such as "[INFO]" before the object is not taken
  // for an array.
  const JsonTail tail = read_json_tail(text::to_valid_utf8_lossy(o.out), "{");
  switch (tail.kind) {
    case JsonTail::Kind::kNoStart:
      return fail(AppError::jimeng("dreamina 提交输出无 JSON | stdout: " + quoted(o.out, 400)));
    case JsonTail::Kind::kEmpty:
      return fail(AppError::jimeng("dreamina 提交输出 JSON 为空"));
    case JsonTail::Kind::kMalformed:
      return fail(AppError::jimeng("dreamina 提交输出 JSON 解析失败: " + redact_text(tail.error) +
                                   " | stdout: " + quoted(o.out, 400)));
    case JsonTail::Kind::kValue:
      break;
  }
  const auto& v = tail.value;
  if (v.is_object()) {
    // Tested before the id, so a submit that already reports failure is not polled even if it
    // carries a submit_id.
    if (auto s = v.find("gen_status"); s != v.end() && *s == "fail") {
      return fail(
          AppError::jimeng("dreamina 生成失败（gen_status=fail） | stdout: " + quoted(o.out, 400)));
    }
    if (auto id = v.find("submit_id"); id != v.end() && id->is_string()) {
      return id->get<std::string>();
    }
  }
  return fail(AppError::jimeng("dreamina 提交输出未含 submit_id | stdout: " + quoted(o.out, 400)));
}

// Searches the whole formatted message, including the CLI output quoted in it: a query ending with
// "stderr: task not found" matches "not found" and stops the polling. The match is a plain,
// case-sensitive substring, so "failed" counts too. An error text added to the query path must
// avoid these words unless the task is really over.
bool is_final(const AppError& e) {
  const std::string shown = format_app_error(e);
  for (std::string_view word : {"无效", "not found", "不存在", "fail"}) {
    if (shown.find(word) != std::string::npos) return true;
  }
  return false;
}

asio::awaitable<Result<std::vector<fs::path>>> query_attempt(const fs::path& cli,
                                                             const std::string& submit_id,
                                                             const fs::path& folder,
                                                             DreaminaLimits limits) {
  const std::vector<std::string> args{"query_result", "--submit_id", submit_id, "--download_dir",
                                      folder.string()};
  const DreaminaRun run = co_await run_dreamina(cli, args, limits.task);
  // Start failures and time-outs leave here, so the exit status below belongs to a run that ended
  // by itself.
  if (auto e = run_failure(run, "启动 dreamina query_result 失败: ",
                           "dreamina query_result 超时（" + limit_text(limits.task) + "）")) {
    co_return fail(*e);
  }
  if (!run.output.status.success()) {
    co_return fail(AppError::jimeng("dreamina query_result 退出 " +
                                    platform::format_exit_status(run.output.status) +
                                    " | stderr: " + quoted(run.output.err, 500)));
  }
  // Files in the folder decide success, not what the CLI prints. A clean exit without images
  // therefore counts as a failed attempt, and its output is quoted so that `is_final` can see a
  // failure state in it.
  auto files = core::assets::collect_import_files(folder);
  if (!files.empty()) co_return files;
  co_return fail(AppError::jimeng("dreamina 未下载到图片（submit_id=" + submit_id +
                                  "） | query stdout: " + quoted(run.output.out, 300)));
}

}  // namespace

std::vector<std::string> build_dreamina_image_args(const DreaminaCliProvider& provider,
                                                   const DreaminaRequest& request) {
  std::vector<std::string> args;
  if (request.references.empty()) {
    args.push_back("text2image");
  } else {
    args.push_back("image2image");
    for (const auto& r : request.references) {
      args.push_back("--images");
      args.push_back(r.string());
    }
  }
  std::string prompt = request.prompt;
  // Transparency is asked for in the prompt text itself, not through an option of its own.
  if (request.transparent_background.value_or(false)) prompt += "\n（透明背景）";
  args.insert(args.end(), {"--prompt", prompt, "--model_version", provider.model_version});
  if (request.ratio) {
    // A ratio of nothing but white space is treated as not given, so no "--ratio" is passed.
    const auto ratio = text::trim_white_space(*request.ratio);
    if (!ratio.empty()) args.insert(args.end(), {"--ratio", std::string(ratio)});
  }
  // A missing count gives 1, as does 0; 25 is cut to 10.
  const std::uint32_t count = std::clamp<std::uint32_t>(request.image_count.value_or(1), 1, 10);
  args.insert(args.end(),
              {"--resolution_type", "2k", "--generate_num", std::to_string(count), "--poll", "1"});
  return args;
}

asio::awaitable<Result<std::vector<fs::path>>> query_dreamina_result(std::chrono::milliseconds wait,
                                                                     const fs::path& cli,
                                                                     const std::string& submit_id,
                                                                     unsigned attempts,
                                                                     DreaminaLimits limits) {
  std::optional<AppError> last;
  for (unsigned i = 0; i < attempts; ++i) {
    // A new folder for each attempt keeps files of an earlier, broken download from being counted
    // as this attempt's result.
    const fs::path folder = new_download_folder("quorvelle-dreamina-");
    std::error_code ec;
    // A placeholder, since a result must hold something; both branches below replace it.
    Result<std::vector<fs::path>> got = fail(AppError::other(""));
    if (fs::create_directories(folder, ec); ec) {
      // A folder that cannot be created is not tested for a final state; the loop waits and tries
      // again.
      got = fail(AppError::other("建临时目录失败: " + IoError::from_error_code(ec).display()));
    } else {
      got = co_await query_attempt(cli, submit_id, folder, limits);
      if (got) co_return got;
      // Removed before the final-state test, so a task that ended in failure leaves no folder
      // either. A removal error is ignored, and the attempt's own error is kept.
      fs::remove_all(folder, ec);
      if (is_final(got.error())) co_return got;
    }
    last = got.error();
    // The wait follows every failed attempt, the last one included: 30 attempts at 10 s add up to
    // 300 s on top of the runs themselves.
    co_await platform::async_sleep(wait);
  }
  // The last attempt's error is the most telling one. The text below is reached only when
  // `attempts` is 0.
  if (last) co_return fail(*last);
  co_return fail(AppError::jimeng("轮询超时，远端仍在生成"));
}

asio::awaitable<Result<DreaminaOutput>> submit_dreamina_images(
    const DreaminaCliProvider& provider, const DreaminaRequest& request, const SubmitNotice& notice,
    const std::optional<std::string>& session_id, DreaminaLimits limits) {
  // Taken before the submit run, so the reported time covers submitting, the notice and all
  // polling.
  const auto start = std::chrono::steady_clock::now();
  const auto args = build_dreamina_image_args(provider, request);
  const DreaminaRun run = co_await run_dreamina(provider.cli, args, limits.task);
  auto submit_id = read_submit(run, limits.task);
  if (!submit_id) co_return fail(submit_id.error());
  // A listener that went away does not stop the generation.
  if (notice) (void)co_await notice(*submit_id);
  auto files =
      co_await query_dreamina_result(limits.poll_wait, provider.cli, *submit_id, 30, limits);
  if (!files) co_return fail(files.error());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  DreaminaOutput out;
  out.text = fmt::format("[即梦] 生成 {} 张图", files->size());
  // `front()` relies on the query never succeeding with an empty list. The count and the folder
  // are read before the list is moved away on the next line.
  out.output_dir = files->front().parent_path();
  out.files = std::move(*files);
  // Without a session from the caller, the submit id serves as the session id.
  out.session_id = session_id.value_or(*submit_id);
  out.submit_id = *submit_id;
  // A negative duration is reported as 0, because the cast to an unsigned type would turn it into
  // a huge number.
  out.elapsed_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  co_return out;
}

}  // namespace qv::providers::dreamina
