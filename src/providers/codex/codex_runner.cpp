/*
 * Builds Codex CLI commands and runs them, for one text answer or for generated images. Both runs
 * start from cli_command, add their arguments through piped and hand the prompt over on standard
 * input. The text run captures the whole output and parses it afterwards, while the image run
 * reads events line by line through ImageRunPump and forwards messages as the child works. Both
 * ask codex_failure_detail about the outcome before they build a result. The image run also lists
 * the image folder before and after, under a process-wide lock, and reports the difference.
 */
#include "providers/codex/codex_runner.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/app_paths.h"
#include "platform/async_process.h"
#include "providers/codex/codex_events.h"
#include "providers/codex/profile.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace qv::providers::codex {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kStartHint = "（未安装/未登录？运行 `codex login`）";

// Only `text` is folded to lower case, so `suffix` must already be lower case: ".PNG" matches
// ".png", but a suffix of ".PNG" would match nothing.
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The equal-size test turns the suffix match into a whole-extension match. A file named just
// ".png" has an empty extension in std::filesystem and is turned down by the size check.
bool is_image_extension(const fs::path& p) {
  const std::string ext = p.extension().string();
  if (ext.size() < 2 || !text::is_valid_utf8(ext)) return false;
  for (std::string_view want : {".png", ".webp", ".jpg", ".jpeg"}) {
    if (ext.size() == want.size() && ends_with_ascii_ci(ext, want)) return true;
  }
  return false;
}

// "--json" is what makes the CLI print the events that CodexEventReader parses in both runs.
std::vector<std::string> exec_args() { return {"exec", "--skip-git-repo-check", "--json"}; }

void add_images(std::vector<std::string>& args, const std::vector<fs::path>& images) {
  for (const auto& image : images) {
    args.push_back("--image");
    args.push_back(image.string());
  }
}

AppError start_failed(const AppError& e) {
  return AppError::codex("启动 codex 失败: " + cli::system_error_text(e) + std::string(kStartHint));
}

AppError wait_failed(const AppError& e) {
  return AppError::codex("等待 codex 失败: " + cli::system_error_text(e));
}

AppError run_failed(const platform::ExitStatus& status, const std::string& detail) {
  return AppError::codex("codex 执行失败（" +
                         codex_exit_status_text(static_cast<std::uint32_t>(status.code)) + "） | " +
                         detail);
}

// Appends after what cli_command put in, so a text run ends up as: --plain, the executable, exec,
// --skip-git-repo-check, --json, then the images.
platform::ProcessOptions piped(platform::ProcessOptions command, std::vector<std::string> args) {
  for (auto& a : args) command.args.push_back(std::move(a));
  command.stdin_mode = platform::Stdio::Pipe;
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Pipe;
  return command;
}

// Holds references only, so the child, reader, events and sink must outlive run(). `read_error` is
// kept apart from the returned Result so that the caller can tell a failed read from a failed
// wait.
struct ImageRunPump {
  platform::ChildProcess& child;
  platform::AsyncPipeReader& out;
  CodexEventReader& events;
  CodexProgressSink& progress;
  std::optional<AppError> read_error;

  // Reads the output as it arrives, streams each agent message, then awaits the child.
  asio::awaitable<Result<platform::ExitStatus>> run() {
    for (;;) {
      auto line = co_await out.next_line();
      if (!line) {
        read_error = AppError::codex("读 codex 输出失败: " + cli::system_error_text(line.error()));
        // The caller waits for the prompt and stderr branches too; a child left alive could keep
        // its pipes open and delay this error until the deadline.
        child.kill_group();
        co_return fail(*read_error);
      }
      // A successful read without a line is the end of the output.
      if (!*line) break;
      // The message goes out before it is kept, waiting for room in the channel.
      if (auto message = events.read_line(**line)) co_await progress.send_delta(*message);
    }
    co_return co_await platform::async_wait_or_kill(child);
  }
};

// Truncates to whole milliseconds, so 1999.9 ms gives 1999; a negative span becomes 0 instead of
// wrapping to a huge unsigned number.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// The bare name keeps this call from failing, so a missing CLI shows up when a run is tried.
CodexCliProvider default_codex_provider() {
  auto found = codex::find_codex_binary();
  return CodexCliProvider{found ? found->string() : std::string("codex")};
}

