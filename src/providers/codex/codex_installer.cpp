/*
 * Installs the CLI from a standalone tarball, trying the configured registries in order, and turns
 * to npm only when all of them have failed. codex_install admits one install at a time, opens the
 * setup turn that carries the cancel signal, and turns the outcome into a health record;
 * install_codex_cli chooses the route. Downloads and unpacking run on blocking threads through
 * run_blocking while the coroutines await them. A cancel travels upwards as one particular
 * AppError, which ends the whole chain instead of leading to the next route.
 */
#include "providers/codex/codex_installer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "net/http_client.h"
#include "platform/app_paths.h"
#include "platform/async_process.h"
#include "providers/codex/codex_events.h"
#include "providers/codex/codex_runner.h"
#include "providers/codex/codex_tarball.h"
#include "providers/codex/profile.h"
#include "providers/codex/registry_documents.h"
#include "support/files.h"
#include "support/runtime.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace qv::providers::codex {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// 8u << 20 is 8388608 bytes, the limit given to the HTTP client for a registry document, which is
// read into memory whole.
constexpr std::size_t kDocumentMaxBytes = 8u << 20;
constexpr double kMiB = 1048576.0;

// A cancel is known only by equality with this one error value. A cancel path that returned any
// other error would count as an ordinary failure and start the next registry or npm.
bool is_cancel(const AppError& e) { return e == install_cancelled_error(); }

// Rounds to whole MiB for display: 10905190 bytes, about 10.4 MiB, becomes "10", and anything
// below half a MiB becomes "0".
std::string mib(std::uint64_t bytes) { return fmt::format("{:.0f}", bytes / kMiB); }

net::HttpGetOptions request(const CodexInstallConfig& config, std::string url) {
  net::HttpGetOptions o;
  o.url = std::move(url);
  o.timeout = config.request_timeout;
  o.https_only = true;  // downloaded code is run: never over a plain connection
  o.extra_ca_file = config.extra_ca_file;
  return o;
}

std::string http_status_text(long status, const std::string& url) {
  // The URL ends up in messages shown to the user, so it goes through redact_url first.
  return fmt::format("HTTP {}（{}）", status, net::redact_url(url));
}

// GETs a registry document; `fetch_failed` prefixes a failure to get it.
Result<std::string> fetch_document(const CodexInstallConfig& config, std::string url,
                                   std::string_view fetch_failed) {
  auto got = net::http_get_body(request(config, url), kDocumentMaxBytes);
  if (!got) return fail(AppError::codex(std::string(fetch_failed) + got.error().text()));
  // An HTTP error status comes back as a normal response, so it needs its own check beside the one
  // for a failed request.
  if (got->status >= 400) {
    return fail(AppError::codex(std::string(fetch_failed) + http_status_text(got->status, url)));
  }
  return std::move(got->body);
}

// The tarball download, on a blocking thread: streamed to `file`, progress whenever the whole
// percent changes, stopped when `cancelled` turns true.
struct Download {
  std::string url;
  fs::path file;
  // Called on the blocking thread during the download, not on the coroutine's executor.
  CodexEventEmitter emit;
  // Shared with the watcher in download_tarball, which sets it; the HTTP callbacks only read it.
  std::shared_ptr<std::atomic<bool>> cancelled;
  CodexInstallConfig config;

