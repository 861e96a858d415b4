/*
 * Installs the pinned CLI build: it streams the download into a temporary file while hashing it,
 * and renames that file over the target only when size and SHA-256 match the pin. The coroutine
 * side holds a place in the setup slot and waits for a cancel, while a blocking thread does the
 * network and file work; a shared atomic flag links the two. Once the file is in place, a
 * `version` run decides which health is returned.
 */
#include "providers/dreamina/dreamina_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>

#include "net/http_client.h"
#include "platform/app_paths.h"
#include "providers/cli/system_error.h"
#include "providers/dreamina/dreamina_cli.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/runtime.h"
#include "support/unique_fd.h"

// The pinned vendor build, set per release by the build (cmake -DQV_DREAMINA_PIN_SIZE=...
// -DQV_DREAMINA_PIN_SHA256=...); without it the install refuses.
#ifndef QV_DREAMINA_PIN_URL
#define QV_DREAMINA_PIN_URL \
  "https://lf3-static.bytednsdoc.com/obj/eden-cn/dreamina_cli_beta/dreamina_cli_linux_amd64"
#endif
#ifndef QV_DREAMINA_PIN_SIZE
#define QV_DREAMINA_PIN_SIZE 0
#endif
#ifndef QV_DREAMINA_PIN_SHA256
#define QV_DREAMINA_PIN_SHA256 ""
#endif

namespace qv::providers::dreamina {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr char kTargetName[] = "dreamina";
constexpr char kCannotRun[] = "dreamina 下载完成但无法执行；请重启应用后再试";

AppError cancelled_error() { return AppError::jimeng("已取消"); }

void progress(const DreaminaEventEmitter& emit, std::string line) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
  // listeners get "line" and "stage" as keys.
  emit(kSetupProgressEvent, nlohmann::json{{"line", std::move(line)}, {"stage", "install"}});
}

// A code not listed gives empty text and the message then ends at the number: "HTTP 404 Not
// Found", but "HTTP 418".
std::string reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return {};
  }
}

// The download on a blocking thread: streamed into `tmp`, stopped past the pinned size, checked
// against the pin at the end. Any body that is not the pinned build is deleted.
// One install at a time touches the temporary file (DreaminaSetup::install_file).
struct Download {
  DreaminaPin pin;
  fs::path tmp;
  fs::path target;
  DreaminaEventEmitter emit;
  // Set by the watcher in `download`, and read by the transfer callbacks and by the checks after
  // the transfer.
  std::shared_ptr<std::atomic<bool>> cancelled;
  // Borrowed, like `file_lock`: both must outlive the blocking run, which holds because
  // `dreamina_install` awaits that run before it returns.
  const DreaminaInstallConfig* config;
  std::mutex* file_lock;

  Result<void> operator()() const {
    // An install that was pushed aside may still be winding down on its own thread. The newer one
    // waits for it here, on a blocking thread, so the event loop is not held up.
    std::lock_guard hold(*file_lock);
    return fetch_and_place();
  }

