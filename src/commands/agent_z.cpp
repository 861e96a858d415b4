// Agent Z and Agent G: whether the Claude Code CLI runs, and one chat message typed into the
// engine's terminal after the workspace and the tool bridge have been written.
#include "commands/agent_z.h"

#include "commands/register.h"
#include "core/agent_ds/visual_rules.h"
#include "core/local_agents/agent_z/workspace.h"
#include "core/visual_profile/capsule.h"
#include "lib/command_rows.h"
#include "lib/development_build.h"
#include "providers/agent_z/terminals.h"
#include "providers/codex/profile.h"
#include "support/unicode.h"

namespace qv::commands {

using lib::CallContext;
namespace az = core::local_agents::agent_z;
namespace pz = providers::agent_z;

namespace {

// Bounds the version check. It runs on the blocking pool: a CLI that hangs must not hold every
// window's calls behind it.
constexpr std::chrono::seconds kHealthLimit{60};

// Sent only with its default values: a CLI that is missing or fails its check reaches the page as
// a rejected call, not as `ok` set to false.
struct HealthReply {
  bool ok = true;
  bool needs_login = false;
  static constexpr auto json_record =
      json::record({.name = "AgentZHealth"}, json::field("ok", &HealthReply::ok),
                   json::field("needs_login", &HealthReply::needs_login));
};

struct SendArgs {
  std::string text;
  std::vector<std::string> images;
  std::optional<std::vector<std::string>> image_names;
  std::optional<std::string> engine;
  std::optional<std::string> visual_profile_id;
  static constexpr auto json_record =
      json::record({.name = "AgentZSendArgs"}, json::field("text", &SendArgs::text),
                   json::field("images", &SendArgs::images),
                   json::field("imageNames", &SendArgs::image_names, json::kDefault),
                   json::field("engine", &SendArgs::engine, json::kDefault),
                   json::field("visualProfileId", &SendArgs::visual_profile_id, json::kDefault));
};

// Takes the Reply itself instead of returning a value, so the call can end while the pool task
// answers later. Each path through the function and the task answers exactly once.
void agent_z_health(CallContext& ctx, lib::NoArgs, lib::Reply reply) {
  if (auto gate = lib::agent_z_dev_gate(); !gate) return reply.reject(gate.error());
  // The task keeps its own copy of `reply`, because this function's parameters may be gone by the
  // time the version check ends.
  lib::post_to_blocking_pool(ctx.runtime(), [reply]() mutable {
    auto cli = pz::find_claude_cli();
    if (!cli) return reply.reject(cli.error());
    if (auto ran = pz::check_claude_cli(*cli, kHealthLimit); !ran) return reply.reject(ran.error());
    reply.resolve(lib::reply(HealthReply{}));
  });
}

// The CLI the pane of `engine` runs: Codex for Agent G, else Claude Code.
Result<std::string> agent_cli(std::string_view engine) {
  if (engine != "g") return pz::find_claude_cli();
  auto codex = providers::codex::find_codex_binary();
  if (!codex) {
    // Replaces whatever the search reported with one message that tells the user to install the
    // codex CLI in the settings or to check PATH.
    return fail(AppError::other("未找到 codex CLI；请在「设置 · AI 出图引擎」安装或检查 PATH"));
  }
  return text::to_valid_utf8_lossy(codex->native());
}

// The steps run from refusals to effects: the gate, the profile, the message check and the CLI
// search all come before the workspace is written. A rejected message or a missing CLI therefore
// leaves the folders and the terminal untouched.
Result<std::nullptr_t> agent_z_send(AgentZCommands c, CallContext&, SendArgs a) {
  QV_TRY(lib::agent_z_dev_gate());
  std::string text = std::move(a.text);
  // The labels go in before the message check, so the check judges the text that will be sent.
  // Without a profile id the text stays as typed.
  if (a.visual_profile_id) {
    auto capsule = QV_TRY(
        core::visual_profile::load_confirmed_visual_profile_capsule(*c.db, *a.visual_profile_id));
    text = core::agent_ds::visual_rule_labels(text, capsule);
  }
  const auto engine = pz::agent_engine(a.engine);
  auto trimmed = QV_TRY(az::check_agent_z_message(text, a.images.size()));
  const std::string cli = QV_TRY(agent_cli(engine));
  const auto dirs = az::agent_z_folders_of_this_build();
  // Must precede the send, which hands the terminal this workspace and builds the CLI arguments
  // from the bridge folder.
  QV_TRY(az::prepare_agent_z_workspace(dirs));
  auto body = az::format_reference_lines(trimmed, a.images,
                                         a.image_names.value_or(std::vector<std::string>{}));
  QV_TRY(c.terminals->send(engine, dirs.workspace, pz::claude_agent_args(engine, cli, dirs.bridge),
                           body));
  // The null reply means the message was handed to the terminal; the agent's answer is not part of
  // it.
  return nullptr;
}

}  // namespace

// The health check needs no dependencies and goes straight to the dispatcher, while the send goes
// through the family rows to be given its AgentZCommands.
Result<void> register_agent_z_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<AgentZCommands> rows(dispatcher, deps);
  QV_TRY(dispatcher.add<lib::NoArgs, HealthReply>("agent_z_health", agent_z_health));
  QV_TRY(rows.add("agent_z_send", agent_z_send));
  return {};
}

}  // namespace qv::commands