  Result<void> operator()() const {
    UniqueFd fd;
    // The callbacks can answer only true or false, so a local file error is kept here until the
    // request has returned.
    std::optional<AppError> stopped;
    std::optional<std::uint64_t> length;
    std::uint64_t written = 0;
    std::optional<int> last_percent;
    bool head_seen = false;
    long status = 0;

    net::HttpSink sink;
    sink.on_head = [&](const net::HttpGetHead& head) {
      head_seen = true;
      status = head.status;
      // Stops before the file is opened, so the body of an error page is never written as a
      // tarball.
      if (head.status >= 400) return false;
      length = head.content_length;
      if (length) {
        emit_codex_setup_progress(emit, "开始下载，约 " + mib(*length) + " MB", 0);
      } else {
        emit_codex_setup_progress(emit, "开始下载…", std::nullopt);
      }
      // The file name is the same for each attempt, so O_TRUNC is needed to drop what an earlier,
      // possibly longer download left. O_CLOEXEC keeps the descriptor out of programs started
      // meanwhile.
      const int raw = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (raw < 0) {
        stopped = AppError::codex("创建临时文件失败: " + IoError::from_errno(errno).display());
        return false;
      }
      fd = UniqueFd(raw);
      return true;
    };
    sink.on_chunk = [&](std::string_view chunk) {
      if (cancelled->load()) return false;
      if (auto w = files::write_all(files::real_file_env(), fd.get(), chunk); !w) {
        stopped = w.error();
        return false;
      }
      written += chunk.size();
      // An unknown or zero length gives no percentage, which also avoids a division by zero.
      if (length && *length > 0) {
        // Multiplying first keeps the integer division useful: 30 of 120 bytes gives 25, while
        // dividing first would give 0. 100 is held back because checking and unpacking still
        // follow; the caller reports 99 and 100 itself.
        const int percent = static_cast<int>(written * 100 / *length);
        if (percent < 100 && percent != last_percent) {
          last_percent = percent;
          emit_codex_setup_progress(
              emit, fmt::format("下载中 {}%（{}/{} MB）", percent, mib(written), mib(*length)),
              percent);
        }
      }
      return true;
    };
    // Gives the client a way to notice a cancel that does not depend on a chunk arriving.
    sink.keep_going = [&] { return !cancelled->load(); };

    auto got = net::http_get(request(config, url), sink);
    // The order of these checks goes from the known cause to the general one. A callback that
    // returned false has also ended the request, so looking at `got` first could hide a full disk,
    // a cancel or an HTTP status behind a plain transfer error.
    if (stopped) return fail(*stopped);
    if (cancelled->load()) return fail(install_cancelled_error());
    if (head_seen && status >= 400) {
      return fail(AppError::codex("下载失败: " + http_status_text(status, url)));
    }
    if (!got) {
      const std::string text = got.error().text();
      // Once a response head has arrived the transfer was interrupted; before that it never began.
      return fail(AppError::codex((head_seen ? "下载中断: " : "下载失败: ") + text));
    }
    // Closed by hand because a write error may show only at close, which the destructor could not
    // report. release() comes first so that the descriptor is not closed twice.
    if (::close(fd.release()) != 0) return fail(AppError::io_errno(errno));
    return {};
  }
};

// Races the download against the cancel signal. The blocking thread cannot be interrupted from
// here, so the watcher sets the shared flag and the thread stops when a callback next reads it.
asio::awaitable<Result<void>> download_tarball(Download download, codex::CancelSignal& cancel) {
  auto cancelled = download.cancelled;
  auto watch = [&cancel, cancelled]() -> asio::awaitable<void> {
    (void)co_await cancel.wait();
    cancelled->store(true);
  };
  // Captured by reference: the race below ends only once both sides have (GCC 12 also destroys
  // class-type values moved into a coroutine's argument twice).
  auto fetch = run_blocking([&download] { return download(); });
  // Index 0 of the result is the download's own outcome, index 1 the watcher.
  auto raced = co_await (std::move(fetch) || watch());
  // The watcher winning means the download saw the flag and stopped.
  if (raced.index() == 1) co_return fail(install_cancelled_error());
  co_return std::get<0>(std::move(raced));
}

