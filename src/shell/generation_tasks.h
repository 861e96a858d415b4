// The two generation tasks of every start (recovery of unfinished jobs, then the scan for
// orphaned Dreamina tasks) and the services they are wired to.
#pragma once

#include <filesystem>
#include <memory>

#include "core/assets/library_paths.h"
#include "core/generation/generation_context.h"
#include "core/generation/recovery.h"
#include "core/generation/running_jobs.h"
#include "db/database.h"
#include "lib/app_handle.h"
#include "lib/autoname_hook.h"
#include "providers/cloud/cloud_jobs.h"
#include "providers/dreamina/dreamina_queries.h"
#include "support/async_semaphore.h"

namespace qv::shell {

struct GenerationPeers {
  std::shared_ptr<providers::cloud::CloudJobs> cloud;
  std::shared_ptr<providers::dreamina::DreaminaQueries> dreamina;
  // The program's running-job registry and Dreamina CLI permit: a resumed job must be reachable
  // by the cancel command and must not run the CLI beside a new generation.
  std::shared_ptr<core::generation::RunningJobRegistry> running_jobs;
  std::shared_ptr<AsyncSemaphore> dreamina_lock;
};

// The generation context of the running program: events through `app`, naming through
// `naming`, cloud receipts through `peers.cloud`, engine ids read by `providers`.
core::generation::GenerationContext make_generation_context(
    lib::AppHandle& app, Runtime& runtime, db::SharedDatabase db,
    std::shared_ptr<core::assets::LibraryPaths> paths,
    std::shared_ptr<core::file_workspace::FileWorkspaceState> data_folder,
    std::shared_ptr<const core::ProviderTable> providers, std::shared_ptr<lib::AutoNaming> naming,
    GenerationPeers peers);

// The recovery's peers: cloud lookups and runs through `peers.cloud`, Dreamina resumes with
// `peers.dreamina`, `peers.running_jobs` and `peers.dreamina_lock`.
std::shared_ptr<core::generation::RecoveryPeers> make_recovery_peers(
    const core::generation::GenerationContext& ctx, GenerationPeers peers);

// Spawns the recovery and then the orphan scan; waits for neither.
void start_generation_tasks(const core::generation::GenerationContext& ctx, GenerationPeers peers,
                            const std::filesystem::path& app_data_dir);

}  // namespace qv::shell
