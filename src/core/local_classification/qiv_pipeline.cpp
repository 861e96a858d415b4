/*
 * Drives a classification run from a single loop in classify, which spawns a Qiv task per picture
 * and cloud tasks for pictures that need discovery. A task's completion handler puts its result
 * into the shared Loop and wakes it, and the loop takes one result at a time, so pictures are
 * reported one after another. A Qiv result either fails, is finished on the spot, or enters the
 * cloud queue and comes back later as a cloud result. When the loop ends it cancels the remaining
 * tasks and waits for their handlers, because the tasks point into the job and the run.
 */
#include "core/local_classification/qiv_pipeline.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <random>
#include <variant>

#include "core/assets/asset.h"
#include "core/events.h"
#include "core/labels/cloud/stop_race.h"
#include "core/labels/labels.h"
#include "core/local_classification/qiv_judge.h"
#include "support/exception_what.h"
#include "support/runtime.h"

namespace qv::core::local_classification {

namespace {

namespace lc = labels::cloud;
using Judged = std::expected<lc::QivJudgement, std::string>;
using Note = std::optional<std::string>;

constexpr std::string_view kWaitingForCloud = "Qiv 分析已完成，正在等待 Cloud 补标签…";
constexpr std::string_view kRecognising = "正在识别素材";
constexpr std::string_view kHandedOff = "已加入 Cloud 补标签队列，Qiv 继续分析下一张";
// This reason and the next end in a semicolon because classify appends kHandedOff to them. The
// percentage is wording only: the decision arrives as needs_discovery in the judgement.
constexpr std::string_view kNoEnabledLabel = "没有启用标签，未调用 Qiv；";
constexpr std::string_view kBelowThreshold = "没有真实标签达到 42%；";
constexpr std::string_view kStoppedMessage = "已停止；已完成结果保留，未完成的补标签任务未写入";
constexpr std::string_view kLabelGone = "标签已停用或删除";

// Built from scratch for each picture, so no report of the previous one is carried over; classify
// later reads the presence of a report to choose its hand-off text.
QivProgress waiting_progress(const StatusAsset& asset) {
  QivProgress progress;
  progress.asset = asset;
  progress.message = "正在等待 Qiv 返回结果…";
  return progress;
}

// The error slot is filled only when a folder record could not be saved, so any text here also
// means folder_record_failed.
PipelineOutcome pipeline_outcome(bool took_up_all, std::optional<std::string> error) {
  PipelineOutcome outcome;
  outcome.took_up_all = took_up_all;
  outcome.folder_record_failed = error.has_value();
  outcome.error = std::move(error);
  return outcome;
}

// Stands in for a Qiv answer when there is no label to ask about. With needs_discovery set,
// classify sends it down the same cloud queue as a picture whose labels did not fit.
lc::QivJudgement unjudged(std::string asset_id, std::int64_t revision) {
  lc::QivJudgement judgement;
  judgement.asset_id = std::move(asset_id);
  judgement.expected_revision = revision;
  judgement.record_observation = true;
  judgement.needs_discovery = true;
  return judgement;
}

QivJudgeInput judge_input(const PipelineRun& run, const lc::QivProxyConnection& connection,
                          std::string asset_id, std::vector<labels::Label> kept,
                          std::int64_t revision) {
  QivJudgeInput input;
  input.classifier = run.env.classifier;
  // Borrowed, not copied: it points at the job's connection_, so the job has to outlive the judge.
  input.connection = &connection;
  input.database = run.env.db;
  input.library_paths = run.env.paths;
  input.asset_id = std::move(asset_id);
  input.labels = std::move(kept);
  input.expected_revision = revision;
  // A run for one label only asks whether that label fits, so discovery of other labels is
  // switched off for it.
  input.allow_discovery = !run.request.tag_id.has_value();
  return input;
}

// A finished task as the loop receives it.
struct QivFinished {
  std::string asset_id;
  Judged result;
};
struct CloudFinished {
  std::string asset_id;
  Note note;
};
using Finished = std::variant<QivFinished, CloudFinished>;

// The pipeline's own state; the tasks it spawns report into it on the run's strand.
struct Loop {
  explicit Loop(asio::any_io_executor ex) : wake(ex) {}
  asio::steady_timer wake;  // the loop sleeps on it; a finished task cancels it
  std::deque<Finished> ready;
  // Both counts go up when a task is spawned and down when the loop takes its result, not when the
  // task completes.
  std::size_t in_flight_qiv = 0;
  std::size_t in_flight_cloud = 0;
  // One entry per task whose completion handler has not run yet; wind-down waits for this to
  // become empty.
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  // Once set, a task that ends with an exception is no longer turned into a result.
  bool winding_down = false;
};

// The state of one run. Its tasks hold a plain pointer to it, which is valid because classify does
// not return normally while a task is outstanding.
class QivJob final : public PipelineJob {
 public:
  QivJob(lc::QivProxyConnection connection, std::shared_ptr<lc::CloudUnderstandProvider> understand)
      : connection_(std::move(connection)), understand_(std::move(understand)) {}

