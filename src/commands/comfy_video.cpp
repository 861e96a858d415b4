// Local video with ComfyUI: the job command (start, status, cancel) and the on-request check
// that one ComfyUI can run the built-in workflow.
#include "commands/comfy_video.h"

#include <boost/asio/this_coro.hpp>

#include "comfy/comfy_http.h"
#include "comfy/comfy_progress.h"
#include "comfy/comfy_video_call.h"
#include "comfy/comfy_video_job.h"
#include "commands/card_outputs.h"
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/comfy/endpoint.h"
#include "core/comfy/job_record.h"
#include "core/comfy/readiness.h"
#include "core/events.h"
#include "core/projects/projects.h"
#include "lib/command_rows.h"
#include "net/cloud_access.h"
#include "support/async_semaphore.h"
#include "support/files.h"
#include "support/json_write.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace qv::commands {

using lib::CallContext;
namespace cc = core::comfy;

namespace {

// Used by the check command, which needs an endpoint and neither a project nor a request id.
struct EndpointArgs {
  std::string endpoint;
  static constexpr auto json_record =
      json::record({.name = "EndpointArgs"}, json::field("endpoint", &EndpointArgs::endpoint));
};

// The request id identifies the run across calls: start, status and cancel of one run must send
// the same one. input and node_id are optional and are handed to the record loading.
struct VideoArgs {
  std::string action;
  std::string project_id;
  std::string request_id;
  std::optional<cc::Input> input;
  // The card a new run is started from; its video is placed beside it.
  std::optional<std::string> node_id;
  static constexpr auto json_record = json::record(
      {.name = "VideoArgs"}, json::field("action", &VideoArgs::action),
      json::field("projectId", &VideoArgs::project_id),
      json::field("requestId", &VideoArgs::request_id), json::field("input", &VideoArgs::input),
      json::field("nodeId", &VideoArgs::node_id));
};

struct ProjectArgs {
  std::string project_id;
  static constexpr auto json_record =
      json::record({.name = "ProjectArgs"}, json::field("projectId", &ProjectArgs::project_id));
};

// Returns a function, not an account, so each use reads the session at that moment and a long
// action can notice a sign-out or a change of account. The captured handle keeps the cloud access
// alive, and a session without a user id counts as signed out.
std::function<std::optional<std::string>()> signed_in_user(
    std::shared_ptr<net::CloudAccess> cloud) {
  return [cloud = std::move(cloud)]() -> std::optional<std::string> {
    auto session = cloud->current_session();
    return session.logged_in ? session.user_id : std::nullopt;
  };
}

// Who asks, for which run: the signed-in account and the canonical request id.
struct VideoCaller {
  std::string account;
  std::string request_id;
};

// The account, the request id and the project, checked in this order before the permit is
// waited for.
lib::Task<VideoCaller> check_video_caller(const VideoCommands& deps, const CallContext& ctx,
                                          const VideoArgs& a) {
  const auto account = signed_in_user(deps.cloud)();
  if (!account) co_return fail(other_error("请先登录 Quorvelle 账号"));
  // From here on the canonical id is used, not the text that was sent: it names the record file,
  // the progress watcher and the card run.
  const auto id = cc::canonical_request_id(a.request_id);
  if (!id) co_return fail(other_error("任务身份无效"));
  auto db = deps.db;
  auto project_result =
      co_await ctx.blocking([&] { return core::projects::get_project_summary(*db, a.project_id); });
  // A failed lookup returns its own error; a lookup that finds nothing becomes the "no such
  // project" message.
  auto project = QV_CO_TRY(std::move(project_result));
  if (!project) co_return fail(other_error("项目不存在"));
  co_return VideoCaller{*account, *id};
}

// Keep deps and client alive while the job is in use, since it is built on the objects they hold.
// The record starts empty, so load_comfy_video_record must run before anything reads it.
comfy::ComfyJob video_job(const VideoCommands& deps, const VideoCaller& caller, const VideoArgs& a,
                          const comfy::ComfyHttpClient& client) {
  return {.db = *deps.db,
          .paths = *deps.paths,
          .data_folder = deps.workspace.get(),
          .signed_in = signed_in_user(deps.cloud),
          .client = client,
          .request_id = caller.request_id,
          .account = caller.account,
          .project_id = a.project_id,
          .record_path = cc::comfy_job_record_path(deps.paths->root, caller.request_id),
          .record = {}};
}

// A run under way is watched before the action, so the reply carries its latest stage.
lib::Task<comfy::ComfyVideoReply> run_video_action(comfy::ComfyJob& job,
                                                   comfy::ComfyVideoAction action, bool existed,
                                                   comfy::ComfyProgressRegistry& registry,
                                                   const CallContext& ctx) {
  // A cancel skips the watcher, since there is no point in beginning to follow a run that is about
  // to be stopped.
  if (action != comfy::ComfyVideoAction::kCancel && comfy::comfy_run_unfinished(job.record)) {
    // The endpoint comes from the record, not from this call's input, so the watcher connects to
    // the ComfyUI the run was given to.
    auto endpoint = QV_CO_TRY(cc::check_comfy_endpoint(job.record.input.endpoint));
    co_await registry.ensure_progress_watcher(job.request_id, endpoint);
  }
  auto reply_result =
      co_await ctx.blocking([&] { return comfy::run_comfy_video_action(job, action, existed); });
  auto reply = QV_CO_TRY(std::move(reply_result));
  // Comes after the action because it is passed the reply and the prompt id as the record holds it
  // by then.
  comfy::follow_comfy_progress(registry, job.request_id, action, job.record.prompt_id, reply);
  co_return reply;
}

// Every window hears of the reply; a video made from a card is placed beside it first.
boost::asio::awaitable<void> announce_video_reply(const CallContext& ctx, db::Database& db,
                                                  const comfy::ComfyJob& job,
                                                  const comfy::ComfyVideoReply& reply) {
  // Sent when the reply carries an asset; a plain progress reply does not make windows reload
  // their assets.
  if (reply.asset) ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  // A run without a card still announces its asset above, but has nowhere to place it.
  if (reply.asset && job.record.node) {
    // The request id names the cards, so every window's status call places the video once.
    const core::canvas::CardOutputs outputs{.project_id = job.project_id,
                                            .source_node_id = *job.record.node,
                                            .asset_ids = {reply.asset->id},
                                            .run_key = job.request_id};
    // The outcome is handed to announce_card_outputs unchecked by this function, so a placement
    // that fails does not keep the change event below from going out.
    auto placed =
        co_await ctx.blocking([&] { return core::canvas::place_card_outputs(db, outputs); });
    announce_card_outputs(ctx, "comfy", outputs, placed);
  }
  // Sent with or without an asset, so progress and cancellation reach the other windows too.
  comfy::ComfyVideoChange change{job.request_id, job.project_id, job.record.node, reply};
  ctx.app().emit_event(core::events::kComfyVideoChanged, json::write_json(change));
}

// Checks the caller, takes the permit, loads the record, runs the action and announces the reply.
// The order matters: the action relies on the loaded record, and cards are placed before the
// caller gets its answer.
lib::Task<comfy::ComfyVideoReply> comfy_video(VideoCommands deps, CallContext ctx, VideoArgs a) {
  auto caller_result = co_await check_video_caller(deps, ctx, a);
  const auto caller = QV_CO_TRY(std::move(caller_result));
  // Held until this coroutine ends, so loading, acting and announcing are covered by one permit
  // and another call cannot slip in between them on the last one.
  auto permit = co_await deps.lock->acquire();
  // Declared before the job that uses it, so it is destroyed after the job.
  auto client = QV_CO_TRY(comfy::build_comfy_http_client());
  comfy::ComfyJob job = video_job(deps, caller, a, client);
  const auto action = comfy::comfy_video_action(a.action);
  auto loaded_result = co_await ctx.blocking(
      [&] { return comfy::load_comfy_video_record(job, action, a.input, a.node_id); });
  auto loaded = QV_CO_TRY(std::move(loaded_result));
  // An early reply is final: no action runs and no event is sent.
  if (loaded.early) co_return *loaded.early;
  auto reply_result = co_await run_video_action(job, action, loaded.existed, *deps.progress, ctx);
  auto reply = QV_CO_TRY(std::move(reply_result));
  co_await announce_video_reply(ctx, *deps.db, job, reply);
  co_return reply;
}

// The runs of the signed-in account on this project that were started from a card and have not
// ended, so a window that opens the canvas follows them again.
lib::Task<std::vector<comfy::ComfyVideoRun>> comfy_video_runs(VideoCommands deps, CallContext ctx,
                                                              ProjectArgs a) {
  auto paths = deps.paths;
  const auto account = signed_in_user(deps.cloud)();
  // Signed out is an empty list here and not an error, so a window can open the canvas without an
  // account.
  if (!account) co_return std::vector<comfy::ComfyVideoRun>{};
  auto records_result =
      co_await ctx.blocking([&] { return cc::list_comfy_job_records(paths->root); });
  auto records = QV_CO_TRY(std::move(records_result));
  std::vector<comfy::ComfyVideoRun> runs;
  for (auto& r : records) {
    // The listing covers the whole library, so this filter keeps accounts and projects apart. Of
    // three records for this account and project, one finished, one without a card and one
    // unfinished with a card, just the last is returned.
    if (r.record.account != *account || r.record.project != a.project_id || !r.record.node ||
        !comfy::comfy_run_unfinished(r.record)) {
      continue;
    }
    // The input is moved out because the record list is local and each entry is visited once.
    runs.push_back({r.request_id, *r.record.node, std::move(r.record.input)});
  }
  co_return runs;
}

// Takes no account and no permit, so it can answer while a video action holds the lock. The ready
// text is returned after the node check has succeeded; otherwise the caller gets that check's
// error.
lib::Task<std::string> comfy_video_check(CallContext ctx, EndpointArgs a) {
  auto client = QV_CO_TRY(comfy::build_comfy_http_client());
  auto endpoint = QV_CO_TRY(cc::check_comfy_endpoint(a.endpoint));
  auto done =
      co_await ctx.blocking([&] { return comfy::check_h3_workflow_nodes(client, endpoint); });
  QV_CO_TRY(std::move(done));
  co_return cc::comfy_ready_text();
}

}  // namespace

// The first name that cannot be added ends the registration with its error.
Result<void> register_comfy_video_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<VideoCommands> d(dispatcher, deps);
  QV_TRY(d.add("comfy_video", comfy_video));
  QV_TRY(d.add("comfy_video_check", comfy_video_check));
  QV_TRY(d.add("comfy_video_runs", comfy_video_runs));
  return {};
}

}  // namespace qv::commands