// One registry's full attempt: version, package for this platform, tarball, check and unpacking,
// then a trial run. Each step needs the result of the one before, and the first failure ends the
// attempt and leaves the decision about another route to install_codex_cli.
asio::awaitable<Result<void>> standalone_attempt(const std::string& base,
                                                 const CodexEventEmitter& emit,
                                                 codex::CancelSignal& cancel,
                                                 const CodexInstallConfig& config) {
  emit_codex_setup_progress(emit, "正在获取最新版本…", std::nullopt);
  // The lambda may capture by reference because it is awaited at once, which keeps this frame and
  // the caller's arguments alive.
  auto version = co_await run_blocking([&]() -> Result<std::string> {
    auto body = QV_TRY(fetch_document(config, latest_version_url(base), "获取版本信息失败: "));
    return read_latest_version(body);
  });
  if (!version) co_return fail(version.error());
  auto package = co_await run_blocking([&]() -> Result<CodexPlatformPackage> {
    auto body = QV_TRY(fetch_document(config, platform_package_url(base, *version, config.platform),
                                      "获取平台包信息失败: "));
    return read_platform_package(body);
  });
  if (!package) co_return fail(package.error());

  const auto app_data = platform::app_data_dir();
  if (!app_data) co_return fail(AppError::codex("无法定位应用数据目录"));
  const fs::path folder = *app_data / "codex-cli.download";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return fail(AppError::io(ec));

  const fs::path tarball = folder / "codex.tgz";
  Download download{package->tarball, tarball, emit, std::make_shared<std::atomic<bool>>(false),
                    config};
  auto fetched = co_await download_tarball(std::move(download), cancel);
  if (!fetched) co_return fail(fetched.error());
  emit_codex_setup_progress(emit, "下载完成，校验中…", 99);

  std::optional<Result<void>> unpacked;
  // An exception during unpacking becomes an ordinary error, so the next registry or npm still
  // gets its turn.
  try {
    unpacked = co_await run_blocking(
        [&] { return verify_and_extract_codex_tarball(tarball, *app_data, package->integrity); });
  } catch (const std::exception& e) {
    co_return fail(AppError::codex(std::string("安装任务异常退出: ") + e.what()));
  }
  if (!*unpacked) co_return fail(unpacked->error());

  // Unpacking without an error is not enough: the CLI must also be found by the usual lookup and
  // answer "--version" within the limit before the attempt counts.
  const auto cli = codex::find_codex_binary();
  if (!cli) co_return fail(AppError::codex("安装完成但未找到 codex 二进制"));
  std::string executable = cli->string();
  const bool runs =
      co_await codex::codex_version_runs(std::move(executable), config.version_check_limit);
  if (!runs) co_return fail(AppError::codex("安装的 codex 无法执行（--version 失败）"));
  emit_codex_setup_progress(emit, "codex " + *version + " 安装完成", 100);
  co_return Result<void>{};
}

// Reads one of npm's streams line by line, sending each line on as progress. After a line that
// is not UTF-8 the rest is still read, so that npm never blocks on a full pipe, but dropped.
asio::awaitable<std::vector<std::string>> read_output_lines(platform::AsyncPipeReader& reader,
                                                            const CodexEventEmitter& emit) {
  std::vector<std::string> lines;
  bool dropping = false;
  for (;;) {
    auto line = co_await reader.next_line();
    // A failed read and the end of the stream both end the loop, and the lines gathered so far are
    // returned.
    if (!line || !*line) break;
    if (dropping) continue;
    std::string text = std::move(**line);
    // Lines may end in "\r\n"; without this a stray "\r" would reach the progress display.
    if (text.ends_with('\r')) text.pop_back();
    if (!text::is_valid_utf8(text)) {
      dropping = true;
      continue;
    }
    emit_codex_setup_progress(emit, text, std::nullopt);
    lines.push_back(std::move(text));
  }
  co_return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

asio::awaitable<Result<void>> npm_fallback(const fs::path& npm, const CodexEventEmitter& emit,
                                           codex::CancelSignal& cancel,
                                           const CodexInstallConfig& config) {
  platform::ProcessOptions options;
  options.program = npm;
  options.args = {"install", "-g", kCodexPackage};
  options.stdout_mode = platform::Stdio::Pipe;
  options.stderr_mode = platform::Stdio::Pipe;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) {
    co_return fail(AppError::codex("启动 npm 失败: " + codex::system_error_text(child.error())));
  }
  const auto ex = co_await asio::this_coro::executor;
  auto out = platform::AsyncPipeReader::open(ex, child->stdout_fd());
  auto err = platform::AsyncPipeReader::open(ex, child->stderr_fd());
  if (!out || !err)
    co_return fail(
        AppError::codex("等待 npm 失败: " + codex::system_error_text((!out ? out : err).error())));
  // The && operators run the wait and both readers together, so npm cannot stall on a pipe that
  // nobody empties. The || operators add the two early ends: index 0 means npm ended and both
  // streams were read, 1 a cancel, 2 the time limit.
  auto ran = co_await ((platform::async_wait_or_kill(*child) && read_output_lines(*out, emit) &&
                        read_output_lines(*err, emit)) ||
                       cancel.wait() || platform::async_sleep(config.npm_limit));
  // On the three early ends, dropping `child` ends npm.
  if (ran.index() == 1) co_return fail(install_cancelled_error());
  if (ran.index() == 2) co_return fail(AppError::codex("npm 安装超时（180s），请重试或检查网络"));
  auto& [status, out_lines, err_lines] = std::get<0>(ran);
  if (!status) {
    co_return fail(AppError::codex("等待 npm 失败: " + codex::system_error_text(status.error())));
  }
  if (!status->success()) {
    // Standard output comes before standard error, and the joined text is cut to
    // kCodexErrorMaxChars scalar values.
    const std::string excerpt =
        codex::trimmed_prefix(join_lines(out_lines) + "\n" + join_lines(err_lines));
    co_return fail(
        AppError::codex("npm 安装失败（退出 " +
                        codex::codex_exit_status_text(static_cast<std::uint32_t>(status->code)) +
                        "）| " + excerpt));
  }
  // Exit code 0 only says that npm was content; its global folder may lie outside the places this
  // program searches.
  if (!codex::find_codex_binary()) {
    co_return fail(AppError::codex("npm 安装已完成但未找到 codex，请重启应用使其进入 PATH"));
  }
  co_return Result<void>{};
}

}  // namespace