  // Only the verified file becomes executable, and only then replaces the old CLI.
  Result<void> fetch_and_place() const {
    UniqueFd fd;
    crypto_hash_sha256_state sha;
    crypto_hash_sha256_init(&sha);
    // The callbacks can only answer false, so the reason for stopping is left here and read after
    // the transfer.
    std::optional<AppError> stopped;
    std::optional<std::uint64_t> total;
    std::uint64_t written = 0;
    std::uint64_t last_percent = 0;
    long status = 0;
    bool head_seen = false;
    bool unverified = false;

    net::HttpSink sink;
    sink.on_head = [&](const net::HttpGetHead& head) {
      head_seen = true;
      status = head.status;
      // Refused before the file is opened, so an error page never reaches the disk. `stopped`
      // stays empty, and the message is built later from `status`.
      if (status < 200 || status > 299) return false;
      total = head.content_length;
      // Mode 0600 keeps the unchecked file from being executable, O_TRUNC drops what a failed
      // attempt left behind, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
      const int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (raw < 0) {
        stopped = AppError::jimeng("创建临时文件失败: " + IoError::from_errno(errno).display());
        return false;
      }
      fd = UniqueFd(raw);
      return true;
    };
    sink.on_chunk = [&](std::string_view chunk) {
      if (cancelled->load()) return false;
      // Tested before writing, so the file never outgrows the pin: with a pin of 1000 bytes and
      // 900 written, a chunk of 100 passes and one of 101 stops the transfer.
      if (written + chunk.size() > pin.size) {
        unverified = true;
        stopped = AppError::jimeng(
            fmt::format("下载的 dreamina 大于校验值（应为 {} 字节），已丢弃，未安装", pin.size));
        return false;
      }
      if (auto w = files::write_all(files::real_file_env(), fd.get(), chunk); !w) {
        stopped = AppError::jimeng("写入失败: " + cli::system_error_text(w.error()));
        return false;
      }
      // Hashed only after the write succeeded, so the digest, `written` and the file all cover the
      // same bytes, and the file need not be read again.
      crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(chunk.data()),
                                chunk.size());
      written += chunk.size();
      if (total) {
        // The lower bound of 1 avoids a division by zero when the server declares a length of 0.
        const std::uint64_t percent = written * 100 / std::max<std::uint64_t>(*total, 1);
        // Reports at steps of at least ten points since the last report. With 2000 bytes in total,
        // 150 written is 7% and stays silent, 250 is 12% and is reported, and the next report
        // comes at 22% or later.
        if (percent >= last_percent + 10) {
          last_percent = percent;
          progress(emit, fmt::format("下载 {}%", percent));
        }
      }
      return true;
    };
    // Covers a peer that sends nothing: `on_chunk` sees a cancel only when data arrives.
    sink.keep_going = [&] { return !cancelled->load(); };

    net::HttpGetOptions request;
    request.url = pin.url;
    request.timeout = config->overall_timeout;
    request.connect_timeout = config->connect_timeout;
    request.https_only = true;  // the file is run: never over a plain connection
    request.extra_ca_file = config->extra_ca_file;
    auto got = net::http_get(request, sink);

    // Closes the descriptor and deletes the temporary file. A failed delete is ignored, so the
    // caller still gets the error that led here.
    auto discard = [&](AppError e) -> Result<void> {
      fd.reset();
      std::error_code ec;
      fs::remove(tmp, ec);
      return fail(std::move(e));
    };
    // The order of these checks matters. A cancel also breaks off the transfer, so it is tested
    // first; otherwise it would be reported as a broken download. `unverified` comes before
    // `stopped` because it sets both and needs the file deleted.
    if (cancelled->load()) return discard(cancelled_error());
    if (unverified) return discard(*stopped);
    if (stopped) return fail(*stopped);
    // Comes before the test of `got`, so a refused response is reported by its HTTP status and not
    // as an interrupted transfer.
    if (head_seen && (status < 200 || status > 299)) {
      const std::string phrase = reason_phrase(status);
      return fail(AppError::jimeng(fmt::format("下载失败 HTTP {}", status) +
                                   (phrase.empty() ? "" : " " + phrase)));
    }
    if (!got) {
      return fail(AppError::jimeng((head_seen ? "下载中断: " : "请求 dreamina 二进制失败: ") +
                                   got.error().text()));
    }
    // Flushed before the rename, so the target name does not come to point at data the disk has
    // not stored, and a late write error still fails the install.
    if (::fsync(fd.get()) != 0) {
      return fail(AppError::jimeng("flush 失败: " + IoError::from_errno(errno).display()));
    }
    // Must be closed before the file is run: Linux refuses to execute a file that is open for
    // writing.
    fd.reset();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sha, digest);
    // Only a body that is too short gets this far, since `on_chunk` already stopped a longer one.
    if (written != pin.size) {
      return discard(AppError::jimeng(fmt::format(
          "下载的 dreamina 大小不符（{} 字节，应为 {} 字节），已丢弃，未安装", written, pin.size)));
    }
    // The comparison is exact text, so the pin's digest has to be written in lower-case hex.
    if (digest::hex_lower(digest) != pin.sha256) {
      return discard(AppError::jimeng("下载的 dreamina 校验值不符，已丢弃，未安装"));
    }
    // A cancel that came before this point still wins; after it the install runs to its end.
    if (cancelled->load()) return discard(cancelled_error());
    // The mode is set first, so the target is executable from the moment it appears. The rename
    // replaces an old CLI in one step, and a process already running the old file keeps it.
    if (::chmod(tmp.c_str(), 0755) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
      return fail(AppError::jimeng("安装文件落位失败: " + IoError::from_errno(errno).display()));
    }
    return {};
  }
};

