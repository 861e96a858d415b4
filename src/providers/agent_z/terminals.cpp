/*
 * Keeps one terminal session per engine in tmux and types messages into it. `send` is the entry
 * point: under the lock it compares the stored pid with the live pane's, then either types into
 * the running CLI or calls `launch`, stores the new pid and types after two waits. The tmux
 * commands that manage sessions and type go through `tmux`, which selects the configured socket.
 * The free functions prepare what `send` needs from its caller: the engine key, the CLI path and
 * the argument vector.
 */
#include "providers/agent_z/terminals.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <thread>

#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/x11_windows.h"
#include "support/unicode.h"

namespace qv::providers::agent_z {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSystemPrompt =
    "你是 Quorvelle 桌面应用内嵌的「Agent "
    "Z」生图对话助手，不是编码助手。只围绕用户的图片创作诉求思考"
    "与追问，并用提供的工具行动：dreamina_generate 生图、understand_asset "
    "反推、send_to_creation_board "
    "回传创作板。禁止阅读或修改任何代码，禁止对 Quorvelle "
    "项目本身提出建议或分析其实现。参考图（绝对路径）"
    "用 Read 工具查看。";

constexpr std::string_view kHealthFailed =
    "未找到可用的 Claude Code CLI（claude）；可设置环境变量 QUORVELLE_AGENT_Z_CLI 指向其路径";

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// An I/O error contributes its bare message, since callers put their own prefix in front; other
// errors use the general format.
std::string error_text(const AppError& e) {
  if (const auto* io = e.io_error()) return io->message;
  return format_app_error(e);
}

}  // namespace

// Folds an absent or unknown value to "z", so the result is one of two keys.
std::string agent_engine(const std::optional<std::string>& engine) {
  return engine && *engine == "g" ? "g" : "z";
}

std::string agent_terminal_title(std::string_view engine) {
  return engine == "g" ? "Quorvelle Agent G" : "Quorvelle Agent Z";
}

Result<std::string> find_claude_cli() {
  if (const char* v = std::getenv("QUORVELLE_AGENT_Z_CLI")) {
    // A variable that is set but names no file is an error, not a reason to try the other places,
    // so a mistyped path is not hidden by another installation.
    if (is_file(v)) return std::string(v);
    return fail(AppError::other(std::string("QUORVELLE_AGENT_Z_CLI 指向的文件不存在：") + v));
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    auto local = fs::path(home) / ".local" / "bin" / "claude";
    if (is_file(local)) return text::to_valid_utf8_lossy(local.native());
  }
  // A bare name, not checked here; whether it can be started shows up in `check_claude_cli`.
  return std::string("claude");
}

std::vector<std::string> claude_agent_args(std::string_view engine, const std::string& cli,
                                           const fs::path& bridge_dir) {
  // This engine runs the plain CLI, without the bridge configuration, the tool lists or the system
  // prompt.
  if (engine == "g") return {cli};
  return {cli,
          "--mcp-config",
          text::to_valid_utf8_lossy((bridge_dir / "mcp.json").native()),
          "--allowedTools",
          std::string(kAllowedTools),
          "--disallowedTools=" + std::string(kDisallowedTools),
          "--append-system-prompt",
          std::string(kSystemPrompt)};
}

Result<void> check_claude_cli(const std::string& cli, std::chrono::milliseconds limit) {
  platform::ProcessOptions o;
  o.program = cli;
  o.args = {"--version"};
  auto ran = platform::run_process(o, {.timeout = limit});
  // A failed start, a timeout and a non-zero exit all give the same message.
  if (!ran || ran->timed_out || !ran->status.success()) {
    return fail(AppError::other(std::string(kHealthFailed)));
  }
  return {};
}