  asio::awaitable<PipelineOutcome> classify(PipelineRun& run) override;

 private:
  asio::awaitable<Judged> qiv_asset_task(const PipelineRun& run, std::string asset_id);
  // Hands over the address of the stop flag, not its value, so a discovery already under way can
  // see a later stop.
  lc::DiscoveryContext discovery_context(const PipelineRun& run) const {
    return {&run.env.classifier->stop_requested, run.env.db, understand_};
  }
  asio::awaitable<void> report_unwritten_result(const PipelineRun& run, const std::string& asset_id,
                                                Note note);
  asio::awaitable<void> save_folder_record_and_notify(const PipelineRun& run, bool written);

  lc::QivProxyConnection connection_;
  std::shared_ptr<lc::CloudUnderstandProvider> understand_;
  // Set by save_folder_record_and_notify and moved into the outcome at the end of classify.
  std::optional<std::string> error_slot_;
};

// Gathers what one judgement needs and runs it. A database error comes back as the asset's error
// text.
asio::awaitable<Judged> QivJob::qiv_asset_task(const PipelineRun& run, std::string asset_id) {
  db::Database& db = *run.env.db;
  // The revision is read before the labels. If labels change between the two reads, the judgement
  // carries an older revision with newer labels, never a newer revision with outdated labels.
  auto revision = co_await run_blocking([&] { return labels::read_classification_revision(db); });
  if (!revision) co_return std::unexpected(format_app_error(revision.error()));
  auto listed = co_await run_blocking([&] { return labels::list_classification_labels(db); });
  if (!listed) co_return std::unexpected(format_app_error(listed.error()));
  const auto& tag_id = run.request.tag_id;
  std::vector<labels::Label> kept;
  for (auto& label : *listed) {
    // Disabled labels are dropped even when the run names one, so a disabled tag_id ends in
    // kLabelGone just as a deleted one does.
    if (label.enabled && (!tag_id || label.id == *tag_id)) kept.push_back(std::move(label));
  }
  if (tag_id && kept.empty()) co_return std::unexpected(std::string(kLabelGone));
  // Nothing to judge against: straight to discovery, which asks with the thumbnail.
  if (kept.empty()) co_return unjudged(std::move(asset_id), *revision);
  auto input = judge_input(run, connection_, std::move(asset_id), std::move(kept), *revision);
  auto judge = qiv_classify_asset(std::move(input));
  co_return co_await std::move(judge);
}

// Closes the books on one picture, written or not: an empty note means success, a filled one also
// counts as a failure. It runs once per finished picture, since done goes up each time.
asio::awaitable<void> QivJob::report_unwritten_result(const PipelineRun& run,
                                                      const std::string& asset_id, Note note) {
  LocalClassifier& classifier = *run.env.classifier;
  classifier.status().with([&](ClassifierStatus& s) {
    s.done += 1;
    // A cloud result can arrive after Qiv has moved on, so the message changes only if the panel
    // still shows this picture.
    if (s.qiv_progress && s.qiv_progress->asset.id == asset_id) {
      s.qiv_progress->message = note ? "此图未写入结果：" + *note : std::string("此图处理完成");
    }
    if (note) {
      s.failed += 1;
      s.last_error = "素材 " + asset_id + "：" + *note;
    }
  });
  // The note is moved away here, so the status update above, which still reads it, has to come
  // first.
  co_await run_blocking(
      [&] { collect_pipeline_results(classifier, *run.env.db, asset_id, std::move(note)); });
  publish(classifier, *run.env.events, [](ClassifierStatus&) {});
}

// Follows report_unwritten_result and publishes in either case. A written picture then leads to a
// saved folder record or, for a run without one, to an assets-changed event.
asio::awaitable<void> QivJob::save_folder_record_and_notify(const PipelineRun& run, bool written) {
  publish(*run.env.classifier, *run.env.events, [](ClassifierStatus&) {});
  if (!written) co_return;
  const auto& record = run.request.folder_record;
  if (!record) {
    announce(*run.env.events, events::kAssetsChanged);
    co_return;
  }
  auto failed = co_await run_blocking([&] { return record->save(); });
  if (failed) {
    error_slot_ = std::move(failed);
    // Raising the stop flag is what ends the run: classify sees it on its next pass, and the
    // outcome then reports took_up_all as false.
    run.env.classifier->stop_requested.store(true);
    record->announce_unsaved();
  }
}

asio::awaitable<PipelineOutcome> QivJob::classify(PipelineRun& run) {
  LocalClassifier& classifier = *run.env.classifier;
  ClassifierEvents& events = *run.env.events;
  const auto ex = co_await asio::this_coro::executor;
  // Shared because each completion handler keeps its own reference to it.
  auto loop = std::make_shared<Loop>(ex);
  std::deque<lc::QivJudgement> queue;
  std::size_t next = 0;
  bool paused = false;
  std::mt19937 random(std::random_device{}());

  // Starts a task with its own cancellation signal. The flag qiv selects which count it occupies
  // and which kind of result an exception becomes.
  const auto spawn_task = [&](auto task, std::string asset_id, bool qiv) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    loop->signals.push_back(signal);
    (qiv ? loop->in_flight_qiv : loop->in_flight_cloud) += 1;
    asio::co_spawn(
        ex, std::move(task),
        asio::bind_cancellation_slot(
            signal->slot(), [loop, signal, qiv, asset_id](std::exception_ptr e, Finished result) {
              // Counted in flight until the loop takes the result: a finished task still fills
              // its slot, and a result waiting to be taken keeps the loop going.
              std::erase(loop->signals, signal);
              if (e && loop->winding_down) {
                loop->wake.cancel();
                return;
              }
              // A task that broke down still reports its asset, with what broke.
              if (e && qiv)
                result = QivFinished{
                    asset_id, std::unexpected(exception_what(e).value_or("unknown failure"))};
              if (e && !qiv)
                result = CloudFinished{asset_id, exception_what(e).value_or("unknown failure")};
              loop->ready.push_back(std::move(result));
              loop->wake.cancel();
            }));
  };
  const auto start_cloud = [&](lc::QivJudgement judgement) {
    std::string asset_id = judgement.asset_id;
    // The coroutine lambda captures nothing and takes its data as parameters. Parameters live in
    // the coroutine frame, whereas captures would die with the temporary lambda before the task
    // has run.
    spawn_task(
        [](lc::QivJudgement j, lc::DiscoveryContext c) -> asio::awaitable<Finished> {
          auto discover = lc::cloud_discovery_task(std::move(j), std::move(c));
          auto done = co_await std::move(discover);
          co_return Finished(CloudFinished{std::move(done.first), std::move(done.second)});
        }(std::move(judgement), discovery_context(run)),
        std::move(asset_id), false);
  };
  const auto start_qiv = [&](std::string asset_id) {
    spawn_task(
        [](QivJob* job, const PipelineRun* r, std::string id) -> asio::awaitable<Finished> {
          auto judge = job->qiv_asset_task(*r, id);
          Judged result = co_await std::move(judge);
          co_return Finished(QivFinished{std::move(id), std::move(result)});
        }(this, &run, asset_id),
        asset_id, true);
  };
  const auto finish_asset = [&](const std::string& asset_id, Note note) -> asio::awaitable<void> {
    const bool written = !note;
    auto report = report_unwritten_result(run, asset_id, std::move(note));
    co_await std::move(report);
    auto save = save_folder_record_and_notify(run, written);
    co_await std::move(save);
  };

