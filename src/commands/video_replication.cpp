// The video replication workspace's one command: records folder first, then the project check
// (for the actions that need one), then the action, each as its row in the table says.
#include "commands/video_replication.h"

#include <boost/asio/use_awaitable.hpp>

#include "cloud/replication/understand_proxy.h"
#include "commands/register.h"
#include "core/assets/asset.h"
#include "core/events.h"
#include "core/replication/cases.h"
#include "core/replication/douyin_records.h"
#include "core/replication/jobs.h"
#include "core/replication/preferences.h"
#include "core/replication/records.h"
#include "core/replication/reference_poster.h"
#include "core/replication/sources.h"
#include "lib/command_rows.h"
#include "support/file_env.h"
#include "support/files.h"
#include "support/json_record.h"

namespace qv::commands {

using lib::CallContext;
using Json = nlohmann::json;
namespace rep = core::replication;

namespace {

// Serves one command whose action field picks a row in a constant table, and the row decides how
// the call runs. A call builds its job context, creates the records folder, checks the project if
// the row asks for it, then goes one of four ways: a blocking step, a queued poster step, the
// cloud's capabilities or a job's resumption. The steps are small adapters with one signature that
// pass the parts of an ActionCall to the replication core. The same table describes the command to
// the pages, so a new action needs its row there and, for the blocking ways, a step.
struct VideoReplicationArgs {
  std::string project_id;
  std::string action;
  nlohmann::json data;
  static constexpr auto json_record = json::record(
      {.name = "VideoReplicationArgs"}, json::field("projectId", &VideoReplicationArgs::project_id),
      json::field("action", &VideoReplicationArgs::action),
      json::field("data", &VideoReplicationArgs::data, json::kDefault));
};

// Kept out of the coroutine: GCC 12 miscompiles braced JSON literals in coroutine bodies.
Json capabilities_request() { return Json{{"action", "replication-capabilities"}}; }

// Gathers what the job functions need from the command's services and the call. runtime and the
// app handle are raw pointers taken from the context, so the result must not be used after those
// are gone.
rep::JobContext job_context(const ReplicationCommands& c, const CallContext& ctx,
                            rep::RecordStore store) {
  rep::JobContext jobs;
  jobs.store = store;
  jobs.db = c.db;
  // Copied so that the closure owns its share of the cloud access and does not depend on c staying
  // alive.
  auto cloud = c.cloud;
  jobs.proxy = [cloud](Json request) {
    return cloud::replication::post_understand_proxy(*cloud, std::move(request));
  };
  jobs.options = c.state->cloud_runs;
  jobs.runtime = &ctx.runtime();
  lib::AppHandle* app = &ctx.app();
  jobs.assets_changed = [app] { app->emit_event(core::events::kAssetsChanged, nullptr); };
  return jobs;
}

// The clock and the file environment are borrowed pointers; the clock belongs to the database,
// which must outlive the store.
rep::RecordStore record_store(const ReplicationCommands& c) {
  return rep::RecordStore{rep::replication_root(c.paths->root), c.state->replication,
                          &c.db->clock(), &files::real_file_env()};
}

// What one action's blocking step works with.
struct ActionCall {
  // References only, into the frame of the running call. A step may use them until it returns but
  // must not keep them for later work.
  const ReplicationCommands& c;
  const rep::JobContext& jobs;
  const VideoReplicationArgs& a;
};

// Serves the five Douyin rows and unknown names with that prefix; the action name is handed on
// because the router picks the operation from it.
Result<Json> douyin_action(const ActionCall& x) {
  const rep::DouyinContext douyin{x.jobs.store, x.c.state->douyin_slot, x.c.state->douyin_launcher};
  return rep::dispatch_douyin_action(douyin, x.a.action, x.a.project_id, x.a.data);
}

Result<Json> list_jobs(const ActionCall& x) {
  return rep::list_replication_jobs(x.jobs, x.a.project_id);
}
// Preferences are read from the store's root and take no project id, which is why their rows skip
// the project check.
Result<Json> preferences(const ActionCall& x) {
  return rep::read_replication_preferences(x.jobs.store.root);
}
Result<Json> save_preferences(const ActionCall& x) {
  return rep::save_replication_preferences(x.jobs.store, x.a.data);
}
// Searches by the request data alone; the project id of the call is not used.
Result<Json> sources(const ActionCall& x) {
  return rep::list_replication_sources(*x.c.db, x.a.data);
}
Result<Json> list_cases(const ActionCall& x) {
  return rep::list_replication_cases(x.jobs.store.root, *x.c.state->replication, x.a.project_id);
}
Result<Json> save_case(const ActionCall& x) {
  return rep::save_replication_case(x.jobs.store, x.a.project_id, x.a.data);
}
Result<Json> create_job(const ActionCall& x) {
  return rep::create_replication_job(x.jobs, x.a.project_id, x.a.data);
}
Result<Json> save_result(const ActionCall& x) {
  return rep::save_replication_result(x.jobs, x.a.project_id, x.a.data);
}
Result<Json> export_output(const ActionCall& x) {
  return rep::export_replication_output(x.jobs, x.a.project_id, x.a.data);
}
Result<Json> import_output(const ActionCall& x) {
  return rep::import_replication_output(x.jobs, x.a.project_id, x.a.data);
}

// Loads the record by both its id and the project, and answers just the path out of it, as a JSON
// string.
Result<Json> reference_media(const ActionCall& x) {
  const auto id = rep::read_record<rep::RecordRequest>(x.a.data).id;
  auto reference = QV_TRY(rep::load_reference_record(x.jobs.store.root, id, x.a.project_id));
  return Json(rep::read_record<rep::ReferenceRecord>(reference).path);
}

// A library video by its asset id, else a file by its path.
struct ReferenceImportRequest {
  // When both fields are present the asset id wins and the path is not read.
  std::optional<std::string> asset_id;
  std::string path;
  static constexpr auto json_record =
      json::record(rep::lenient_record("ReferenceImportRequest"),
                   rep::lenient("assetId", &ReferenceImportRequest::asset_id),
                   rep::lenient("path", &ReferenceImportRequest::path));
};

// Settles on one source file from either form of the request, then hands it to a single import.
// The asset id goes along only for a library video, so a plain file is imported without one.
Result<Json> import_reference(const ActionCall& x) {
  const auto request = rep::read_record<ReferenceImportRequest>(x.a.data);
  std::optional<std::string> asset_id;
  std::filesystem::path source;
  if (request.asset_id) {
    auto asset = QV_TRY(core::assets::get_asset(*x.c.db, *request.asset_id));
    // An unknown asset and one without a stored file get the same answer, since neither gives a
    // path to import.
    if (!asset || !asset->store_path) return fail(AppError::other("素材不存在"));
    source = *asset->store_path;
    asset_id = asset->id;
  } else {
    // The limit applies to the path form only and is tested before the text is turned into a
    // filesystem path.
    QV_TRY(rep::check_text_length(x.a.data, "path", 32768));
    source = request.path;
  }
  return rep::import_reference_video(x.jobs.store, x.a.project_id, source, asset_id);
}

Result<Json> write_poster(const ActionCall& x) {
  const auto id = rep::read_record<rep::RecordRequest>(x.a.data).id;
  return Json(QV_TRY(rep::write_replication_poster(x.jobs.store.root, id, x.a.project_id)));
}

// A name no row has: the Douyin router names its own unknown action.
Result<Json> unknown_action(const ActionCall& x) {
  // For example, \"douyin-x\" goes to the router, while \"x\" gets the general unknown action text
  // below.
  if (x.a.action.starts_with("douyin-")) return douyin_action(x);
  return fail(AppError::other("未知视频复刻操作"));
}

// How an action runs once the folder (and the project) are checked.
enum class Way {
  kBlocking,      // its step on the blocking pool
  kCapabilities,  // the cloud's answer, as it comes
  kResume,        // the job's own resumption, which awaits the cloud
  kPoster,        // its step on the blocking pool, one poster at a time
};

// Whether the project must exist before the action runs.
enum class Project { kChecked, kNotNeeded };

using DescribeFn = const lib::TypeDesc* (*)();

// One row of the table. step is null for kCapabilities and kResume, which video_replication must
// branch off before it calls guarded, as that calls step without a test.
struct ReplicationAction {
  std::string_view name;
  Way way;
  Result<Json> (*step)(const ActionCall&);  // kBlocking and kPoster
  Project project;
  // The answer when the blocking step ends abnormally.
  const char* abnormal_text;
  // What the action reads from `data` and answers, for the pages' types.
  DescribeFn data;
  // data and reply serve the description for the pages; the call itself takes and returns plain
  // JSON whatever they say.
  DescribeFn reply;
};

constexpr const char* kFailed = "视频复刻操作失败";
constexpr DescribeFn kJson = &lib::describe<Json>;

// Columns follow the fields of ReplicationAction. Names must be unique, because the lookup stops
// at the first match; otherwise the order of rows does not affect which action runs.
constexpr ReplicationAction kActions[] = {
    {"capabilities", Way::kCapabilities, nullptr, Project::kNotNeeded, kFailed, kJson, kJson},
    {"list", Way::kBlocking, list_jobs, Project::kNotNeeded, kFailed, kJson, kJson},
    {"preferences", Way::kBlocking, preferences, Project::kNotNeeded, kFailed, kJson, kJson},
    {"save-preferences", Way::kBlocking, save_preferences, Project::kNotNeeded, kFailed, kJson,
     kJson},
    {"sources", Way::kBlocking, sources, Project::kNotNeeded, kFailed, kJson,
     &lib::describe<std::vector<core::assets::Asset>>},
    {"case-list", Way::kBlocking, list_cases, Project::kNotNeeded, kFailed, kJson, kJson},
    {"case-save", Way::kBlocking, save_case, Project::kChecked, kFailed, kJson, kJson},
    {"media", Way::kBlocking, reference_media, Project::kChecked, "校验参考视频失败", kJson,
     &lib::describe<std::string>},
    {"reference", Way::kBlocking, import_reference, Project::kChecked, "导入参考视频失败", kJson,
     kJson},
    {"reference-poster", Way::kPoster, write_poster, Project::kChecked, "读取视频首帧失败", kJson,
     &lib::describe<std::string>},
    {"create", Way::kBlocking, create_job, Project::kChecked, kFailed, kJson, kJson},
    {"resume", Way::kResume, nullptr, Project::kChecked, kFailed, kJson, kJson},
    {"save-result", Way::kBlocking, save_result, Project::kChecked, kFailed, kJson, kJson},
    {"export", Way::kBlocking, export_output, Project::kChecked, kFailed, kJson,
     &lib::describe<bool>},
    {"import", Way::kBlocking, import_output, Project::kChecked, kFailed, kJson, kJson},
    {"douyin-list", Way::kBlocking, douyin_action, Project::kNotNeeded, kFailed, kJson, kJson},
    {"douyin-create", Way::kBlocking, douyin_action, Project::kChecked, kFailed, kJson, kJson},
    {"douyin-login", Way::kBlocking, douyin_action, Project::kChecked, kFailed, kJson, kJson},
    {"douyin-retry", Way::kBlocking, douyin_action, Project::kChecked, kFailed, kJson, kJson},
    {"douyin-cancel", Way::kBlocking, douyin_action, Project::kChecked, kFailed, kJson, kJson},
};

// Kept out of the table so that the pages' description does not list it. It asks for the project
// check, so an unknown action with a missing project is answered with the project error first.
constexpr ReplicationAction kUnknownAction{
    "", Way::kBlocking, unknown_action, Project::kChecked, kFailed, kJson, kJson};

// Returns a reference to constant data, which stays valid across the caller's suspensions. An
// empty or unlisted name gets the fallback row, so there is no null to test for.
const ReplicationAction& find_action(std::string_view name) {
  for (const auto& action : kActions) {
    if (action.name == name) return action;
  }
  return kUnknownAction;
}

}  // namespace
}  // namespace qv::commands

