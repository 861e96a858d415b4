// The local ComfyUI environment as the UI's environment card shows it, and the one setup job
// (an installation or a start) that may run in the process at a time.
//
// The slot is locked only to read, copy or replace fields, never across a wait, so a reader
// always sees a whole status. The cancel flag lives outside the lock and only ever goes from
// false to true. Every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/comfy/discovery.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::net {
class CloudAccess;
}

namespace qv::core::comfy {

inline constexpr std::string_view kSetupCancelledText = "已取消，保留已下载文件，下次可继续";
inline constexpr std::string_view kAccountChangedText = "账号已切换，安装已停止";

// One found installation as the status lists it.
struct ComfyInstallationEntry {
  std::string path;
  std::string name;
  std::string endpoint;
  bool can_start = false;
  std::uint32_t models_found = 0;
  static constexpr auto json_record = json::record(
      {.name = "ComfyInstallation"}, json::field("path", &ComfyInstallationEntry::path),
      json::field("name", &ComfyInstallationEntry::name),
      json::field("endpoint", &ComfyInstallationEntry::endpoint),
      json::field("canStart", &ComfyInstallationEntry::can_start),
      json::field("modelsFound", &ComfyInstallationEntry::models_found));
};

ComfyInstallationEntry installation_entry(const ComfyInstallation& found);

struct ComfyEnvironmentStatus {
  std::string phase;
  std::string message;
  std::string endpoint;
  std::string directory;
  bool can_install = false;
  bool installed = false;
  std::uint64_t download_bytes = 0;
  std::uint64_t required_bytes = 0;
  std::uint64_t completed_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::vector<ComfyInstallationEntry> existing;
  static constexpr auto json_record = json::record(
      {.name = "ComfyEnvironmentStatus"}, json::field("phase", &ComfyEnvironmentStatus::phase),
      json::field("message", &ComfyEnvironmentStatus::message),
      json::field("endpoint", &ComfyEnvironmentStatus::endpoint),
      json::field("directory", &ComfyEnvironmentStatus::directory),
      json::field("canInstall", &ComfyEnvironmentStatus::can_install),
      json::field("installed", &ComfyEnvironmentStatus::installed),
      json::field("downloadBytes", &ComfyEnvironmentStatus::download_bytes),
      json::field("requiredBytes", &ComfyEnvironmentStatus::required_bytes),
      json::field("completedBytes", &ComfyEnvironmentStatus::completed_bytes),
      json::field("totalBytes", &ComfyEnvironmentStatus::total_bytes),
      json::field("existing", &ComfyEnvironmentStatus::existing));

  // "starting" or "installing": a setup job is running.
  bool busy() const;
};

// Shared between the slot and the running task; set by a cancel or an account change.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A copy of the slot's job.
struct SetupJobSnapshot {
  std::optional<std::string> account_id;
  ComfyEnvironmentStatus status;
  CancelFlag cancel;
};

class ComfySetupJob {
 public:
  // The job in the slot (finished ones stay until the next start), or none.
  std::optional<SetupJobSnapshot> snapshot() const;

  // Puts a new job with `status` in the slot unless a busy one is there; the check and the
  // replacement are one step, so two callers can never both start. Gives the new job's cancel
  // flag, or none when a busy job holds the slot.
  std::optional<CancelFlag> try_start(std::optional<std::string> account_id,
                                      ComfyEnvironmentStatus status);

  // Replaces the message and completed bytes of the job in the slot; nothing when empty.
  void report_progress(std::string message, std::uint64_t completed_bytes);

  // Replaces the status of the job that owns `cancel` (a later job is left alone); false when
  // that job is no longer in the slot.
  bool finish(const CancelFlag& cancel, ComfyEnvironmentStatus status);

  // Sets the cancel flag of the job in the slot; false when the slot is empty.
  bool request_cancel();

 private:
  mutable std::mutex mu_;
  std::optional<SetupJobSnapshot> job_;
};

// The progress report of the downloads and installation steps.
void report_setup_progress(ComfySetupJob& job, std::string message, std::uint64_t completed_bytes);

// The install guard: Other kSetupCancelledText when `cancel` is set (checked first), else
// Other kAccountChangedText when nobody is signed in or another user is, else success.
Result<void> ensure_install_continues(const std::atomic<bool>& cancel,
                                      const net::CloudAccess& account, std::string_view account_id);

}  // namespace qv::core::comfy
