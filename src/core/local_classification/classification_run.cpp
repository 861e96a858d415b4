/*
 * Carries one classification from the choice of classifier to the hand-over: it gathers asset ids,
 * narrows them, clears old results in a full run and passes what is left to a pipeline job. The
 * two classifiers join at different points: the Qiv job is begun before the first database read,
 * the local one only once there is something to classify. Database work is awaited through
 * run_blocking, and the first error text ends the run. Progress and stop requests travel through
 * the shared classifier.
 */
#include "core/local_classification/classification_run.h"

#include <utility>

#include "core/events.h"
#include "core/labels/labels.h"
#include "core/labels/results.h"
#include "support/runtime.h"

namespace qv::core::local_classification {

namespace {

std::string error_text(const AppError& e) { return format_app_error(e); }

}  // namespace

asio::awaitable<std::optional<std::string>> run_local_classification(
    const RunEnv& env, const ClassificationPipelines& pipelines, ClassificationRunRequest request) {
  LocalClassifier& classifier = *env.classifier;
  db::Database& db = *env.db;
  const bool automatic = classifier.automatic_run.load();
  const std::string_view classifier_id =
      request.use_qiv ? labels::kCloudClassifierId : labels::kLocalClassifierId;

  // The Qiv context comes before anything is read: without a session the run touches nothing.
  std::unique_ptr<PipelineJob> job;
  if (request.use_qiv) {
    if (!pipelines.qiv) co_return std::string(kClassificationUnavailable);
    auto begun = co_await pipelines.qiv->begin(env);
    if (!begun) co_return std::move(begun.error());
    job = std::move(*begun);
  }

  auto revision = co_await run_blocking([&] { return labels::read_classification_revision(db); });
  if (!revision) co_return error_text(revision.error());

  // With pending_only set and a tag_id given this is false, so a one-label run also gets assets
  // this classifier has already observed; pending_only alone gives true.
  const bool skip_observed = automatic || (request.pending_only && !request.tag_id);
  auto selected = co_await run_blocking([&] {
    return labels::select_assets_to_classify(db, skip_observed, classifier_id, automatic);
  });
  if (!selected) co_return error_text(selected.error());
  std::vector<std::string> ids = std::move(*selected);
  // Erasing in place keeps the selection order, and an id in the filter that was not selected is
  // not added.
  if (request.asset_filter) {
    std::erase_if(ids, [&](const std::string& id) { return !request.asset_filter->contains(id); });
  }

  std::int64_t pipeline_revision = *revision;
  if (!request.tag_id && !request.pending_only) {
    // The last point at which a stop leaves the old results untouched; once clearing has run,
    // stopping does not bring them back.
    if (classifier.stop_requested.load()) co_return std::nullopt;
    // Clearing returns its own id list and revision, and both replace the earlier ones, so the
    // pipeline works with the state after the clear.
    auto cleared =
        co_await run_blocking([&] { return labels::clear_local_results(db, ids, *revision); });
    if (!cleared) co_return error_text(cleared.error());
    ids = std::move(cleared->asset_ids);
    pipeline_revision = cleared->revision;
    if (!ids.empty()) {
      if (request.folder_record) {
        auto saved = co_await run_blocking([&] { return request.folder_record->save(); });
        if (saved) co_return std::move(*saved);
      } else {
        announce(*env.events, core::events::kAssetsChanged);
      }
    }
  }

  publish(classifier, *env.events, [&](ClassifierStatus& s) {
    s.total = ids.size();
    s.message = request.use_qiv ? "正在准备 Qiv 图片判断" : "正在加载标签发现模型";
  });

  // A filtered run covers only the assets in its set, so it must not mark the whole label as
  // finished.
  const bool label_job = request.tag_id.has_value() && !request.asset_filter;
  if (ids.empty()) {
    if (label_job) {
      auto finished = co_await run_blocking(
          [&] { return labels::finish_label_job(db, *request.tag_id, *revision); });
      if (!finished) co_return error_text(finished.error());
    }
    co_return std::nullopt;
  }

  if (!request.use_qiv) {
    if (!pipelines.local) co_return std::string(kClassificationUnavailable);
    auto begun = co_await pipelines.local->begin(env);
    if (!begun) co_return std::move(begun.error());
    job = std::move(*begun);
  }
  // The run keeps references to env and request, so both must outlive the awaited classify;
  // request does, as a by-value parameter held in this coroutine's frame.
  PipelineRun run{.env = env,
                  .request = request,
                  .classifier_id = classifier_id,
                  .revision = pipeline_revision,
                  .asset_ids = std::move(ids),
                  .automatic = automatic};
  PipelineOutcome outcome = co_await job->classify(run);
  if (outcome.error) co_return std::move(outcome.error);

  // Example: 10 assets all taken up with one failed gives false, so the run still returns none but
  // the label job stays unfinished.
  const bool clean = outcome.took_up_all && !outcome.folder_record_failed &&
                     !classifier.stop_requested.load() &&
                     classifier.status().with([](ClassifierStatus& s) { return s.failed == 0; });
  if (label_job && clean) {
    auto finished = co_await run_blocking(
        [&] { return labels::finish_label_job(db, *request.tag_id, *revision); });
    if (!finished) co_return error_text(finished.error());
  }
  co_return std::nullopt;
}

}  // namespace qv::core::local_classification
