// One classification run: the frame that chooses the classifier, reads the revision, selects and
// clears the assets and hands them to a pipeline, and the pipeline seam that the Qiv pipeline and
// the local pipeline fill. The run is one asynchronous task on the runtime; its blocking work
// goes to the blocking pool of the runtime whose task awaits it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/assets/library_paths.h"
#include "core/local_classification/local_classifier.h"
#include "db/database.h"

namespace qv::core::local_classification {

// What a run, its task and its pipelines ends with when the piece it needs is not in this build.
inline constexpr std::string_view kClassificationUnavailable = "本地分类暂不可用";

// The shared handles a run works with. `db` is the library's, or a folder store's for a folder
// run; `paths` are the library's (the judges refuse thumbnails outside it).
struct RunEnv {
  std::shared_ptr<LocalClassifier> classifier;
  std::shared_ptr<ClassifierEvents> events;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<const assets::LibraryPaths> paths;
};

// The folder's classification record of a folder run. `save` writes it and, when that worked,
// announces "folder-classification://changed"; its error text ends the run.
class FolderRecordTarget {
 public:
  virtual ~FolderRecordTarget() = default;
  virtual std::optional<std::string> save() = 0;
  // Announces "folder-classification://changed" without saving: the pages are told about an
  // asset's written results even when the record could not follow.
  virtual void announce_unsaved() {}
};

struct ClassificationRunRequest {
  std::optional<std::string> tag_id;  // one-label run; none: every enabled label
  bool use_qiv = false;
  bool pending_only = false;
  std::shared_ptr<FolderRecordTarget> folder_record;  // folder run only
  // Restricted scope (a project, a global preparation): only selected ids in the set.
  std::optional<std::unordered_set<std::string>> asset_filter;
};

// What the frame hands a pipeline once the preamble is done.
struct PipelineRun {
  const RunEnv& env;
  const ClassificationRunRequest& request;
  std::string_view classifier_id;
  // The revision the run goes on with: the one read at the start, or the one clearing returned.
  // Pipelines read it again per asset before they write.
  std::int64_t revision = 0;
  std::vector<std::string> asset_ids;  // in selection order; not empty
  bool automatic = false;              // started by the automatic loop: yield to explorer analyses
};

struct PipelineOutcome {
  // The text that ended the run; none: it ran to its end or to a stop. Per-asset failures are
  // counted in `failed` and never end a run, but a folder record that cannot be saved does.
  std::optional<std::string> error;
  // Every asset of the list was taken up: false after a stop, or after an automatic run gave way
  // to an explorer analysis.
  bool took_up_all = false;
  bool folder_record_failed = false;
};

// One run's work in a pipeline, made by `ClassificationPipeline::begin`.
class PipelineJob {
 public:
  virtual ~PipelineJob() = default;
  // Classifies `run.asset_ids`: sets the phase "classifying" (or "downloading"/"loading" while
  // it prepares), counts `done` and `failed`, records each asset with `collect_pipeline_results`
  // and publishes. Reads `stop_requested` before each asset and while it waits.
  virtual boost::asio::awaitable<PipelineOutcome> classify(PipelineRun& run) = 0;
};

// One of the two judging pipelines. Made once by setup and shared by every run.
class ClassificationPipeline {
 public:
  virtual ~ClassificationPipeline() = default;
  // The first step of a run, before any database read: the Qiv pipeline prepares its proxy
  // context here (signed-in session, function address). An error text ends the run.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<PipelineJob>, std::string>> begin(
      const RunEnv& env) = 0;
};

// The two pipelines; a missing one ends the run handed to it with "本地分类暂不可用".
struct ClassificationPipelines {
  std::shared_ptr<ClassificationPipeline> qiv;
  std::shared_ptr<ClassificationPipeline> local;
};

// Runs to the end and returns none (success, also after a stop) or the first error text that
// ended it. Does not reset the status; the starter does. In order: the Qiv pipeline's `begin`
// (Qiv runs), the revision, the selection (skip-observed and pending-only both set for an
// automatic run; otherwise skip-observed is `pending_only` without a `tag_id` and pending-only
// is off), the filter, clearing in a full run (no label, not pending-only; a stop before it ends
// the run untouched), `total` and the preparing text published, then the hand-over. A label job
// is finished only by a one-label run without filter that took up every asset, was not stopped,
// has no failed asset and no folder-record error, or that found nothing to classify.
boost::asio::awaitable<std::optional<std::string>> run_local_classification(
    const RunEnv& env, const ClassificationPipelines& pipelines, ClassificationRunRequest request);

}  // namespace qv::core::local_classification