platform::ProcessOptions cli_command(std::string_view executable) {
  platform::ProcessOptions command;
  // Without a data folder there is neither launcher nor profile: the empty program makes the
  // start fail rather than run some "cli-launcher" from PATH with the user's own login.
  auto launcher = platform::cli_launcher_path();
  command.program = launcher ? *launcher : fs::path();
  command.args = {"--plain", std::string(executable)};
  command.cli_launcher = true;
  (void)codex::isolate_codex_env(command);
  return command;
}

AppError codex_video_refused() {
  return AppError::other("此引擎不支持视频生成；请选择即梦 Seedance 2.5");
}

AppError invalid_session_id() { return AppError::codex("session_id 格式无效"); }

std::optional<fs::path> codex_generated_images_dir() {
  auto home = platform::codex_home_dir();
  if (!home) return std::nullopt;
  return *home / "generated_images";
}

// The static is initialised once, even with concurrent first calls, so every caller shares the
// same single permit.
std::shared_ptr<AsyncSemaphore> codex_image_run_lock() {
  static const auto lock = AsyncSemaphore::create(1);
  return lock;
}

void collect_image_files(const fs::path& folder, std::set<fs::path>& found) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that does not exist yet ends here too, which leaves the snapshot before a first image
  // run empty.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code kind_ec;
    // symlink_status looks at the entry itself, not at a link's target, so only real folders are
    // entered. A link to a file goes on to the extension test under its own name.
    const auto own = entry.symlink_status(kind_ec);
    if (kind_ec) continue;
    if (fs::is_directory(own)) {
      collect_image_files(entry.path(), found);
    } else if (fs::is_symlink(own) && entry.is_directory(kind_ec)) {
      continue;  // a linked folder may loop back
    } else if (is_image_extension(entry.path())) {
      found.insert(entry.path());
    }
  }
}

asio::awaitable<Result<CodexTextOutput>> run_codex_exec(CodexCliProvider provider,
                                                        CodexRunRequest request,
                                                        CodexRunTimings timings) {
  // Taken before the spawn, so elapsed_ms includes starting the child.
  const auto started = std::chrono::steady_clock::now();
  auto args = exec_args();
  add_images(args, request.images);
  auto child = platform::ChildProcess::spawn(piped(cli_command(provider.executable), args));
  if (!child) co_return fail(start_failed(child.error()));

  // The prompt is handed over inside the limit as well: a CLI that never reads it must not hold
  // the run for ever.
  auto ended = co_await (platform::async_capture(*child, std::move(request.prompt)) ||
                         platform::async_sleep(timings.text_run_limit));
  // Index 1 means the timer finished first; the || operator has then cancelled the capture.
  if (ended.index() == 1) co_return fail(AppError::codex("codex 执行超时（180s）"));
  auto captured = std::move(std::get<0>(ended));
  if (!captured) co_return fail(wait_failed(captured.error()));
  const std::string& out_text = captured->out;
  const std::string& err_text = captured->err;
  const platform::ExitStatus* status = &captured->status;

  CodexEventReader events;
  events.read_all(out_text);
  const std::string joined = events.joined_messages();
  const std::string stderr_text = text::to_valid_utf8_lossy(err_text);
  // Checked before any text is used: a run that printed messages can still count as failed, and
  // the exit status alone does not decide.
  if (auto detail =
          codex_failure_detail(events.tracker(), status->success(), !joined.empty(), stderr_text)) {
    co_return fail(run_failed(*status, *detail));
  }
  CodexTextOutput output;
  // Without agent messages the raw standard output is parsed as plain text, so output that holds
  // no such events can still give an answer.
  output.text =
      joined.empty() ? parse_codex_plain_output(text::to_valid_utf8_lossy(out_text)) : joined;
  output.session_id = events.thread_id();
  output.elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  co_return output;
}

