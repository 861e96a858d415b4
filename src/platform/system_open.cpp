#include "platform/system_open.h"

#include <chrono>
#include <system_error>
#include <vector>

#include "platform/process.h"
#include "support/log.h"
#include "support/url_text.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

auto lg() { return log::logger("platform::system_open"); }

constexpr char kFileManager[] = "org.freedesktop.FileManager1";
constexpr char kFileManagerPath[] = "/org/freedesktop/FileManager1";
constexpr char kShowItems[] = "org.freedesktop.FileManager1.ShowItems";
// The bus call's own limit; the process limit lies a little beyond it.
constexpr int kBusTimeoutSeconds = 20;
constexpr auto kBusProcessLimit = 25s;

ProcessOptions quiet(std::string program, std::vector<std::string> args) {
  ProcessOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  return o;
}

AppError launch_failure(SystemOpenAction action, const AppError& cause) {
  const std::string message =
      cause.io_error() ? cause.io_error()->display() : format_app_error(cause);
  return AppError::other(std::string(system_open_label(action)) + "失败: " + message);
}

// Starts the associated program for `target` and leaves it running on its own.
Result<void> open_detached(const std::string& target) {
  auto xdg = spawn_detached(quiet("xdg-open", {target}));
  if (xdg) return {};
  auto gio = spawn_detached(quiet("gio", {"open", target}));
  if (gio) return {};
  return xdg;
}

// Runs one bus client; nothing when it cannot be started, else whether the call succeeded.
std::optional<bool> call_bus(const std::string& program, std::vector<std::string> args) {
  ProcessOptions o = quiet(program, std::move(args));
  o.stderr_mode = Stdio::Pipe;
  RunLimits limits;
  limits.timeout = kBusProcessLimit;
  limits.output_cap = 4096;
  auto ran = run_process(o, limits);
  if (!ran) return std::nullopt;
  const bool ok = !ran->timed_out && ran->status.success();
  if (!ok) lg()->info("{} could not reach the file manager: {}", program, ran->err);
  return ok;
}

// Whether a file manager took the request to show `uri`.
bool ask_file_manager(const std::string& uri) {
  // gdbus reads its arguments as GVariant text; the URI is percent-encoded, so it holds no quote.
  auto gdbus =
      call_bus("gdbus", {"call", "--session", "--timeout", std::to_string(kBusTimeoutSeconds),
                         "--dest", kFileManager, "--object-path", kFileManagerPath, "--method",
                         kShowItems, "['" + uri + "']", "''"});
  if (gdbus) return *gdbus;
  // dbus-send splits array items at ",", which the encoding has turned into "%2C".
  auto send = call_bus("dbus-send", {"--session", "--print-reply",
                                     "--reply-timeout=" + std::to_string(kBusTimeoutSeconds * 1000),
                                     std::string("--dest=") + kFileManager, kFileManagerPath,
                                     kShowItems, "array:string:" + uri, "string:"});
  return send.value_or(false);
}

}  // namespace

std::string_view system_open_label(SystemOpenAction action) {
  return action == SystemOpenAction::kReveal ? "定位文件" : "打开文件";
}

Result<void> launch_system_open_url(const std::string& url) { return open_detached(url); }

std::string file_uri(const fs::path& absolute) {
  return "file://" + text::percent_encode(absolute.native(), "/");
}

Result<void> launch_system_open(const fs::path& path, SystemOpenAction action) {
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return fail(launch_failure(action, AppError::io(ec)));

  if (action == SystemOpenAction::kReveal) {
    if (ask_file_manager(file_uri(target))) return {};
    auto opened = open_detached(target.parent_path().native());
    if (!opened) return fail(launch_failure(action, opened.error()));
    return {};
  }
  auto opened = open_detached(target.native());
  if (!opened) return fail(launch_failure(action, opened.error()));
  return {};
}

}  // namespace qv::platform
