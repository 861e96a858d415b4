/*
 * Launches a detached ComfyUI and polls it until the workflow's nodes check out, and answers what
 * listens on a port and what a log says last. Each round of launch_comfy_and_wait looks first at
 * cancel and account, then at whether the process ended, then at readiness. Success releases the
 * process; a cancel, an account change or the last failed attempt kills its group and waits for
 * that. The spawn, the kills and the readiness checks block, so the coroutine moves them to
 * run_blocking.
 */
#include "comfy/comfy_start.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>

#include "core/comfy/setup_job.h"
#include "net/cloud_access.h"
#include "platform/async_process.h"
#include "support/json_parse.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace qv::comfy {
namespace {

constexpr std::size_t kLogTailBytes = 65536;
constexpr std::size_t kLogTailScalars = 600;

std::string log_suffix(const std::filesystem::path& log) { return "。日志：" + log.string(); }

}  // namespace

std::string loopback_endpoint(unsigned short port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

ComfyProbe probe_comfy_service(const ComfyHttpClient& client, std::string_view endpoint,
                               std::chrono::milliseconds request_limit) {
  auto limits = client.limits();
  // The smaller limit wins: 30 s in the client and 8 s asked give 8 s, while a client already at 5
  // s stays at 5 s.
  limits.request = std::min(limits.request, request_limit);
  const ComfyHttpClient quick(limits);
  auto reply = quick.send_if_reachable({.url = std::string(endpoint) + "/system_stats"});
  if (!reply) return {ComfyProbe::kFailed, other_error(kProbeBrokenText)};
  // Two layers: no outer value is a broken exchange, while an outer value holding nothing means
  // that nobody answered.
  if (!*reply) return {ComfyProbe::kAbsent, std::nullopt};
  // Whatever the status: a ComfyUI is known by its system object, not by a 200.
  auto body = json::parse_json((*reply)->body);
  if (!body || !body->is_object() || !body->contains("system") || !(*body)["system"].is_object())
    return {ComfyProbe::kAbsent, std::nullopt};
  // Uses the caller's client, not the shortened one, since this check may need longer than the
  // first request.
  if (auto ready = check_h3_workflow_nodes(client, endpoint); !ready)
    return {ComfyProbe::kFailed, std::move(ready.error())};
  return {ComfyProbe::kReady, std::nullopt};
}

bool loopback_port_taken(unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  // The connect is synchronous and opens the socket itself, so the io_context is never run. Any
  // error counts as not taken.
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec) return false;
  socket.close(ec);
  return true;
}

std::string comfy_log_tail(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary | std::ios::ate);
  if (!in) return std::string(kNoLogDetailText);
  // Opening at the end makes tellg the size; its failure value -1 is clamped to 0, which leads to
  // the no-detail text.
  const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
  const std::size_t take = std::min(size, kLogTailBytes);
  std::string bytes(take, '\0');
  // A log of 100,000 bytes is read from offset 34,464. The cut may split a character or a line,
  // which is why the bytes are repaired before they are searched.
  in.seekg(static_cast<std::streamoff>(size - take));
  if (!in.read(bytes.data(), static_cast<std::streamsize>(take)))
    return std::string(kNoLogDetailText);
  const std::string text = text::to_valid_utf8_lossy(bytes);
  std::string_view rest(text);
  std::string_view last;
  // Later lines overwrite earlier ones, so "a\r\n\nb\n" ends with "b". A final line without a
  // newline is still looked at before the break.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::is_blank(line)) last = line;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (last.empty()) return std::string(kNoLogDetailText);
  return std::string(text::truncate_scalars(text::trim_white_space(last), kLogTailScalars));
}

bool still_signed_in(const net::CloudAccess& account, std::string_view account_id) {
  const auto session = account.current_session();
  // A session without a user id counts as signed out, and that test must stay ahead of the
  // dereference.
  return session.logged_in && session.user_id && *session.user_id == account_id;
}

boost::asio::awaitable<Result<void>> launch_comfy_and_wait(ComfyLaunch launch,
                                                           ComfyStartOptions options) {
  if (launch.cancel->load()) co_return fail(other_error(core::comfy::kSetupCancelledText));
  ComfyHttpLimits limits;
  limits.request = options.readiness_request;
  const auto client = QV_CO_TRY(build_comfy_http_client(limits));

  launch.process.stdin_mode = platform::Stdio::Null;
  launch.process.stdout_mode = platform::Stdio::File;
  launch.process.stdout_file = launch.log;
  launch.process.stderr_mode = platform::Stdio::Stdout;
  auto spawned =
      co_await run_blocking([&] { return platform::DetachedProcess::spawn(launch.process); });
  auto process = QV_CO_TRY(std::move(spawned));

  std::string last_error;
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    // Comes before the ended check, so a cancelled start is reported as cancelled even if the
    // process has died as well. A failing kill replaces the cancel text with its own error.
    if (launch.cancel->load() || !still_signed_in(*launch.account, launch.account_id)) {
      auto killed = co_await run_blocking([&] { return process.kill_group_and_wait(); });
      QV_CO_TRY(killed);
      co_return fail(other_error(kStartCancelledText));
    }
    // Ends the wait at once with the log's last line instead of spending the remaining attempts on
    // a dead process.
    if (QV_CO_TRY(process.ended())) {
      co_return fail(
          other_error("ComfyUI 启动失败：" + comfy_log_tail(launch.log) + log_suffix(launch.log)));
    }
    auto ready =
        co_await run_blocking([&] { return check_h3_workflow_nodes(client, launch.endpoint); });
    if (ready) {
      process.release();
      co_return Result<void>{};
    }
    last_error = format_app_error(ready.error());
    // No pause follows the last attempt: 120 attempts have 119 pauses between them, plus the time
    // of the checks.
    if (attempt + 1 < options.attempts) co_await platform::async_sleep(options.pause);
  }
  auto killed = co_await run_blocking([&] { return process.kill_group_and_wait(); });
  QV_CO_TRY(killed);
  co_return fail(other_error("启动检查未通过：" + last_error + log_suffix(launch.log)));
}

}  // namespace qv::comfy
