// What the replication workspace keeps for the life of the program: the record store's write
// lock and running jobs, the one acquisition slot and its launcher, the reference posters' queue
// and the cloud runs' pacing. Setup makes it, so that the launcher can reach the windows.
#pragma once

#include <memory>

#include "core/replication/douyin_records.h"
#include "core/replication/jobs.h"
#include "core/replication/store.h"
#include "support/async_semaphore.h"

namespace qv::commands {

struct ReplicationState {
  std::shared_ptr<core::replication::ReplicationShared> replication =
      std::make_shared<core::replication::ReplicationShared>();
  std::shared_ptr<core::replication::AcquisitionSlot> douyin_slot =
      std::make_shared<core::replication::AcquisitionSlot>();
  // Empty until setup wires the acquisition window; a start is refused without it.
  core::replication::AcquisitionLauncher douyin_launcher;
  std::shared_ptr<AsyncSemaphore> poster_queue = AsyncSemaphore::create(1);
  core::replication::CloudRunOptions cloud_runs;
};

}  // namespace qv::commands
