// Starting a ComfyUI and waiting until it can run the built-in workflow, and asking whether one
// answers at an address.
//
// A started ComfyUI is not tied to the program: it runs in a session of its own, is released
// once it passed the readiness check and is found again by the next probe of its port. The
// program ends it only while it waits for it (cancel, account change, the wait running out),
// and then with everything it started.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comfy/comfy_http.h"
#include "platform/process.h"
#include "support/app_error.h"

namespace qv::net {
class CloudAccess;
}

namespace qv::comfy {

inline constexpr std::string_view kStartCancelledText = "已取消本次启动";
inline constexpr std::string_view kProbeBrokenText =
    "本机服务检查超时或连接异常，请稍后重新检测；不能据此判断未安装";
inline constexpr std::string_view kNoLogDetailText = "进程已退出，未提供错误详情";

// The ports and waits of starting; tests move the ports and shorten the waits.
struct ComfyStartOptions {
  unsigned short own_port = 18188;       // the program's own installation
  unsigned short existing_port = 18189;  // an existing installation the program starts
  // Where ComfyUI listens unless told otherwise (Desktop, a plain checkout); probed too.
  std::vector<unsigned short> other_ports = {8000, 8188};
  int attempts = 120;
  std::chrono::milliseconds pause{std::chrono::seconds(1)};
  std::chrono::milliseconds readiness_request{std::chrono::seconds(30)};
  std::chrono::milliseconds probe_request{std::chrono::seconds(8)};
  std::chrono::milliseconds watcher_interval{std::chrono::seconds(1)};
};

// "http://127.0.0.1:" + port.
std::string loopback_endpoint(unsigned short port);

// What one probe found at an address.
struct ComfyProbe {
  enum Kind { kReady, kAbsent, kFailed } kind = kAbsent;
  std::optional<AppError> error;  // with kFailed
};

// GET endpoint + "/system_stats" (at most `request_limit`): nothing listening, or a reply that
// is not a ComfyUI's system object, is absent; a time-out or a broken reply is failed with
// kProbeBrokenText; a ComfyUI is ready when it passes the readiness check (with `client`'s own
// limits), else failed with that check's error. Blocking.
ComfyProbe probe_comfy_service(const ComfyHttpClient& client, std::string_view endpoint,
                               std::chrono::milliseconds request_limit = std::chrono::seconds(8));

// True when something accepts a TCP connection on 127.0.0.1:`port`. Blocking.
bool loopback_port_taken(unsigned short port);

// The last line of the log that is not blank, trimmed and cut to 600 characters, read from the
// last 65,536 bytes (invalid UTF-8 replaced); kNoLogDetailText when there is none or the log
// cannot be read.
std::string comfy_log_tail(const std::filesystem::path& log);

struct ComfyLaunch {
  // Program, arguments and working folder; both output streams go to `log`.
  platform::ProcessOptions process;
  std::filesystem::path log;
  std::string endpoint;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::string account_id;
  std::shared_ptr<net::CloudAccess> account;
};

// Starts the process (log truncated) and checks readiness up to `attempts` times, `pause` apart.
// Succeeds once the check passes, leaving the process running on its own. Fails with the setup
// cancel text before starting when `cancel` is already set; with kStartCancelledText (the
// process group killed) when it is set or the account changes while waiting; with
// "ComfyUI 启动失败：" + log tail + "。日志：" + log when the process ended; with
// "启动检查未通过：" + last check error + "。日志：" + log (killed) when no attempt passed; Io when
// the log or the process cannot be made.
boost::asio::awaitable<Result<void>> launch_comfy_and_wait(ComfyLaunch launch,
                                                           ComfyStartOptions options);

// Whether `account_id` is the user signed in now.
bool still_signed_in(const net::CloudAccess& account, std::string_view account_id);

}  // namespace qv::comfy
