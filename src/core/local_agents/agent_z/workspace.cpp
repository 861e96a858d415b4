/*
 * Works out where the terminal agents' bridge and workspace live, writes the files they need
 * there, and shapes the messages typed to them. agent_z_folders only composes paths;
 * agent_z_folders_of_this_build feeds it from the environment, and prepare_agent_z_workspace takes
 * the result, creating folders before writing into them. The message functions do not depend on
 * the folders: one validates the text, the other flattens it to a single line with its picture
 * references.
 */
#include "core/local_agents/agent_z/workspace.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/app_paths.h"
#include "support/file_env.h"
#include "support/files.h"
#include "support/unicode.h"

// The two symbols bracket the embedded script: the first is its first byte, the second the byte
// after its last. Their difference is the length, so no terminating zero is needed.
extern "C" const char qv_agent_z_bridge_begin[];
extern "C" const char qv_agent_z_bridge_end[];

// The bridge folder is found beside the checkout the program was built from.
#ifndef QV_LOCAL_AGENTS_SOURCE_DIR
#define QV_LOCAL_AGENTS_SOURCE_DIR ""
#endif

namespace qv::core::local_agents::agent_z {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAgentsMd =
    "# Quorvelle Agent 工作区\n"
    "\n"
    "你是 Quorvelle 桌面应用内嵌的生图对话助手（Agent Z / Agent G），不是编码助手。\n"
    "\n"
    "- 只做与图片创作相关的思考、追问与方案讨论。\n"
    "- 生图用 dreamina_generate；反推用 understand_asset；把结果送回 Quorvelle 创作板用 "
    "send_to_creation_board。\n"
    "- 禁止阅读或修改任何代码；禁止分析或建议 Quorvelle 项目本身的实现。\n"
    "- 参考图（绝对路径）用 Read 工具查看。\n";

AppError failed(std::string_view what, const std::string& system) {
  return AppError::other(std::string(what) + system);
}

// The system's description of a file failure, without the kind prefix.
std::string system_text(const AppError& e) {
  if (const auto* io = e.io_error()) return io->message;
  return format_app_error(e);
}

Result<void> create(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The error code is tested rather than the return value, because create_directories also returns
  // false for a folder that already exists.
  if (ec) return fail(failed(what, ec.message()));
  return {};
}

// Follows links and accepts whatever exists and is not a directory; a missing path or a failed
// look gives false.
bool is_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// The JSON library's dump throws on invalid UTF-8, so such bytes of a path are replaced before
// they reach the configuration.
std::string path_text(const fs::path& p) { return text::to_valid_utf8_lossy(p.native()); }

}  // namespace

AgentZFolders agent_z_folders(const fs::path& source_dir, const std::optional<std::string>& cwd_var,
                              const std::optional<fs::path>& app_data) {
  AgentZFolders f;
  // The ".." parts stay in the path as written and are resolved by the system at use.
  f.bridge = source_dir / "../../.." / ".agent-z";
  f.inbox = f.bridge / "inbox";
  f.rpc = f.bridge / "rpc";
  // The first source present wins: with no variable and application data in /data, the workspace
  // is /data/agent-z/workspace.
  if (cwd_var) {
    f.workspace = fs::path(*cwd_var);
  } else if (app_data) {
    f.workspace = *app_data / "agent-z" / "workspace";
  } else {
    f.workspace = f.bridge / "agent-z" / "workspace";
  }
  return f;
}

AgentZFolders agent_z_folders_of_this_build() {
  std::optional<std::string> cwd;
  // Copied at once, since a later change of the environment may invalidate getenv's pointer.
  if (const char* v = std::getenv("QUORVELLE_AGENT_Z_CWD")) cwd = v;
  return agent_z_folders(QV_LOCAL_AGENTS_SOURCE_DIR, cwd, platform::app_data_dir());
}

std::string_view agent_z_bridge_script() {
  return {qv_agent_z_bridge_begin,
          static_cast<std::size_t>(qv_agent_z_bridge_end - qv_agent_z_bridge_begin)};
}

