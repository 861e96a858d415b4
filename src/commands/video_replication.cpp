// The video replication workspace's one command: records folder first, then the project check
// (skipped by the seven actions that do not need one), then the action.
#include <boost/asio/use_awaitable.hpp>

#include "cloud/replication/understand_proxy.h"
#include "commands/command_deps.h"
#include "commands/register.h"
#include "core/events.h"
#include "core/replication/cases.h"
#include "core/replication/douyin_records.h"
#include "core/replication/jobs.h"
#include "core/replication/preferences.h"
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

struct ReplicationCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<net::CloudAccess> cloud;
  std::shared_ptr<ReplicationState> state;

  static ReplicationCommands from(const CommandDeps& d) {
    return {d.db, d.paths, d.cloud, d.replication};
  }
};

struct VideoReplicationArgs {
  std::string project_id;
  std::string action;
  nlohmann::json data;
  static constexpr auto json_record = json::record(
      {.name = "VideoReplicationArgs"}, json::field("projectId", &VideoReplicationArgs::project_id),
      json::field("action", &VideoReplicationArgs::action),
      json::field("data", &VideoReplicationArgs::data, json::kDefault));
};

bool skips_project_check(std::string_view action) {
  for (std::string_view a : {"list", "capabilities", "preferences", "save-preferences", "sources",
                             "douyin-list", "case-list"}) {
    if (action == a) return true;
  }
  return false;
}

// Kept out of the coroutine: GCC 12 miscompiles braced JSON literals in coroutine bodies.
Json capabilities_request() { return Json{{"action", "replication-capabilities"}}; }

rep::JobContext job_context(const ReplicationCommands& c, const CallContext& ctx,
                            rep::RecordStore store) {
  rep::JobContext jobs;
  jobs.store = store;
  jobs.db = c.db;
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

rep::RecordStore record_store(const ReplicationCommands& c) {
  return rep::RecordStore{rep::replication_root(c.paths->root), c.state->replication,
                          &c.db->clock(), &files::real_file_env()};
}

// The actions whose work is all blocking, after the folder and project steps.
Result<Json> blocking_action(const ReplicationCommands& c, const rep::JobContext& jobs,
                             const VideoReplicationArgs& a) {
  const rep::RecordStore& store = jobs.store;
  const std::string& action = a.action;
  const std::string& project = a.project_id;
  if (action.starts_with("douyin-")) {
    const rep::DouyinContext douyin{store, c.state->douyin_slot, c.state->douyin_launcher};
    return rep::dispatch_douyin_action(douyin, action, project, a.data);
  }
  if (action == "list") return rep::list_replication_jobs(jobs, project);
  if (action == "preferences") return rep::read_replication_preferences(store.root);
  if (action == "save-preferences") return rep::save_replication_preferences(store, a.data);
  if (action == "sources") return rep::list_replication_sources(*c.db, a.data);
  if (action == "case-list") {
    return rep::list_replication_cases(store.root, *c.state->replication, project);
  }
  if (action == "case-save") return rep::save_replication_case(store, project, a.data);
  if (action == "media") {
    auto reference =
        QV_TRY(rep::load_reference_record(store.root, rep::text_field(a.data, "id"), project));
    return Json(rep::text_field(reference, "path"));
  }
  if (action == "reference") {
    std::optional<std::string> asset_id;
    std::filesystem::path source;
    const Json* raw_asset = rep::raw_field(a.data, "assetId");
    if (raw_asset != nullptr && raw_asset->is_string()) {
      auto asset = QV_TRY(core::assets::get_asset(*c.db, raw_asset->get<std::string>()));
      if (!asset || !asset->store_path) return fail(AppError::other("素材不存在"));
      source = *asset->store_path;
      asset_id = asset->id;
    } else {
      QV_TRY(rep::check_text_length(a.data, "path", 32768));
      source = rep::text_field(a.data, "path");
    }
    return rep::import_reference_video(store, project, source, asset_id);
  }
  if (action == "create") return rep::create_replication_job(jobs, project, a.data);
  if (action == "save-result") return rep::save_replication_result(jobs, project, a.data);
  if (action == "export") return rep::export_replication_output(jobs, project, a.data);
  if (action == "import") return rep::import_replication_output(jobs, project, a.data);
  return fail(AppError::other("未知视频复刻操作"));
}

// The folder, then the project check unless the action skips it.
Result<void> prepare_call(const ReplicationCommands& c, const rep::RecordStore& store,
                          const VideoReplicationArgs& a) {
  QV_TRY(files::create_folders(*store.env, store.root));
  if (skips_project_check(a.action)) return {};
  if (!QV_TRY(rep::replication_project_exists(*c.db, a.project_id))) {
    return fail(AppError::other("项目不存在"));
  }
  return {};
}

// A blocking step that ended abnormally answers with the action's own text.
template <class F>
Result<Json> guarded(F f, const char* text) {
  try {
    return f();
  } catch (const std::exception&) {
    return fail(AppError::other(text));
  }
}

const char* abnormal_text(std::string_view action) {
  if (action == "media") return "校验参考视频失败";
  if (action == "reference") return "导入参考视频失败";
  if (action == "reference-poster") return "读取视频首帧失败";
  return "视频复刻操作失败";
}

lib::Task<Json> video_replication(ReplicationCommands c, CallContext ctx, VideoReplicationArgs a) {
  const rep::JobContext jobs = job_context(c, ctx, record_store(c));
  auto prepared = co_await ctx.blocking([&] { return prepare_call(c, jobs.store, a); });
  QV_CO_TRY(std::move(prepared));
  if (a.action == "capabilities") {
    auto capabilities = co_await jobs.proxy(capabilities_request());
    co_return QV_CO_TRY(std::move(capabilities));
  }
  if (a.action == "resume") {
    auto resumed = co_await rep::resume_replication_job(jobs, a.project_id, a.data);
    co_return QV_CO_TRY(std::move(resumed));
  }
  if (a.action == "reference-poster") {
    auto permit = co_await c.state->poster_queue->acquire();
    auto poster = co_await ctx.blocking([&] {
      return guarded(
          [&]() -> Result<Json> {
            return Json(QV_TRY(rep::write_replication_poster(
                jobs.store.root, rep::text_field(a.data, "id"), a.project_id)));
          },
          abnormal_text(a.action));
    });
    permit.release();
    co_return QV_CO_TRY(std::move(poster));
  }
  auto reply = co_await ctx.blocking([&] {
    return guarded([&] { return blocking_action(c, jobs, a); }, abnormal_text(a.action));
  });
  co_return QV_CO_TRY(std::move(reply));
}

}  // namespace

Result<void> register_video_replication_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  return dispatcher.add<VideoReplicationArgs, Json>(
      "video_replication", [deps](CallContext ctx, VideoReplicationArgs a) {
        return video_replication(ReplicationCommands::from(*deps), std::move(ctx), std::move(a));
      });
}

}  // namespace qv::commands
