/*
 * Runs a Node.js script as a child process and turns its output into JSON or an error.
 * `run_agent_worker` does the cheap checks first (gate, folder, environment file, entry), so a bad
 * setup fails before a process exists. It then writes the input, waits for the exit or the time
 * limit, and parses what was captured. The two `check_compile_prompt_*` functions stand apart:
 * they judge the values before and after such a call and are not called by it.
 */
#include "providers/agent_worker/agent_worker.h"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>

#include "platform/async_process.h"
#include "platform/process.h"
#include "providers/cli/system_error.h"
#include "support/unicode.h"

#ifndef QV_LOCAL_AGENTS_SOURCE_DIR
#define QV_LOCAL_AGENTS_SOURCE_DIR ""
#endif

namespace qv::providers::agent_worker {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

AppError other(std::string text) { return AppError::other(std::move(text)); }

bool has_run_script(const fs::path& dir) { return is_existing_file(dir / std::string(kRunScript)); }

}  // namespace

WorkerSettings worker_settings_from_env() {
  WorkerSettings s;
  if (const char* v = std::getenv("QUORVELLE_AGENT_WORKER_DIR")) s.worker_dir_var = fs::path(v);
  s.source_dir = QV_LOCAL_AGENTS_SOURCE_DIR;
  return s;
}

bool is_existing_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The variable's folder wins only if it holds the run script; otherwise the search moves on to the
// source folder without reporting the bad setting.
Result<fs::path> find_agent_worker_dir(const WorkerSettings& s) {
  if (s.worker_dir_var && has_run_script(*s.worker_dir_var)) return *s.worker_dir_var;
  // Joined as one component, as the folder was always named.
  fs::path second = s.source_dir / "../../agent-worker";
  if (has_run_script(second)) return second;
  return fail(other("未找到 apps/agent-worker；可设置 QUORVELLE_AGENT_WORKER_DIR"));
}

// The ".." stays in the path and is resolved by the system: /x/apps/agent-worker gives
// /x/apps/cloud/.env. If the worker folder is a symbolic link, the parent is that of its target.
fs::path agent_worker_env_file(const fs::path& worker_dir) { return worker_dir / "../cloud/.env"; }

boost::asio::awaitable<Result<nlohmann::json>> run_agent_worker(WorkerSettings s,
                                                                nlohmann::json input,
                                                                std::string entry) {
  if (s.gate) {
    if (auto open = s.gate(); !open) co_return fail(open.error());
  }
  auto dir = find_agent_worker_dir(s);
  if (!dir) co_return fail(dir.error());
  auto env_file = agent_worker_env_file(*dir);
  if (!is_existing_file(env_file)) {
    co_return fail(other("缺少 apps/cloud/.env，无法读取本机 DeepSeek 配置"));
  }
  // Limits what node is asked to run to the two known scripts, since `entry` comes from the
  // caller.
  if (entry != kRunScript && entry != kPromptScript) co_return fail(other("未知的本机 Agent 入口"));

  platform::ProcessOptions command;
  command.program = "node";
  // The option and its path form one argument, so spaces in the path do no harm. It must precede
  // the script, because node hands later arguments to the script itself.
  command.args = {"--env-file=" + text::to_valid_utf8_lossy(env_file.native()), entry};
  command.cwd = *dir;
  command.stdin_mode = platform::Stdio::Pipe;
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Pipe;
  auto child = platform::ChildProcess::spawn(command);
  if (!child) {
    co_return fail(other("启动本机 Agent Worker 失败: " + cli::system_error_text(child.error())));
  }
  // From here on, leaving drops `child`, which kills its group.
  std::string bytes;
  try {
    // dump() throws on a string that is not valid UTF-8; catching it here keeps the failure inside
    // the Result.
    bytes = input.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return fail(other(std::string("序列化 Agent checkpoint 失败: ") + e.what()));
  }
  auto written = co_await platform::async_write_stdin(*child, std::move(bytes));
  if (!written) {
    co_return fail(other("写入 Agent Worker 失败: " + cli::system_error_text(written.error())));
  }
  // The first of the two to finish ends the wait and cancels the other: index 0 is the capture,
  // index 1 the expired limit.
  auto ended =
      co_await (platform::async_capture(*child, std::nullopt) || platform::async_sleep(s.limit));
  if (ended.index() == 1) co_return fail(other("DeepSeek 回合超时"));
  auto& captured = std::get<0>(ended);
  if (!captured) {
    co_return fail(other("等待 Agent Worker 失败: " + cli::system_error_text(captured.error())));
  }
  if (!captured->status.success()) {
    auto err = text::to_valid_utf8_lossy(captured->err);
    auto trimmed = text::trim_white_space(err);
    if (trimmed.empty()) co_return fail(other("本机 Agent Worker 执行失败"));
    co_return fail(other("本机 Agent Worker 执行失败: " + std::string(trimmed)));
  }
  // Checked once the whole output is captured, so it limits what is parsed, not what is read.
  // Exactly 262144 bytes pass with the default; one more is refused.
  if (captured->out.size() > s.max_reply_bytes) {
    co_return fail(other("Agent checkpoint 超过本机预览上限"));
  }
  try {
    co_return nlohmann::json::parse(captured->out);
  } catch (const nlohmann::json::exception& e) {
    co_return fail(other(std::string("解析 Agent Worker 响应失败: ") + e.what()));
  }
}

Result<void> check_compile_prompt_input(const nlohmann::json& input) {
  constexpr std::size_t kMaxPromptChars = 12000;
  const nlohmann::json* prompt = nullptr;
  if (input.is_object()) {
    auto it = input.find("originalPrompt");
    if (it != input.end() && it->is_string()) prompt = &*it;
  }
  if (!prompt) return fail(other("Agent 模式需要有效的原始 prompt"));
  auto trimmed = text::trim_white_space(prompt->get_ref<const std::string&>());
  // Counts Unicode scalars after trimming, not bytes: 12000 characters pass and 12001 fail, with
  // surrounding white space left out of the count.
  if (trimmed.empty() || text::scalar_count(trimmed) > kMaxPromptChars) {
    return fail(other("Agent 模式需要有效的原始 prompt"));
  }
  auto refs = input.find("references");
  // The array must be present, though it may be empty; a missing one gets the same message as one
  // with nine entries.
  if (refs == input.end() || !refs->is_array() || refs->size() > 8) {
    return fail(other("Agent 模式最多处理 8 张参考图"));
  }
  return {};
}

Result<void> check_compile_prompt_reply(const nlohmann::json& reply) {
  if (reply.is_object()) {
    auto it = reply.find("prompt");
    // A prompt of white space alone is refused like a missing one.
    if (it != reply.end() && it->is_string() &&
        !text::trim_white_space(it->get_ref<const std::string&>()).empty()) {
      return {};
    }
  }
  return fail(other("Agent 没有返回可用 prompt"));
}

}  // namespace qv::providers::agent_worker
