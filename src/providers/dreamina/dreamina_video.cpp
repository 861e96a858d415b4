/*
 * Submits a video task, polls it until its files are downloaded, and lists the models the CLI's
 * help names. submit_dreamina_video goes through three steps in a fixed order: it obtains a submit
 * id, announces it, and hands it to query_dreamina_video, which can also be called alone for a
 * task submitted earlier. The query owns a temporary folder that passes to the caller on success.
 * Whether a failed poll is repeated depends on the text of its error.
 */
#include "providers/dreamina/dreamina_video.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/async_process.h"
#include "providers/dreamina/dreamina_account.h"
#include "providers/dreamina/redact.h"
#include "support/ids.h"
#include "support/log.h"
#include "support/unicode.h"

namespace qv::providers::dreamina {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr unsigned kTransientRetries = 3;

// The decision rests on message text, so it must stay in step with kTaskTimedOut and with the
// wording used for a failed exit. "dreamina 退出 " counts only when one of the network phrases,
// matched with case, follows somewhere; a start failure ("启动 dreamina 失败：") matches neither prefix
// and is final.
bool is_transient(std::string_view message) {
  if (message.starts_with("dreamina 单次命令超时")) return true;
  if (!message.starts_with("dreamina 退出 ")) return false;
  for (std::string_view t : {"context deadline exceeded", "Client.Timeout exceeded", "i/o timeout",
                             "TLS handshake timeout", "connection reset by peer"}) {
    if (message.find(t) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<fs::path> collect_video_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // A folder that cannot be opened yields an empty list, and an error while advancing ends the
  // walk but keeps the files found so far.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    const auto status = it->symlink_status(kind_ec);
    if (kind_ec) continue;
    if (fs::is_symlink(status)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(status) || !is_video_reference(it->path())) continue;
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    // Empty files are left out, so a download that produced nothing but zero-byte files counts as
    // no video.
    if (!size_ec && size > 0) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

asio::awaitable<Result<DreaminaDownload>> query_dreamina_video(const fs::path& cli,
                                                               const std::string& submit_id,
                                                               DreaminaLimits limits) {
  const fs::path folder = new_download_folder("quorvelle-video-");
  std::error_code ec;
  if (fs::create_directories(folder, ec); ec) co_return fail(AppError::io(ec));
  // Every error return after this point goes through here, so that partial downloads go with the
  // folder. A failure to delete is ignored in favour of the error being reported.
  const auto failed = [&](AppError e) -> Result<DreaminaDownload> {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return fail(std::move(e));
  };
  // All polls share these arguments and this folder, so the scan on success also sees files that
  // an earlier run left there.
  const std::vector<std::string> args = {"query_result", "--submit_id", submit_id, "--download_dir",
                                         folder.string()};
  unsigned retries = 0;
  for (;;) {
    auto task = co_await parse_dreamina_task(cli, args, limits.task);
    if (task) {
      // A task that is no object, or has no gen_status, gives null here, which equals neither
      // known status and ends as an unknown one.
      const auto status =
          task->is_object() ? task->value("gen_status", nlohmann::json()) : nlohmann::json();
      if (status == "success") {
        auto files = collect_video_files(folder);
        if (files.empty()) {
          co_return failed(
              AppError::jimeng("视频任务成功但未下载到视频文件；保留 submit_id 可取回"));
        }
        co_return DreaminaDownload{std::move(files), folder};
      }
      // Waiting on an unfinished task uses up no retry and has no bound in this loop; it also does
      // not reset the retries already spent.
      if (status == "querying") {
        co_await platform::async_sleep(limits.poll_wait);
        continue;
      }
      // The task is redacted before it goes into the message, and the replace handler keeps dump
      // from throwing on invalid UTF-8.
      co_return failed(AppError::jimeng(
          "视频查询返回未知状态；保留 submit_id 可核对取回\n上游诊断：" +
          redact_json_value(*task).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
    if (!is_transient(task.error().text())) co_return failed(task.error());
    // With a limit of 3, the first three passing failures find retries at 0, 1 and 2 and wait; the
    // fourth finds 3 and gives up.
    if (retries >= kTransientRetries) {
      co_return failed(AppError::jimeng(
          fmt::format("视频结果查询暂时中断，已重试 {} "
                      "次；远端生成状态尚未确认。任务编号已保留，可稍后取回原任务，"
                      "无需重新生成。最后错误：{}",
                      kTransientRetries, format_app_error(task.error()))));
    }
    ++retries;
    log::logger("codex::jimeng")->info("即梦视频查询暂时中断，稍后续查原任务 retry={}", retries);
    co_await platform::async_sleep(limits.poll_wait);
  }
}

asio::awaitable<Result<DreaminaOutput>> submit_dreamina_video(
    const DreaminaCliProvider& provider, const DreaminaRequest& request,
    const DreaminaVideoOptions& options, const SubmitNotice& notice,
    const std::optional<std::string>& session_id, DreaminaLimits limits) {
  const auto start = std::chrono::steady_clock::now();
  auto args = build_dreamina_video_args(request, options);
  if (!args) co_return fail(args.error());
  auto task = co_await parse_dreamina_task(provider.cli, *args, limits.task);
  // A failed submit is returned without the retries a query gets: after a time-out the task may
  // already exist remotely, and a second submit could create another.
  if (!task) co_return fail(task.error());
  std::string submit_id;
  if (task->is_object()) {
    if (auto id = task->find("submit_id"); id != task->end() && id->is_string()) {
      submit_id = id->get<std::string>();
    }
  }
  // A missing id, one that is not a string and an empty one all end here, since nothing could be
  // queried without it.
  if (submit_id.empty()) {
    co_return fail(AppError::jimeng("视频提交未返回 submit_id；请到即梦核对任务，避免重复提交"));
  }
  bool listened = false;
  // The id is announced before the first query, so the listener has it even if polling later
  // fails. An empty notice or a false answer stops here, with the task already submitted.
  if (notice) listened = co_await notice(submit_id);
  if (!listened) {
    co_return fail(AppError::jimeng("视频任务状态通道已关闭"));
  }
  auto got = co_await query_dreamina_video(provider.cli, submit_id, limits);
  if (!got) co_return fail(got.error());
  DreaminaOutput out;
  out.text = fmt::format("[即梦 {}] 已生成 {} 个视频", options.model_version, got->files.size());
  out.files = std::move(got->files);
  out.session_id = session_id.value_or(submit_id);
  out.submit_id = submit_id;
  out.output_dir = got->dir;
  out.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count());
  co_return out;
}

asio::awaitable<Result<std::vector<DreaminaVideoModel>>> dreamina_video_models(
    const std::string& kind, DreaminaLimits limits) {
  // Checked first because kind becomes the first argument of the CLI call.
  if (!is_video_mode(kind)) co_return fail(AppError::jimeng("不支持此视频模式"));
  const std::vector<std::string> args{kind, "--help"};
  auto help = co_await query_dreamina_credit(args, limits);
  if (!help) co_return fail(help.error());
  auto models = parse_video_models(*help);
  // Help text without a recognised model is an error, so a successful result is never an empty
  // list.
  if (models.empty()) co_return fail(AppError::jimeng("无法读取官方视频模型，请更新即梦 CLI"));
  co_return models;
}

}  // namespace qv::providers::dreamina
