/*
 * Turns a request into a spawned task under the single run permit, and asks a running task to
 * stop. A start passes the platform check, takes the permit, makes the checks that need the pack
 * or the database, then resets the shared flags and status and hands everything, permit included,
 * to the task. Start and stop reach the task through the shared classifier: start clears the stop
 * flag before spawning, stop sets it and returns without waiting for the task to end.
 */
#include "core/local_classification/classification_start.h"

#include <utility>

#include "core/labels/labels.h"
#include "core/labels/results.h"
#include "core/labels/views.h"
#include "support/ids.h"

namespace qv::core::local_classification {

namespace {

// The checks after the permit was taken; a refusal text, or the project's asset set.
std::expected<std::optional<std::unordered_set<std::string>>, std::string> check_scope(
    const ClassificationEngine& engine, const StartRequest& request) {
  const auto& pack = engine.peers.pack;
  // An install is exempt because it is what brings the pack, and a Qiv run because it does not use
  // the local pack.
  const bool local = !request.install && !request.use_qiv;
  if (local && !(pack && pack->local_pack_installed(engine.env.classifier->model_dir()))) {
    return std::unexpected(std::string(kPackMissingRefusal));
  }
  // No value means no restriction, while an empty set, as from a project without assets, lets no
  // asset through.
  std::optional<std::unordered_set<std::string>> filter;
  if (request.project_id) {
    auto ids = labels::project_classification_asset_ids(*engine.env.db, *request.project_id);
    if (!ids) return std::unexpected(format_app_error(ids.error()));
    filter = std::move(*ids);
  }
  if (request.tag_id) {
    auto labels = labels::list_classification_labels(*engine.env.db);
    if (!labels) return std::unexpected(format_app_error(labels.error()));
    const bool found = std::ranges::any_of(
        *labels, [&](const labels::Label& l) { return l.enabled && l.id == *request.tag_id; });
    if (!found) return std::unexpected(std::string(kLabelRefusal));
  }
  return filter;
}

}  // namespace

std::optional<std::string> start_local_classification(const ClassificationEngine& engine,
                                                      StartRequest request) {
  LocalClassifier& classifier = *engine.env.classifier;
  // An install is checked even when use_qiv is set; only a Qiv classification skips the platform
  // check.
  if (request.install || !request.use_qiv) {
    const bool planned = engine.peers.pack && engine.peers.pack->runtime_cpu_plan().has_value();
    if (!planned) return std::string(kPlatformRefusal);
  }
  // Taken without waiting and before the status is touched, so a second starter is refused instead
  // of resetting the record of a run in progress.
  auto permit = classifier.run_permit().try_acquire();
  if (!permit) return std::string(kBusyRefusal);
  auto filter = check_scope(engine, request);
  if (!filter) return std::move(filter.error());  // the permit goes back with `permit`

  // Both flags change only after the last refusal, since a refused start must not wipe a running
  // task's stop request, and before the spawn, since the task reads them.
  classifier.stop_requested.store(false);
  classifier.automatic_run.store(request.automatic_run);
  const bool global = request.global_scope.has_value();
  publish(classifier, *engine.env.events, [&](ClassifierStatus& s) {
    // Replacing the whole record drops the counts, last_error and recent results of the previous
    // run.
    s = ClassifierStatus{};
    s.run_id = ids::new_ulid();
    s.phase = request.install ? "downloading" : "loading";
    s.model = request.use_qiv && !request.install ? labels::kCloudClassifierId
                                                  : labels::kLocalClassifierId;
    s.project_id = request.project_id;
    s.global_scope = global;
    s.busy = true;
  });

  // The tag and the global scope are moved out here, so code that reads them from request must
  // stay above. The project itself is not passed on; the task gets it as the asset set.
  ClassificationTaskInput input{.env = engine.env,
                                .peers = engine.peers,
                                .permit = std::move(permit),
                                .install = request.install,
                                .use_qiv = request.use_qiv,
                                .pending_only = request.pending_only,
                                .automatic_run = request.automatic_run,
                                .tag_id = std::move(request.tag_id),
                                .global_scope = std::move(request.global_scope),
                                .asset_filter = std::move(*filter)};
  engine.runtime->spawn(run_classification_task(std::move(input)));
  return std::nullopt;
}

Result<void> stop_local_classification(LocalClassifier& classifier, db::Database& db,
                                       const ModelPack* pack) {
  auto status = QV_TRY(read_local_classification_status(classifier, db, pack));
  if (!status.folder_root) {
    auto conn = db.lock();
    // With a null project_id the first condition holds for each row and the whole queue goes; with
    // a project id only the rows of that project's assets match.
    QV_TRY(conn.execute(
        "DELETE FROM local_auto_classification_pending WHERE ?1 IS NULL OR asset_id IN (SELECT "
        "asset_id FROM project_assets WHERE project_id=?1)",
        status.project_id));
  }
  classifier.stop_requested.store(true);
  return {};
}

}  // namespace qv::core::local_classification