  for (;;) {
    if (classifier.stop_requested.load()) break;
    // Once set, paused stays set for the rest of this run: no new picture goes to Qiv, but the one
    // in flight and the cloud queue are still worked off.
    if (run.automatic && classifier.explorer_analyses.load() != 0) paused = true;
    while (loop->in_flight_cloud < kMaxCloudDiscoveries && !queue.empty()) {
      start_cloud(std::move(queue.front()));
      queue.pop_front();
    }
    // Waiting for the count to reach zero keeps Qiv at one picture at a time. The position shown
    // is next + 1, so index 0 appears as 1.
    if (!paused && loop->in_flight_qiv == 0 && next < run.asset_ids.size()) {
      const std::string asset_id = run.asset_ids[next];
      auto asset = co_await run_blocking([&] { return assets::get_asset(*run.env.db, asset_id); });
      const StatusAsset shown = status_asset(asset_id, asset, next + 1);
      classifier.status().with([&](ClassifierStatus& s) {
        s.current_asset = shown;
        s.qiv_progress = waiting_progress(shown);
      });
      start_qiv(asset_id);
      next += 1;
    }
    publish(classifier, events, [&](ClassifierStatus& s) {
      s.cloud_running = loop->in_flight_cloud;
      s.cloud_queued = queue.size();
      s.phase = "classifying";
      s.message = std::string(
          loop->in_flight_qiv == 0 && loop->in_flight_cloud > 0 ? kWaitingForCloud : kRecognising);
    });
    // The queue is empty here too: with no cloud task in flight, the loop above would have started
    // one from any waiting judgement.
    if (loop->in_flight_qiv == 0 && loop->in_flight_cloud == 0) break;

    // Whatever is ready, a finished task or the stop watch, one of them at random.
    std::optional<Finished> event;
    for (;;) {
      const bool stop = classifier.stop_requested.load();
      const std::size_t choices = loop->ready.size() + (stop ? 1 : 0);
      if (choices > 0) {
        // With two results ready and a stop requested, choices is 3: picks 0 and 1 take a result,
        // while 2 leaves event empty and means stop. Without the stop the range is 0 to 1.
        const auto pick = std::uniform_int_distribution<std::size_t>(0, choices - 1)(random);
        if (pick < loop->ready.size()) {
          event = std::move(loop->ready[pick]);
          loop->ready.erase(loop->ready.begin() + static_cast<std::ptrdiff_t>(pick));
          (std::holds_alternative<QivFinished>(*event) ? loop->in_flight_qiv
                                                       : loop->in_flight_cloud) -= 1;
        }
        break;
      }
      // A finished task cancels this wait early. A stop request only sets a flag, so the timeout
      // is what bounds how long it goes unnoticed.
      loop->wake.expires_after(lc::kStopPollInterval);
      boost::system::error_code ignored;
      co_await loop->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // A stop wins even over a result just drawn; that picture is dropped without being counted in
    // done.
    if (!event || classifier.stop_requested.load()) break;

    if (auto* cloud = std::get_if<CloudFinished>(&*event)) {
      auto finish = finish_asset(cloud->asset_id, std::move(cloud->note));
      co_await std::move(finish);
      continue;
    }
    auto& qiv = std::get<QivFinished>(*event);
    classifier.status().with([](ClassifierStatus& s) {
      // Counts Qiv answers, failed ones included. The picture's own done count follows in
      // report_unwritten_result, which for a handed-off picture is only after the cloud result.
      s.qiv_done += 1;
      s.current_asset.reset();
    });
    if (!qiv.result) {
      auto report = report_unwritten_result(run, qiv.asset_id, std::move(qiv.result.error()));
      co_await std::move(report);
      continue;
    }
    lc::QivJudgement judgement = std::move(*qiv.result);
    if (judgement.needs_discovery) {
      classifier.status().with([&](ClassifierStatus& s) {
        // Leaves only this status update; the judgement is still queued below.
        if (!s.qiv_progress) return;
        const std::string_view reason = s.qiv_progress->report ? kBelowThreshold : kNoEnabledLabel;
        s.qiv_progress->message = std::string(reason) + std::string(kHandedOff);
        push_bounded(s.recent_cloud_handoffs, s.qiv_progress->asset);
      });
      queue.push_back(std::move(judgement));
      continue;
    }
    // A picture with labels, or any picture of a one-label run, is finished here and now.
    auto discover = lc::cloud_discover_labels(std::move(judgement), discovery_context(run));
    // Awaited in the loop and not spawned, so until it returns no new picture starts and finished
    // cloud results wait in ready.
    Note note = co_await std::move(discover);
    auto finish = finish_asset(qiv.asset_id, std::move(note));
    co_await std::move(finish);
  }

  // Wind-down: what is still in flight is dropped unreported, and waited for, so that nothing of
  // this run writes after it ended.
  queue.clear();
  loop->winding_down = true;
  // Iterates over a copy, because a completion handler erases its signal from the original.
  // Terminal is the cancellation type a spawned coroutine honours by default.
  for (const auto& signal : std::vector(loop->signals)) {
    signal->emit(asio::cancellation_type::terminal);
  }
  // Waits on the signals, not on the in-flight counts, which no longer go down once the main loop
  // has ended.
  while (!loop->signals.empty()) {
    loop->wake.expires_after(lc::kStopPollInterval);
    boost::system::error_code ignored;
    co_await loop->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  loop->ready.clear();
  // Read after the wait, so a stop that arrives during wind-down counts as well.
  const bool stopped = classifier.stop_requested.load();
  publish(classifier, events, [&](ClassifierStatus& s) {
    s.current_asset.reset();
    s.cloud_running = 0;
    s.cloud_queued = 0;
    if (stopped && s.qiv_progress) s.qiv_progress->message = std::string(kStoppedMessage);
  });
  // If a pause ends a run of three pictures after two, next is 2 and took_up_all is false. An
  // empty run counts as complete unless stopped.
  co_return pipeline_outcome(next >= run.asset_ids.size() && !stopped, std::move(error_slot_));
}

// Keeps the parts for as long as it lives and makes a fresh connection and job at each begin, so
// no state passes from one run to the next.
class QivPipeline final : public ClassificationPipeline {
 public:
  explicit QivPipeline(QivPipelineParts parts) : parts_(std::move(parts)) {}

  asio::awaitable<std::expected<std::unique_ptr<PipelineJob>, std::string>> begin(
      const RunEnv&) override {
    auto connection = lc::qiv_proxy_call(parts_.access);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // Copied, not moved, so that a later begin still finds it in parts_.
    connection->pause = parts_.pause;
    co_return std::make_unique<QivJob>(std::move(*connection), parts_.understand);
  }

 private:
  QivPipelineParts parts_;
};

}  // namespace

std::shared_ptr<ClassificationPipeline> make_qiv_pipeline(QivPipelineParts parts) {
  return std::make_shared<QivPipeline>(std::move(parts));
}

}  // namespace qv::core::local_classification
