// The generation panel's hold on jobs after they started: the active list, cancel, dismiss, and
// re-attaching to remote work that is already submitted (a cloud video, a Dreamina task).
#include "commands/generation_jobs.h"

#include "commands/register.h"
#include "core/generation/task_store.h"
#include "generation/generation_service.h"
#include "lib/command_rows.h"

namespace qv::commands {

using lib::CallContext;

namespace {

// Shared by cancel, dismiss and cloud video recovery, which all need no more than the job's id.
struct JobArgs {
  std::string job_id;
  static constexpr auto json_record =
      json::record({.name = "JobArgs"}, json::field("jobId", &JobArgs::job_id));
};

struct RetrieveOrphanArgs {
  std::string submit_id;
  std::string prompt;
  // May be left out, in which case the service gets an empty optional and has to do without a
  // known job.
  std::optional<std::string> job_id;
  static constexpr auto json_record = json::record(
      {.name = "RetrieveOrphanArgs"}, json::field("submitId", &RetrieveOrphanArgs::submit_id),
      json::field("prompt", &RetrieveOrphanArgs::prompt),
      json::field("jobId", &RetrieveOrphanArgs::job_id));
};

using JobList = lib::RawReply<std::vector<core::generation::GenJobListEntry>>;

// The service hands over the list as finished JSON text. It is wrapped as a raw reply, neither
// parsed nor built again, and the entry type in JobList serves only to declare the reply's shape.
lib::Task<JobList> list_gen_jobs(JobCommands deps, CallContext ctx, lib::NoArgs) {
  auto service = deps.service;
  auto listed = co_await ctx.blocking([&] { return service->list_active_json(); });
  auto text = QV_CO_TRY(std::move(listed));
  co_return JobList{json::raw_json(text)};
}

// Awaits the service directly and does not go through the blocking pool, since cancel is itself a
// coroutine. The id can be moved because nothing reads it afterwards.
lib::Task<std::nullptr_t> cancel_codex_create(JobCommands deps, CallContext, JobArgs a) {
  auto done = co_await deps.service->cancel(std::move(a.job_id));
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

// Unlike cancel, dismiss is an ordinary call that may block, so it runs on the pool. The id is
// read by reference from this frame and therefore must not be moved out beforehand.
lib::Task<std::nullptr_t> dismiss_gen_job(JobCommands deps, CallContext ctx, JobArgs a) {
  auto service = deps.service;
  auto done = co_await ctx.blocking([&] { return service->dismiss(a.job_id); });
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

// The reply is sent when the service's recovery coroutine completes, and its error, if there is
// one, becomes the command's.
lib::Task<std::nullptr_t> recover_cloud_video(JobCommands deps, CallContext, JobArgs a) {
  auto done = co_await deps.service->recover_cloud_video(std::move(a.job_id));
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

lib::Task<std::nullptr_t> jimeng_retrieve_orphan(JobCommands deps, CallContext,
                                                 RetrieveOrphanArgs a) {
  // Filled by position, so the order must follow the members of OrphanRetrieval. The submit id and
  // the prompt are both strings: swapping them would still compile and send the prompt as the id.
  generation::OrphanRetrieval request{std::move(a.submit_id), std::move(a.prompt),
                                      std::move(a.job_id)};
  auto done = co_await deps.service->retrieve_orphan(std::move(request));
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

}  // namespace

// Binds the handlers to JobCommands, whose service does the work. The first name that cannot be
// added ends the registration.
Result<void> register_generation_job_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<JobCommands> d(dispatcher, deps);
  QV_TRY(d.add("list_gen_jobs", list_gen_jobs));
  QV_TRY(d.add("cancel_codex_create", cancel_codex_create));
  QV_TRY(d.add("dismiss_gen_job", dismiss_gen_job));
  QV_TRY(d.add("recover_cloud_video", recover_cloud_video));
  QV_TRY(d.add("jimeng_retrieve_orphan", jimeng_retrieve_orphan));
  return {};
}

}  // namespace qv::commands