asio::awaitable<Result<void>> download(const Download& job,
                                       core::generation::CancelSignal& cancel) {
  auto flag = job.cancelled;
  // Kept in a named variable because a coroutine lambda reads its captures from the closure
  // object, which must outlive the race.
  auto watch = [&cancel, flag]() -> asio::awaitable<void> {
    (void)co_await cancel.wait();
    flag->store(true);
  };
  // The race ends only once both sides have, so the thread's own outcome is always there; it
  // saw the flag (within a second, stalled peer included) when the watcher won.
  std::optional<Result<void>> outcome;
  co_await (run_blocking([&job, &outcome] { outcome.emplace(job()); }) || watch());
  co_return std::move(*outcome);
}

// The install's place in the slot: in on construction (pushing an earlier install aside), out
// on every end, but only while it still holds its own handle.
struct InstallTurn {
  // Begins the setup and keeps the handle, which the destructor gives back to name the turn it
  // ends. Copying is disabled, as a copy would end the same turn twice.
  explicit InstallTurn(cli::CliSetupSlot& s) : slot(s), signal(s.begin_setup()) {}
  InstallTurn(const InstallTurn&) = delete;
  InstallTurn& operator=(const InstallTurn&) = delete;
  ~InstallTurn() { slot.end_setup(signal); }

  cli::CliSetupSlot& slot;
  core::generation::CancelSignal signal;
};

}  // namespace

// A size of 0 or a digest that is not 64 characters long counts as no pin, and `dreamina_install`
// then refuses before it touches the disk.
std::optional<DreaminaPin> built_in_dreamina_pin() {
  constexpr std::uint64_t size = QV_DREAMINA_PIN_SIZE;
  constexpr std::string_view sha = QV_DREAMINA_PIN_SHA256;
  if (size == 0 || sha.size() != 64) return std::nullopt;
  return DreaminaPin{QV_DREAMINA_PIN_URL, size, std::string(sha)};
}

asio::awaitable<Result<cli::CliHealth>> dreamina_install(DreaminaSetup& setup,
                                                         const DreaminaEventEmitter& emit,
                                                         const DreaminaInstallConfig& config) {
  if (!config.pin) {
    co_return fail(AppError::jimeng("此版本未内置经过校验的即梦 CLI 下载，无法一键安装"));
  }
  fs::path folder = config.install_dir;
  // An empty `install_dir` means ~/bin, the folder `find_dreamina_binary` tries right after the
  // environment override.
  if (folder.empty()) {
    const auto home = platform::home_dir();
    if (!home) co_return fail(AppError::jimeng("创建安装目录失败 ~/bin: 无法确定主目录"));
    folder = *home / "bin";
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    co_return fail(AppError::jimeng("创建安装目录失败 " + folder.string() + ": " +
                                    IoError::from_error_code(ec).display()));
  }
  const fs::path target = folder / kTargetName;
  // Placed beside the target because a rename cannot cross file systems.
  const fs::path tmp = folder / (std::string(".") + kTargetName + ".tmp");
  progress(emit, "下载 " + config.pin->url);

  {
    // The enclosing braces end the turn as soon as the file is placed or the download fails; the
    // `version` run below is no longer part of it and does not watch the cancel signal.
    InstallTurn turn(setup.slot);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const Download job{*config.pin, tmp, target, emit, cancelled, &config, &setup.install_file};
    auto placed = co_await download(job, turn.signal);
    if (!placed) co_return fail(placed.error());
  }
  progress(emit, "下载完成，验证中…");
  // Uses the ordinary lookup, so the binary tried is the one later runs will pick, including one
  // named by the environment override.
  const auto cli = find_dreamina_binary();
  if (!cli) co_return cli::CliHealth::unhealthy(kCannotRun);
  const std::vector<std::string> args{"version"};
  const DreaminaRun version = co_await run_dreamina(*cli, args, config.limits.short_run);
  if (!version.ok()) co_return cli::CliHealth::unhealthy(kCannotRun);
  emit(kHealthChangedEvent, nullptr);
  // Healthy here means only that the binary runs; the login is not checked.
  co_return cli::CliHealth::healthy();
}

void cancel_dreamina_setup(DreaminaSetup& setup) { setup.slot.cancel(); }

}  // namespace qv::providers::dreamina
