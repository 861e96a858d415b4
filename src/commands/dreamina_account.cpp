// Dreamina account credit, a task's credit, the video models of the installed CLI, and the
// diagnostics report of a remote task.
#include "commands/dreamina_setup.h"
#include "commands/register.h"
#include "lib/command_rows.h"
#include "platform/app_paths.h"
#include "providers/dreamina/dreamina_video.h"
#include "providers/dreamina/task_diagnostics.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

namespace jm = providers::dreamina;

// Shared by the credit and the diagnostics commands, which both look up one remote task by this
// id.
struct SubmitIdArgs {
  std::string submit_id;
  static constexpr auto json_record =
      json::record({.name = "SubmitIdArgs"}, json::field("submitId", &SubmitIdArgs::submit_id));
};

// A plain string with no list of allowed values declared here. It is passed on unchanged, so
// dreamina_video_models in the provider decides what an unknown kind means.
struct KindArgs {
  std::string kind;
  static constexpr auto json_record =
      json::record({.name = "KindArgs"}, json::field("kind", &KindArgs::kind));
};

// The deps, context and arguments are taken by value in these handlers. A coroutine keeps such
// parameters in its own frame, so they are still there after the co_await; references to a
// caller's temporaries might not be.
lib::Task<double> dreamina_credit_balance(DreaminaCommands deps, lib::CallContext ctx,
                                          lib::NoArgs) {
  auto credit = co_await jm::dreamina_credit_balance(deps.limits);
  if (!credit) co_return std::unexpected(std::move(credit).error());
  co_return *credit;
}

// The reply type keeps two outcomes apart: a failed lookup is returned as an error, while a lookup
// that succeeds may still carry no number. A caller must not read an empty reply as a failure or
// as zero credit.
lib::Task<std::optional<double>> dreamina_task_credit(DreaminaCommands deps, lib::CallContext ctx,
                                                      SubmitIdArgs a) {
  auto credit = co_await jm::dreamina_task_credit(a.submit_id, deps.limits);
  if (!credit) co_return std::unexpected(std::move(credit).error());
  co_return *credit;
}

lib::Task<std::vector<jm::DreaminaVideoModel>> dreamina_video_models(DreaminaCommands deps,
                                                                     lib::CallContext ctx,
                                                                     KindArgs a) {
  auto models = co_await jm::dreamina_video_models(a.kind, deps.limits);
  if (!models) co_return std::unexpected(std::move(models).error());
  co_return *models;
}

lib::Task<nlohmann::json> dreamina_task_diagnostics(DreaminaCommands deps, lib::CallContext ctx,
                                                    SubmitIdArgs a) {
  // The reference is used across the co_await below, so the clock must outlive the call. It
  // belongs to the runtime that the call runs on.
  const Clock& clock = ctx.runtime().clock();
  auto report = co_await jm::dreamina_task_diagnostics(a.submit_id, platform::app_data_dir(),
                                                       deps.limits, clock);
  if (!report) co_return std::unexpected(std::move(report).error());
  co_return *report;
}

}  // namespace

Result<void> register_dreamina_account_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  // Ties the rows to one family record, so a handler added here must take DreaminaCommands as its
  // first parameter.
  FamilyRows<DreaminaCommands> d(dispatcher, deps);
  QV_TRY(d.add("dreamina_credit_balance", dreamina_credit_balance));
  QV_TRY(d.add("dreamina_task_credit", dreamina_task_credit));
  QV_TRY(d.add("dreamina_video_models", dreamina_video_models));
  QV_TRY(d.add("dreamina_task_diagnostics", dreamina_task_diagnostics));
  return {};
}

}  // namespace qv::commands