void emit_codex_setup_progress(const CodexEventEmitter& emit, const std::string& line,
                               std::optional<int> percent) {
  emit(codex::kSetupProgressEvent,
       {{"stage", "install"},
        {"line", line},
        {"percent", percent ? nlohmann::json(*percent) : nlohmann::json(nullptr)}});
}

AppError install_cancelled_error() { return codex::setup_cancelled_error(); }

std::optional<fs::path> find_npm_binary() {
  // A non-blank environment value wins over PATH and is not checked here; a wrong path shows up
  // when npm is started.
  if (const char* set = std::getenv(kNpmBinaryEnv); set && !text::is_blank(set)) {
    return fs::path(set);
  }
  return platform::find_in_path("npm");
}

// Tries the registries in order and returns at the first success or cancel. `remembered` is
// overwritten each time, so with two failing registries the message names the second. An empty
// list leads straight to the npm step.
asio::awaitable<Result<void>> install_codex_cli(CodexEventEmitter emit, codex::CancelSignal& cancel,
                                                CodexInstallConfig config) {
  std::string remembered;
  for (const auto& base : config.registries) {
    auto attempt = co_await standalone_attempt(base, emit, cancel, config);
    if (attempt) co_return attempt;
    if (is_cancel(attempt.error())) co_return attempt;
    remembered = base + ": " + format_app_error(attempt.error());
  }
  const AppError standalone = AppError::codex("独立版下载安装失败（" + remembered + "）");
  const auto npm = find_npm_binary();
  // Without npm the standalone error is the final one, since it is the only cause there is to
  // show.
  if (!npm) co_return fail(standalone);
  emit_codex_setup_progress(
      emit, "独立版下载失败，回退 npm 安装…（" + format_app_error(standalone) + "）", std::nullopt);
  co_return co_await npm_fallback(*npm, emit, cancel, config);
}

asio::awaitable<Result<cli::CliHealth>> codex_install(codex::CodexSetup& setup,
                                                      CodexEventEmitter emit,
                                                      CodexInstallConfig config) {
  // exchange tests and sets in one step, so of two calls at the same moment only one goes on. The
  // guard below is created after this check; otherwise a refused call would clear the flag of the
  // install that is running.
  if (setup.install_running.exchange(true)) {
    co_return fail(AppError::codex("Codex 安装正在进行中"));
  }
  // Clears the flag on every way out, including an exception or the destruction of the suspended
  // coroutine.
  struct Running {
    std::atomic<bool>& flag;
    ~Running() { flag.store(false); }
  } running{setup.install_running};
  Result<void> installed;
  {
    // The turn ends with this block, before the health event is sent. The signal belongs to the
    // turn, so the install has to be awaited inside the block.
    codex::SetupTurn turn(setup.slot);
    auto run = install_codex_cli(emit, turn.signal, std::move(config));
    installed = co_await std::move(run);
  }
  if (installed) {
    emit(codex::kHealthChangedEvent, nullptr);
    co_return cli::CliHealth::healthy();
  }
  const AppError& e = installed.error();
  if (is_cancel(e)) co_return fail(e);
  // Failures other than a cancel come back as a successful Result holding an unhealthy record.
  // Codex errors already carry a finished message and give their bare text; other kinds go through
  // format_app_error.
  if (e.kind() == AppError::Kind::Codex) co_return cli::CliHealth::unhealthy(e.text());
  co_return cli::CliHealth::unhealthy(format_app_error(e));
}

}  // namespace qv::providers::codex