asio::awaitable<Result<CodexImageOutput>> run_codex_image_exec(
    CodexCliProvider provider, CodexRunRequest request, CodexProgressSink& progress,
    std::optional<std::string> resume_thread_id, CodexRunTimings timings) {
  // A thread id must never reach the CLI as an option.
  if (resume_thread_id && (resume_thread_id->empty() || resume_thread_id->starts_with('-'))) {
    co_return fail(invalid_session_id());
  }
  // The permit comes before both the clock and the snapshot. Time spent queueing is therefore left
  // out of elapsed_ms, and files of the run ahead are already in `before` instead of looking new
  // here.
  auto permit = co_await codex_image_run_lock()->acquire();
  const auto started = std::chrono::steady_clock::now();
  const auto images_dir = codex_generated_images_dir();
  std::set<fs::path> before;
  if (images_dir) {
    // Walking the folder tree blocks, so it is handed to run_blocking to keep the coroutine's
    // executor free.
    before = co_await run_blocking([&] {
      std::set<fs::path> s;
      collect_image_files(*images_dir, s);
      return s;
    });
  }

  auto args = exec_args();
  // A resumed run reads: exec, --skip-git-repo-check, --json, resume, the images, the thread id,
  // "-". The final "-" stands where a prompt argument would go, since the prompt arrives on
  // standard input.
  if (resume_thread_id) args.push_back("resume");
  add_images(args, request.images);
  if (resume_thread_id) {
    args.push_back(*resume_thread_id);
    args.push_back("-");
  }
  auto child = platform::ChildProcess::spawn(piped(cli_command(provider.executable), args));
  if (!child) co_return fail(start_failed(child.error()));

  const auto ex = co_await asio::this_coro::executor;
  std::string err_text;
  auto err = platform::AsyncPipeReader::open(ex, child->stderr_fd());
  auto out = platform::AsyncPipeReader::open(ex, child->stdout_fd());
  // Standard output carries the events, so the run cannot go on without it. A missing stderr
  // reader is tolerated, as it only feeds error messages.
  if (!out) co_return fail(AppError::codex("无法获取 codex stdout"));
  auto drain_err = [&]() -> asio::awaitable<void> {
    if (err) (void)co_await err->read_all(err_text);
  };
  // A failed write is ignored here; the child's events and exit status decide the outcome.
  auto feed = [&]() -> asio::awaitable<void> {
    (void)co_await platform::async_write_stdin(*child, std::move(request.prompt));
  };

  CodexEventReader events;
  ImageRunPump pump{*child, *out, events, progress, std::nullopt};
  // The three branches must run together: a child blocked on a full stderr pipe, or on output
  // nobody reads while the prompt is still being written, would never finish. && waits for all of
  // them, and the timer covers the whole group.
  auto ended = co_await ((feed() && pump.run() && drain_err()) ||
                         platform::async_sleep(timings.image_run_deadline));
  if (ended.index() == 1) {
    // The child is ended first, then what it left in the stderr pipe is collected for the message.
    child->kill_and_wait();
    if (err) err->read_available(err_text);
    const std::string tail = trimmed_prefix(text::to_valid_utf8_lossy(err_text));
    const std::string detail =
        tail.empty() ? "codex 未输出 stderr；请在命令提示符运行 codex --version 和 codex login"
                     : "stderr: " + tail;
    co_return fail(AppError::codex("codex 生成超时（600s） | " + detail));
  }
  // The feed and drain branches return void, so the combined result is just the Result from
  // pump.run().
  auto status = std::move(std::get<0>(ended));
  // Must come before the status check: after a failed read `status` holds the same error, which
  // would otherwise be reported as a failed wait.
  if (pump.read_error) co_return fail(*pump.read_error);
  if (!status) co_return fail(wait_failed(status.error()));

  if (auto detail =
          codex_failure_detail(events.tracker(), status->success(), !events.messages().empty(),
                               text::to_valid_utf8_lossy(err_text))) {
    co_return fail(run_failed(*status, *detail));
  }

  // Files are compared by path alone: with a.png before and a.png, b.png after, only b.png is
  // reported, and a file rewritten under its old name does not count.
  std::vector<fs::path> fresh;
  if (images_dir) {
    fresh = co_await run_blocking([&] {
      std::set<fs::path> after;
      collect_image_files(*images_dir, after);
      std::vector<fs::path> out_files;
      for (const auto& p : after) {
        if (!before.contains(p)) out_files.push_back(p);
      }
      return out_files;  // std::set keeps them in path order
    });
  }
  const std::string joined = events.joined_messages();
  // A run that succeeded but left no new image is still a failure; the agent's reply is quoted
  // because it may say why.
  if (fresh.empty()) {
    const std::string reply = trimmed_prefix(joined);
    co_return fail(AppError::codex(
        "codex 未生成图片 | " +
        (reply.empty() ? std::string("codex 没有返回文字，也没有在 generated_images 中写入图片")
                       : "codex 回复：" + reply)));
  }
  CodexImageOutput output;
  output.text = joined;
  output.images = std::move(fresh);
  output.session_id = events.thread_id();
  output.elapsed_ms = ms_since(started);
  co_return output;
}

}  // namespace qv::providers::codex
