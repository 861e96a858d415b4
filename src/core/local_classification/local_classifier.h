// The one local classification engine of the program: its model folder, the run permit that
// lets one classification run, model installation, folder job or explorer analysis work at a
// time, and the status record that describes the work under way (or the one that ended last).
// Setup makes it once and hands it, shared, to the commands and tasks that use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/async_semaphore.h"

namespace qv::core::local_classification {

// One asset as the status shows it.
struct StatusAsset {
  std::string id;
  std::string name;
  std::optional<std::string> thumb_path;
  std::uint64_t position = 0;  // place in the run's list, from 1
  friend bool operator==(const StatusAsset&, const StatusAsset&) = default;
};

struct RecentResult {
  std::uint64_t sequence = 0;
  StatusAsset asset;
  std::vector<std::string> tags;
  std::optional<std::string> error;
  friend bool operator==(const RecentResult&, const RecentResult&) = default;
};

struct QivLabelScore {
  std::string key;
  std::string name;
  std::string description;
  std::optional<double> probability;
  std::optional<bool> selected;
  friend bool operator==(const QivLabelScore&, const QivLabelScore&) = default;
};

struct QivReport {
  std::string model;
  std::optional<double> confidence;
  std::optional<bool> no_match;
  std::vector<QivLabelScore> labels;
  std::optional<std::string> error;
  nlohmann::json response;
  friend bool operator==(const QivReport&, const QivReport&) = default;
};

struct QivProgress {
  StatusAsset asset;
  std::optional<QivReport> report;  // none while the judgement is pending
  std::string message;
  friend bool operator==(const QivProgress&, const QivProgress&) = default;
};

// The status record, members in the order of its JSON form.
struct ClassifierStatus {
  std::string run_id;
  std::vector<RecentResult> recent_results;        // at most 64, oldest first
  std::vector<StatusAsset> recent_cloud_handoffs;  // at most 64, oldest first
  std::optional<std::string> folder_root;
  bool global_scope = false;
  std::optional<std::string> project_id;
  bool supported = false;
  bool installed = false;
  bool enabled = false;
  bool busy = false;
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t failed = 0;
  std::uint64_t qiv_done = 0;
  std::uint64_t cloud_running = 0;
  std::uint64_t cloud_queued = 0;
  std::uint64_t download_done = 0;
  std::uint64_t download_total = 0;
  std::string message;
  std::string last_error;
  std::optional<StatusAsset> current_asset;
  std::optional<QivProgress> qiv_progress;
  std::string model;
  std::string acceleration;
  bool vector_supported = false;
  bool vector_installed = false;
  friend bool operator==(const ClassifierStatus&, const ClassifierStatus&) = default;
};

// The status behind its own lock, shared by everything that reports or reads it. The lock is
// held only while fields change or a copy is taken.
class StatusCell {
 public:
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(status_);
  }
  ClassifierStatus copy() {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  std::mutex mu_;
  ClassifierStatus status_;
};

class LocalClassifier {
 public:
  LocalClassifier(std::filesystem::path model_dir, std::shared_ptr<StatusCell> status)
      : model_dir_(std::move(model_dir)),
        status_(std::move(status)),
        run_permit_(AsyncSemaphore::create(1)) {}

  const std::filesystem::path& model_dir() const { return model_dir_; }
  StatusCell& status() const { return *status_; }
  const std::shared_ptr<StatusCell>& status_cell() const { return status_; }
  // One permit, only ever taken without waiting: work that finds it taken is refused.
  AsyncSemaphore& run_permit() const { return *run_permit_; }

  std::atomic<std::uint64_t> explorer_analyses{0};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> automatic_run{false};

 private:
  std::filesystem::path model_dir_;
  std::shared_ptr<StatusCell> status_;
  std::shared_ptr<AsyncSemaphore> run_permit_;
};

// An idle classifier for `model_dir`: empty status, free permit, flags clear. Reads and makes
// nothing on disk and starts nothing.
std::shared_ptr<LocalClassifier> new_local_classifier(std::filesystem::path model_dir);

// A copy of the status taken under its lock, with `enabled` read from the library
// (local_classification_state). A database failure is returned.
Result<ClassifierStatus> read_local_classification_status(LocalClassifier& classifier,
                                                          db::Database& db);

}  // namespace qv::core::local_classification