// The pages see the command as its table: each action with what it reads and answers.
template <>
struct qv::lib::Describer<qv::commands::VideoReplicationArgs> {
  // This specialization has to stand after the table it reads and before the registration below,
  // where the argument type is handed to the dispatcher: a specialization must be declared before
  // its first use. That is why the namespaces are closed and opened again around it.
  static TypeDesc make() {
    std::vector<ActionDesc> actions;
    for (const auto& a : qv::commands::kActions) actions.push_back({a.name, a.data(), a.reply()});
    return describe_actions<qv::commands::VideoReplicationArgs>("VideoReplicationActions", "action",
                                                                "data", std::move(actions));
  }
};

namespace qv::commands {
namespace {

// The folder, then the project check unless the action skips it.
Result<void> prepare_call(const ReplicationCommands& c, const rep::RecordStore& store,
                          const ReplicationAction& action, const std::string& project_id) {
  // Comes first for each action, even those without a project, so that later steps find the
  // store's root in place.
  QV_TRY(files::create_folders(*store.env, store.root));
  if (action.project == Project::kNotNeeded) return {};
  // A failed database read returns its own error from the macro; only a read that worked and found
  // nothing gives the missing project text.
  if (!QV_TRY(rep::replication_project_exists(*c.db, project_id))) {
    return fail(AppError::other("项目不存在"));
  }
  return {};
}

// A blocking step that ended abnormally answers with the action's own text.
Result<Json> guarded(const ReplicationAction& action, const ActionCall& call) {
  // Only thrown exceptions are replaced: an error returned by the step passes through with its own
  // text. If the reference step throws, the page sees 导入参考视频失败 instead of the exception's message.
  try {
    return action.step(call);
  } catch (const std::exception&) {
    return fail(AppError::other(action.abnormal_text));
  }
}

// The parameters are taken by value so that they live in the coroutine's frame. The lambdas and
// ActionCall refer to them across the awaits.
lib::Task<Json> video_replication(ReplicationCommands c, CallContext ctx, VideoReplicationArgs a) {
  const ReplicationAction& action = find_action(a.action);
  const rep::JobContext jobs = job_context(c, ctx, record_store(c));
  // Touches the disk and the database, so it runs on the blocking pool, and its error ends the
  // call before any action starts.
  auto prepared =
      co_await ctx.blocking([&] { return prepare_call(c, jobs.store, action, a.project_id); });
  QV_CO_TRY(std::move(prepared));
  if (action.way == Way::kCapabilities) {
    auto capabilities = co_await jobs.proxy(capabilities_request());
    co_return QV_CO_TRY(std::move(capabilities));
  }
  // Neither this way nor the capabilities one passes through guarded, so the row's abnormal text
  // plays no part in them.
  if (action.way == Way::kResume) {
    auto resumed = co_await rep::resume_replication_job(jobs, a.project_id, a.data);
    co_return QV_CO_TRY(std::move(resumed));
  }
  const ActionCall call{c, jobs, a};
  if (action.way == Way::kPoster) {
    // The queue has one permit, so a second poster request waits here, before it takes up a thread
    // of the blocking pool.
    auto permit = co_await c.state->poster_queue->acquire();
    auto poster = co_await ctx.blocking([&] { return guarded(action, call); });
    // Released before the result is unpacked, because the macro below may return early. guarded
    // has turned a thrown standard exception into a result, so a failing step gets here too.
    permit.release();
    co_return QV_CO_TRY(std::move(poster));
  }
  auto reply = co_await ctx.blocking([&] { return guarded(action, call); });
  co_return QV_CO_TRY(std::move(reply));
}

}  // namespace

// The closure keeps deps and builds ReplicationCommands anew for each call, so a call works with
// what deps holds at that moment.
Result<void> register_video_replication_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  return dispatcher.add<VideoReplicationArgs, Json>(
      "video_replication", [deps](CallContext ctx, VideoReplicationArgs a) {
        return video_replication(ReplicationCommands::from(*deps), std::move(ctx), std::move(a));
      });
}

}  // namespace qv::commands