// Fills in the hooks the caller left empty, so the other methods can call them without a check;
// ones that were supplied are kept.
AgentTerminals::AgentTerminals(TerminalOptions options) : options_(std::move(options)) {
  if (!options_.show) {
    options_.show = [](const std::vector<std::string>& command) {
      return platform::open_in_terminal(command);
    };
  }
  if (!options_.focus) {
    options_.focus = [](const std::string& title) { platform::x11::activate_window_titled(title); };
  }
  if (!options_.sleep) {
    options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
}

std::string AgentTerminals::session_name(const std::string& engine) const {
  return "quorvelle-agent-" + engine;
}

// Returns the pid noted at the last launch without checking that it still runs. `send` holds the
// same lock through its waits, so a call from another thread can block that long.
std::optional<pid_t> AgentTerminals::stored_pid(const std::string& engine) const {
  std::lock_guard lock(mu_);
  auto it = pids_.find(engine);
  if (it == pids_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> AgentTerminals::tmux(std::vector<std::string> args) const {
  platform::ProcessOptions o;
  o.program = options_.tmux;
  // The named socket selects a tmux server of its own, so sessions on the user's default server
  // are not touched.
  o.args = {"-L", options_.socket};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  auto ran = QV_TRY(platform::run_process(o));
  if (ran.timed_out || !ran.status.success()) {
    auto err = std::string(text::trim_white_space(text::to_valid_utf8_lossy(ran.err)));
    // Prefers what tmux wrote to its error output and falls back to the exit status when that is
    // blank.
    return fail(AppError::other(err.empty() ? platform::format_exit_status(ran.status) : err));
  }
  return std::move(ran.out);
}

std::optional<pid_t> AgentTerminals::live_pane_pid(const std::string& session) const {
  // The "=" asks for an exact session name instead of a prefix match, and the ":" makes it a
  // target for the session's current pane. A reply of "0 4711" gives 4711; one starting with "1"
  // means the pane's process has ended, and a missing session makes the command fail.
  auto out = tmux({"display-message", "-p", "-t", "=" + session + ":", "#{pane_dead} #{pane_pid}"});
  if (!out || !out->starts_with("0 ")) return std::nullopt;
  pid_t pid = 0;
  auto digits = std::string_view(*out).substr(2);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

// Starts the CLI in a detached session, reads its pid, and only then opens a window attached to
// it. When the pid or the window cannot be had, the session is killed again, so no CLI runs on
// unseen.
Result<pid_t> AgentTerminals::launch(const std::string& engine, const fs::path& workspace,
                                     const std::vector<std::string>& argv) {
  auto session = session_name(engine);
  // A pane left from an earlier start that no longer runs the stored CLI goes first.
  (void)tmux({"kill-session", "-t", "=" + session});
  // Through env, so that even a lone program path is run as an argument vector and never handed
  // to a shell; env execs the CLI in place, so the pane's pid is the CLI's.
  std::vector<std::string> args = {"new-session",      "-d", "-P",    "-F",
                                   "#{pane_pid}",      "-s", session, "-c",
                                   workspace.string(), "--", "env",   "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  auto started = tmux(std::move(args));
  if (!started)
    return fail(AppError::other("启动 Agent Z 终端失败: " + error_text(started.error())));
  pid_t pid = 0;
  auto digits = text::trim_white_space(*started);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || pid <= 0) {
    (void)tmux({"kill-session", "-t", "=" + session});
    return fail(AppError::other("Agent Z 终端已拉起但未能定位其进程；请重试一次"));
  }
  // The title is what `send` later passes to the focus hook to find the window, so both must come
  // from `agent_terminal_title`. A failure to set it is ignored, as the session works without it.
  const auto title = agent_terminal_title(engine);
  (void)tmux({"set-option", "-t", "=" + session, "set-titles", "on"});
  (void)tmux({"set-option", "-t", "=" + session, "set-titles-string", title});
  auto shown =
      options_.show({options_.tmux, "-L", options_.socket, "attach-session", "-t", "=" + session});
  if (!shown) {
    (void)tmux({"kill-session", "-t", "=" + session});
    return fail(AppError::other("启动 Agent Z 终端失败: " + error_text(shown.error())));
  }
  return pid;
}

Result<void> AgentTerminals::type(const std::string& session, const std::string& body,
                                  bool literal) {
  if (literal) {
    // With -l the body is typed as text, so a message reading "Enter" is not taken for the key,
    // and "--" keeps a body that starts with a dash from being read as an option.
    if (auto r = tmux({"send-keys", "-t", "=" + session + ":", "-l", "--", body}); !r) {
      return fail(AppError::other("写入终端输入失败: " + error_text(r.error())));
    }
  }
  // Sent as a separate command because under -l the word itself would be typed.
  if (auto r = tmux({"send-keys", "-t", "=" + session + ":", "Enter"}); !r) {
    return fail(AppError::other("写入终端输入失败: " + error_text(r.error())));
  }
  return {};
}

// `workspace` and `argv` matter only when a launch is needed; a live session keeps the ones it was
// started with. The lock is held throughout, so two messages cannot interleave or start the same
// engine twice.
Result<void> AgentTerminals::send(const std::string& engine, const fs::path& workspace,
                                  const std::vector<std::string>& argv, const std::string& body) {
  std::lock_guard lock(mu_);
  const auto session = session_name(engine);
  auto it = pids_.find(engine);
  if (it != pids_.end()) {
    auto live = live_pane_pid(session);
    // The pid must match as well as the name: a session of the same name running another process
    // is replaced by `launch`.
    if (live && *live == it->second) {
      options_.focus(agent_terminal_title(engine));
      return type(session, body, true);
    }
  }
  auto pid = QV_TRY(launch(engine, workspace, argv));
  // Stored before anything is typed, so if typing fails the next call finds the running CLI
  // instead of starting another.
  pids_[engine] = pid;
  options_.sleep(options_.settle);
  // Sends a bare Enter with no text; the message itself follows after the second wait.
  QV_TRY(type(session, "", false));
  options_.sleep(options_.before_message);
  return type(session, body, true);
}

}  // namespace qv::providers::agent_z
