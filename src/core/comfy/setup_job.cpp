/*
 * Keeps a single setup job behind a mutex and hands its cancel flag to the caller that started it.
 * The flag's pointer doubles as the job's identity: try_start stores and returns it, and finish
 * compares it. request_cancel only sets the flag, which ensure_install_continues reads along with
 * the signed-in account.
 */
#include "core/comfy/setup_job.h"

#include <utility>

#include "net/cloud_access.h"

namespace qv::core::comfy {

ComfyInstallationEntry installation_entry(const ComfyInstallation& found) {
  return {.path = found.path.string(),
          .name = found.name,
          .endpoint = found.endpoint,
          .can_start = found.can_start,
          .models_found = found.models_found};
}

bool ComfyEnvironmentStatus::busy() const { return phase == "starting" || phase == "installing"; }

// The copy is detached except for its cancel pointer, which still leads to the live flag.
std::optional<SetupJobSnapshot> ComfySetupJob::snapshot() const {
  std::lock_guard lock(mu_);
  return job_;
}

std::optional<CancelFlag> ComfySetupJob::try_start(std::optional<std::string> account_id,
                                                   ComfyEnvironmentStatus status) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  // Only "starting" and "installing" block a new job; a job in any other phase is replaced.
  if (job_ && job_->status.busy()) return std::nullopt;
  job_ = SetupJobSnapshot{std::move(account_id), std::move(status), cancel};
  return cancel;
}

void ComfySetupJob::report_progress(std::string message, std::uint64_t completed_bytes) {
  std::lock_guard lock(mu_);
  if (!job_) return;
  job_->status.message = std::move(message);
  job_->status.completed_bytes = completed_bytes;
}

bool ComfySetupJob::finish(const CancelFlag& cancel, ComfyEnvironmentStatus status) {
  std::lock_guard lock(mu_);
  // Pointers are compared, not flag values, so a task whose job was replaced cannot overwrite its
  // successor's status.
  if (!job_ || job_->cancel != cancel) return false;
  job_->status = std::move(status);
  return true;
}

bool ComfySetupJob::request_cancel() {
  std::lock_guard lock(mu_);
  if (!job_) return false;
  // The phase is left alone, so a busy slot stays busy until finish stores another status.
  job_->cancel->store(true);
  return true;
}

void report_setup_progress(ComfySetupJob& job, std::string message, std::uint64_t completed_bytes) {
  job.report_progress(std::move(message), completed_bytes);
}

Result<void> ensure_install_continues(const std::atomic<bool>& cancel,
                                      const net::CloudAccess& account,
                                      std::string_view account_id) {
  if (cancel.load()) return fail(AppError::other(std::string(kSetupCancelledText)));
  const auto session = account.current_session();
  // A signed-in session without a user id is also refused as a changed account.
  if (!session.logged_in || !session.user_id || *session.user_id != account_id) {
    return fail(AppError::other(std::string(kAccountChangedText)));
  }
  return {};
}

}  // namespace qv::core::comfy
