/*
 * Runs a folder classification from the start request to the final status.
 * start_folder_classification takes the run permit, resets the shared classifier state and spawns
 * the job, handing it everything by value in a FolderJobInput. The job scans on the blocking pool,
 * classifies against the folder's own database, drops the store, then publishes the outcome and
 * releases the permit. Failures travel as text, with exceptions converted on the way, so that the
 * job still reaches the status that clears `busy`.
 */
#include "core/folder_classification/folder_job.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "core/events.h"
#include "core/folder_classification/folder_scan.h"
#include "core/labels/labels.h"
#include "core/labels/results.h"
#include "support/exception_what.h"
#include "support/ids.h"
#include "support/runtime.h"

namespace qv::core::folder_classification {

namespace {
namespace asio = boost::asio;
namespace lc = local_classification;

// The fixed text stands in when exception_what yields none, so a caught exception still gives the
// status a message.
std::string exception_text(std::exception_ptr e) {
  return exception_what(std::move(e)).value_or("folder classification failed");
}

using ScanResult = std::expected<std::unique_ptr<FolderRecordStore>, std::string>;

// The run on the folder's database, its exceptions turned into its error text (awaited through
// a spawned child: GCC 12 mangles coroutine frames that await inside a try block).
asio::awaitable<std::optional<std::string>> classify_folder(const lc::RunEnv& folder_env,
                                                            const FolderJobInput& in,
                                                            FolderRecordStore& store) {
  // The record target keeps a reference to `store`, not ownership, so the caller must keep the
  // store alive until this run has been awaited.
  lc::ClassificationRunRequest request{
      .tag_id = in.tag_id,
      .use_qiv = in.use_qiv,
      .pending_only = in.pending_only,
      .folder_record = std::make_shared<StoreRecordTarget>(store, in.env.events),
      .asset_filter = std::nullopt};
  // as_tuple delivers the child's exception as a value beside its result: `error` is set if the
  // run threw, otherwise `outcome` holds the run's own error text, or none on success.
  auto [error, outcome] = co_await asio::co_spawn(
      co_await asio::this_coro::executor,
      lc::run_local_classification(folder_env, in.pipelines, std::move(request)),
      asio::as_tuple(asio::use_awaitable));
  if (error) co_return exception_text(error);
  co_return outcome;
}

}  // namespace

std::optional<std::string> StoreRecordTarget::save() {
  auto failed = save_folder_record(store_, true);
  if (!failed) lc::announce(*events_, events::kFolderClassificationChanged);
  return failed;
}

void StoreRecordTarget::announce_unsaved() {
  lc::announce(*events_, events::kFolderClassificationChanged);
}

asio::awaitable<void> run_folder_classification_job(FolderJobInput input) {
  // These references outlast each suspension because `input` is a by-value parameter, kept in the
  // coroutine frame until the job ends.
  lc::LocalClassifier& classifier = *input.env.classifier;
  lc::ClassifierEvents& events = *input.env.events;

  const FolderScanRequest scan_request{.folder = input.root,
                                       .seed_labels = input.seed_labels,
                                       .library_root = input.env.paths->root,
                                       .recursive = input.recursive};
  const db::LibraryEnv files_env{.files = &input.env.db->file_env(),
                                 .clock = &input.env.db->clock()};
  // Capturing by reference works here because the job stays suspended until the lambda has
  // returned. The catch turns a throwing scan into an ordinary error result, which takes the same
  // path to the final status.
  ScanResult scanned = co_await run_blocking([&]() -> ScanResult {
    try {
      return scan_folder_record(scan_request, classifier, files_env);
    } catch (...) {
      return std::unexpected(exception_text(std::current_exception()));
    }
  });

  std::optional<std::string> outcome;
  if (!scanned) {
    outcome = std::move(scanned.error());
  } else {
    std::unique_ptr<FolderRecordStore> store = std::move(*scanned);
    // A copy of the library's environment in which only the database is replaced, so progress
    // still goes to the shared classifier and events. The copy holds its own handle to the folder
    // database, hence the separate reset after the run.
    lc::RunEnv folder_env = input.env;
    folder_env.db = store->database();
    outcome = co_await classify_folder(folder_env, input, *store);
    // The lock file goes before the status says the folder is free.
    folder_env.db.reset();
    store.reset();
  }

  // Read once, after the run. An error text takes precedence over a stop, and a stop requested
  // after the last picture but before this load is still reported as "stopped".
  const bool stopped = classifier.stop_requested.load();
  lc::publish(classifier, events, [&](lc::ClassifierStatus& s) {
    s.busy = false;
    s.current_asset.reset();
    if (outcome) {
      s.phase = "error";
      s.message = *outcome;
    } else if (stopped) {
      s.phase = "stopped";
      s.message = "已停止，已保存的分类记录保留";
    } else {
      s.phase = "complete";
      s.message = "文件夹分类完成";
    }
  });
  lc::announce(events, events::kFolderClassificationChanged);
  // Released last: until then another start is refused, so a new run's status cannot be
  // overwritten by this job's closing one.
  input.permit.release();
}

std::optional<std::string> start_folder_classification(const lc::ClassificationEngine& engine,
                                                       FolderStartRequest request) {
  lc::LocalClassifier& classifier = *engine.env.classifier;
  // Listed before the permit is taken, so a database failure returns without occupying the
  // classifier or touching its status.
  auto seeds = labels::list_classification_labels(*engine.env.db);
  if (!seeds) return format_app_error(seeds.error());
  auto permit = classifier.run_permit().try_acquire();
  if (!permit) return std::string(kFolderBusyRefusal);
  if (!request.use_qiv) {
    const auto& pack = engine.peers.pack;
    if (!(pack && pack->local_pack_installed(classifier.model_dir()))) {
      return std::string(lc::kPackMissingRefusal);  // the permit goes back with `permit`
    }
  }

  // Cleared only once the permit is held, since clearing earlier could cancel a stop meant for the
  // run in progress. It also comes before the spawn, so a stop requested from here on reaches the
  // new job.
  classifier.stop_requested.store(false);
  classifier.automatic_run.store(false);
  lc::publish(classifier, *engine.env.events, [&](lc::ClassifierStatus& s) {
    // Starting from a default status drops whatever the previous run left, such as its error
    // message or current picture.
    s = lc::ClassifierStatus{};
    s.run_id = ids::new_ulid();
    s.phase = "scanning";
    s.message = "正在扫描文件夹图片…";
    s.model =
        std::string(request.use_qiv ? labels::kCloudClassifierId : labels::kLocalClassifierId);
    s.folder_root = request.root;
    s.busy = true;
  });

  FolderJobInput input{.env = engine.env,
                       .pipelines = engine.peers.pipelines,
                       .permit = std::move(permit),
                       .root = std::move(request.root),
                       .seed_labels = std::move(*seeds),
                       .recursive = request.recursive,
                       .tag_id = std::move(request.tag_id),
                       .use_qiv = request.use_qiv,
                       .pending_only = request.pending_only};
  // Returning none means started, not finished: a later failure, even a bad root, shows only in
  // the published status.
  engine.runtime->spawn(run_folder_classification_job(std::move(input)));
  return std::nullopt;
}

}  // namespace qv::core::folder_classification
