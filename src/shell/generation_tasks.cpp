/*
 * Connects the generation core to the application's events, automatic naming, cloud jobs and
 * Dreamina resumes through two adapter classes. The context is built first, with a host that
 * refers only weakly to the cloud jobs; the recovery peers then take a copy of that context and
 * strong references to the services. Starting the tasks spawns both on the context's runtime, so
 * that pointer must be set by then.
 */
#include "shell/generation_tasks.h"

#include "lib/autoname_hook.h"
#include "providers/dreamina/jimeng_resume.h"
#include "providers/dreamina/orphan_scan.h"

namespace qv::shell {

namespace {

class AppGenerationHost final : public core::generation::GenerationHost {
 public:
  AppGenerationHost(lib::AppHandle& app, std::shared_ptr<lib::AutoNaming> naming,
                    std::shared_ptr<providers::cloud::CloudJobs> cloud)
      : app_(app), naming_(std::move(naming)), cloud_(std::move(cloud)) {}

  void emit_event(std::string_view name, const nlohmann::json& payload) override {
    app_.emit_event(name, payload);
  }
  void emit_ordered_event(std::string_view name, const nlohmann::ordered_json& payload) override {
    app_.emit_ordered_event(name, payload);
  }
  void name_generated_asset(const std::string& asset_id) override {
    // Naming may be null here, in which case the asset is left without a naming request.
    if (naming_) naming_->schedule_auto_name_only(asset_id);
  }
  boost::asio::awaitable<void> acknowledge_cloud_artifact(std::string cloud_job_id) override {
    // The lock gives a strong reference held in the coroutine's frame, so the cloud jobs cannot be
    // destroyed while the acknowledgement is suspended.
    auto cloud = cloud_.lock();
    if (!cloud) co_return;  // the program is ending
    co_await cloud->acknowledge_cloud_artifact(std::move(cloud_job_id));
  }

 private:
  lib::AppHandle& app_;
  std::shared_ptr<lib::AutoNaming> naming_;
  // Weak: the cloud jobs hold the generation context, and so this host; a strong reference back
  // made a ring that kept the library database and its naming alive after the program's end.
  // The recovery peers own the cloud jobs for the program's life.
  std::weak_ptr<providers::cloud::CloudJobs> cloud_;
};

class ProviderRecoveryPeers final : public core::generation::RecoveryPeers {
 public:
  ProviderRecoveryPeers(core::generation::GenerationContext ctx, GenerationPeers peers)
      : ctx_(std::move(ctx)), peers_(std::move(peers)) {}

  boost::asio::awaitable<Result<std::optional<std::string>>> find_cloud_job_by_key(
      std::string job_id, std::string turn_key) override {
    // The strings are taken by value and moved on, because a suspended coroutine must not depend
    // on the caller's copies.
    co_return co_await peers_.cloud->find_cloud_job_by_key(std::move(job_id), std::move(turn_key));
  }
  boost::asio::awaitable<void> run_cloud_job(core::generation::GenJob job,
                                             std::string cloud_job_id) override {
    co_await peers_.cloud->run_cloud_job(std::move(job), std::move(cloud_job_id));
  }
  boost::asio::awaitable<void> resume_jimeng_job(core::generation::GenJob job,
                                                 std::string submit_id) override {
    // The registry is passed as a raw pointer whose owner is peers_, so this object must live
    // until the resume has ended.
    providers::dreamina::JimengResumeDeps deps{peers_.dreamina, peers_.running_jobs.get(),
                                               peers_.dreamina_lock};
    co_await providers::dreamina::resume_jimeng_job(ctx_, std::move(deps), std::move(job),
                                                    std::move(submit_id));
  }

 private:
  core::generation::GenerationContext ctx_;
  GenerationPeers peers_;
};

}  // namespace

core::generation::GenerationContext make_generation_context(
    lib::AppHandle& app, Runtime& runtime, db::SharedDatabase db,
    std::shared_ptr<core::assets::LibraryPaths> paths,
    std::shared_ptr<core::file_workspace::FileWorkspaceState> data_folder,
    std::shared_ptr<const core::ProviderTable> providers, std::shared_ptr<lib::AutoNaming> naming,
    GenerationPeers peers) {
  core::generation::GenerationContext ctx;
  // The host keeps peers.cloud only as a weak pointer, and this function's peers are gone on
  // return. Something else must hold the cloud jobs, or acknowledgements are silently dropped.
  ctx.host = std::make_shared<AppGenerationHost>(app, std::move(naming), peers.cloud);
  ctx.db = std::move(db);
  ctx.paths = std::move(paths);
  ctx.data_folder = std::move(data_folder);
  ctx.providers = std::move(providers);
  ctx.runtime = &runtime;
  return ctx;
}

std::shared_ptr<core::generation::RecoveryPeers> make_recovery_peers(
    const core::generation::GenerationContext& ctx, GenerationPeers peers) {
  return std::make_shared<ProviderRecoveryPeers>(ctx, std::move(peers));
}

void start_generation_tasks(const core::generation::GenerationContext& ctx, GenerationPeers peers,
                            const std::filesystem::path& app_data_dir) {
  ctx.runtime->spawn(
      core::generation::recover_generation_jobs(ctx, make_recovery_peers(ctx, std::move(peers))));
  ctx.runtime->spawn(providers::dreamina::scan_dreamina_orphans(ctx, app_data_dir));
}

}  // namespace qv::shell
