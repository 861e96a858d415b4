// The one local classification engine of the program: its model folder, the run permit that
// lets one classification run, model installation, folder job or explorer analysis work at a
// time, and the status record that describes the work under way (or the one that ended last).
// Setup makes it once and hands it, shared, to the commands and tasks that use it.
//
// Every writer of the status publishes the same way (`publish`): lock, change, deep copy,
// unlock, then emit the copy as "local-classification://progress". The lock is never held
// across a wait, a file, database or network access, or an emission; a failed emission is
// dropped, and the next change sends the whole record again.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/events.h"
#include "core/local_classification/classifier_status.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/async_semaphore.h"

namespace qv::core::local_classification {

// Where the engine's events go: every window. Setup and the commands adapt the application's
// handle; tests record. Implementations may be called from any thread; a throw counts as a
// failed emission. The progress payload is the record's text, already written, carried as
// `json::raw_json`.
class ClassifierEvents {
 public:
  virtual ~ClassifierEvents() = default;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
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
  // One permit, only ever taken without waiting (`try_acquire`, which also refuses while an
  // explorer analysis waits for it): work that finds it taken is refused.
  AsyncSemaphore& run_permit() const { return *run_permit_; }

  // Signed: raised when an explorer analysis starts, lowered once when it gets the permit or ends.
  std::atomic<std::int64_t> explorer_analyses{0};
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

// A deep copy of the whole record.
ClassifierStatus clone_classification_status(const ClassifierStatus& status);

// Writes `status` and emits it as "local-classification://progress". Returns the failure of
// writing or emitting; every caller ignores it.
Result<void> emit_local_classification_progress(ClassifierEvents& events,
                                                const ClassifierStatus& status);

// Emits `event` with a null payload; a failure is dropped.
void announce(ClassifierEvents& events, std::string_view event);

// Lock, `change(status)`, copy, unlock, emit the copy. The emission's failure is dropped.
template <class F>
void publish(LocalClassifier& classifier, ClassifierEvents& events, F&& change) {
  ClassifierStatus copy = classifier.status().with([&](ClassifierStatus& s) {
    change(s);
    return clone_classification_status(s);
  });
  (void)emit_local_classification_progress(events, copy);
}

// Publishes `message` = `text` (the global preparation's texts).
void report_global_preparation(LocalClassifier& classifier, ClassifierEvents& events,
                               std::string_view text);
// Publishes `message` "正在加载向量匹配模型", before the vector model loads.
void report_vector_model_loading(LocalClassifier& classifier, ClassifierEvents& events);
// Publishes the fallback text for a vector model that failed to load: `failure` is the loading's
// error text or the description of its failed background task. Phase, counters and
// `last_error` stay; the run goes on without the vector model.
void report_vector_load_failure(LocalClassifier& classifier, ClassifierEvents& events,
                                std::string_view failure);
// Publishes phase "downloading" with the GPU components' text and the byte counts.
void report_gpu_components_download(LocalClassifier& classifier, ClassifierEvents& events,
                                    std::uint64_t done, std::uint64_t total);

// Records one finished asset in `recent_results` (sequence and position = the status's `done`,
// so the run counts the asset in `done` first). The asset's name, thumbnail and tags are read
// before the lock is taken; a gone or unreadable asset shows "素材已移除", no thumbnail and no
// tags; with a `note` (the asset failed) the tags are not read. Emits nothing: the pipeline
// publishes right after. Blocking (database).
void collect_pipeline_results(LocalClassifier& classifier, db::Database& db,
                              std::string_view asset_id, std::optional<std::string> note);

// What the local model pack tells about this platform and the model folder.
class ModelPack;

// A copy of the status taken under its lock with the installation facts filled in: `supported`
// (a CPU runtime plan exists), `installed`, `enabled` (local_classification_state; a database
// failure is returned), `vector_supported` true, `vector_installed`, `model` the local id when
// empty, `download_total` 737,504,352 plus the plan's archive size when 0 (0 without a plan).
// `pack` may be null: no plan, nothing installed. The stored record is not changed.
Result<ClassifierStatus> read_local_classification_status(LocalClassifier& classifier,
                                                          db::Database& db,
                                                          const ModelPack* pack = nullptr);

}  // namespace qv::core::local_classification