std::string_view agents_md_text() { return kAgentsMd; }

std::string mcp_config_text(const AgentZFolders& folders) {
  // Brace lists made only of string-led pairs become objects, while the three plain strings under
  // "args" become an array. Their order counts: node takes the script first and passes it the
  // inbox and rpc paths.
  nlohmann::json server = {{"command", "node"},
                           {"args",
                            {path_text(folders.bridge / "mcp-bridge.mjs"), path_text(folders.inbox),
                             path_text(folders.rpc)}}};
  nlohmann::json config = {{"mcpServers", {{"quorvelle", std::move(server)}}}};
  return config.dump(2) + "\n";
}

Result<void> prepare_agent_z_workspace(const AgentZFolders& folders) {
  auto& env = files::real_file_env();
  // The bridge folder has no step of its own: it comes into being as the parent of inbox, before
  // the script is written there.
  QV_TRY(create(folders.inbox, "创建 Agent Z inbox 目录失败: "));
  QV_TRY(create(folders.rpc, "创建 Agent Z rpc 目录失败: "));
  QV_TRY(create(folders.workspace, "创建 Agent Z 工作区失败: "));
  auto agents = folders.workspace / "AGENTS.md";
  // Written only when missing, so a user's edits to the instructions survive.
  if (!is_file(agents)) {
    if (auto w = files::atomic_write_file(env, agents, kAgentsMd); !w) {
      return fail(failed("写出工作区约束失败: ", system_text(w.error())));
    }
  }
  // The script and mcp.json are rewritten on each call, so they follow the running program and its
  // folders; edits to them are lost.
  if (auto w =
          files::atomic_write_file(env, folders.bridge / "mcp-bridge.mjs", agent_z_bridge_script());
      !w) {
    return fail(failed("写出 MCP 桥脚本失败: ", system_text(w.error())));
  }
  std::string config;
  try {
    config = mcp_config_text(folders);
  } catch (const nlohmann::json::exception& e) {
    return fail(failed("序列化 MCP 配置失败: ", e.what()));
  }
  if (auto w = files::atomic_write_file(env, folders.bridge / "mcp.json", config); !w) {
    return fail(failed("写出 MCP 配置失败: ", system_text(w.error())));
  }
  return {};
}

Result<std::string> check_agent_z_message(std::string_view text, std::size_t image_count) {
  auto trimmed = text::trim_white_space(text);
  // Measured in code points after trimming, so surrounding blanks do not count towards the limit.
  if (trimmed.empty() || text::scalar_count(trimmed) > 12000) {
    return fail(AppError::other("消息须为 1–12000 个字符"));
  }
  if (image_count > 10) return fail(AppError::other("Agent 最多附带 10 张参考图"));
  return std::string(trimmed);
}

std::string format_reference_lines(std::string_view text, const std::vector<std::string>& images,
                                   const std::vector<std::string>& image_names) {
  std::string body;
  std::size_t start = 0;
  // Equality lets an empty last line through, which is then skipped. For "a\n\n b " (6 bytes)
  // start goes 0, 2, 3, 7 and the body becomes "a b".
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text::trim_white_space(text.substr(start, end - start));
    if (!line.empty()) {
      if (!body.empty()) body += ' ';
      body += line;
    }
    start = end + 1;
  }
  if (images.empty()) return body;
  body += "\u3000";
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (i > 0) body += " | ";
    body += "参考图" + std::to_string(i + 1);
    std::string_view name;
    // Names pair with images by index and may be fewer. Images /a.png and /b.png with the single
    // name "cat" give "参考图1（cat）：/a.png | 参考图2：/b.png".
    if (i < image_names.size()) name = text::trim_white_space(image_names[i]);
    if (!name.empty()) {
      body += "（";
      body += name;
      body += "）";
    }
    body += "：" + images[i];
  }
  return body;
}

}  // namespace qv::core::local_agents::agent_z
