/*
 * Starts classification of queued assets in the background and offers helpers for capture and
 * error status. The loop pauses, then runs one turn on a blocking worker; a turn starts a run only
 * after the setting, the explorer's analyses, the pipeline and the queue all allow it.
 */
#include "core/local_classification/auto_classification.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "core/labels/labels.h"
#include "core/labels/results.h"

namespace qv::core::local_classification {

namespace {

class SteadyLoopPause final : public LoopPause {
 public:
  asio::awaitable<void> wait(std::chrono::milliseconds duration) override {
    // The timer runs on the awaiting coroutine's own executor. A cancelled wait throws, which also
    // ends the loop that awaits it.
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<LoopPause> steady_loop_pause() { return std::make_shared<SteadyLoopPause>(); }

AutoTurn auto_classification_turn(const ClassificationEngine& engine, const QivSwitch& qiv_switch) {
  LocalClassifier& classifier = *engine.env.classifier;
  auto enabled = labels::read_local_classification_enabled(*engine.env.db);
  if (!enabled) return AutoTurn::kReadFailed;
  if (!*enabled) return AutoTurn::kOff;
  // Automatic work gives way while any explorer analysis is counted; a later turn tries again.
  if (classifier.explorer_analyses.load() != 0) return AutoTurn::kExplorerWaiting;

  // Read once, so the classifier used for the queue check and the one given to the run agree even
  // if the switch changes meanwhile.
  const bool use_qiv = qiv_switch();
  std::string_view classifier_id = labels::kCloudClassifierId;
  if (!use_qiv) {
    const auto& pack = engine.peers.pack;
    if (!pack || !pack->local_pack_installed(classifier.model_dir())) {
      return AutoTurn::kNoPipeline;
    }
    classifier_id = labels::kLocalClassifierId;
  }

  auto queued = labels::select_assets_to_classify(*engine.env.db, true, classifier_id, true);
  if (!queued) return AutoTurn::kReadFailed;
  if (queued->empty()) return AutoTurn::kNothingQueued;

  auto refusal = start_local_classification(
      engine, {.use_qiv = use_qiv, .pending_only = true, .automatic_run = true});
  // A returned value is the reason for refusal, so an empty one means the run started.
  return refusal ? AutoTurn::kRefused : AutoTurn::kStarted;
}

// Parameters are taken by value because the coroutine outlives the call that creates it.
asio::awaitable<void> auto_classification_loop(ClassificationEngine engine, QivSwitch qiv_switch,
                                               std::shared_ptr<LoopPause> pause) {
  Runtime& runtime = *engine.runtime;
  for (;;) {
    co_await pause->wait(kAutoClassificationPause);
    // Awaited before the next pause, so turns of one loop never overlap and the captured
    // references stay valid. The outcome is dropped; the next round simply tries again.
    co_await run_blocking(runtime, [&] { (void)auto_classification_turn(engine, qiv_switch); });
  }
}

std::expected<void, std::string> check_capture_auto_classification(db::Database& db,
                                                                   const QivSwitch& qiv_switch) {
  auto enabled = labels::read_local_classification_enabled(db);
  if (!enabled) return std::unexpected(format_app_error(enabled.error()));
  if (!*enabled) return std::unexpected(std::string(kCaptureAutoOff));
  // Capture requires the switch and, unlike a turn, does not fall back to the local pack.
  if (!qiv_switch()) return std::unexpected(std::string(kCaptureNeedsQiv));
  return {};
}

std::vector<std::string> capture_tag_names(const std::vector<assets::AssetTagEntry>& tags) {
  std::vector<std::string> names;
  names.reserve(tags.size());
  for (const auto& t : tags) names.push_back(t.name);
  return names;
}

// Changes only the published status, not the stored setting. last_error holds the bare text, while
// message adds that the image was kept and automatic processing has paused.
void set_classification_error(LocalClassifier& classifier, ClassifierEvents& events,
                              std::string_view text) {
  publish(classifier, events, [&](ClassifierStatus& s) {
    s.phase = "error";
    s.last_error = text;
    s.message = std::string(text) + "；图片已保留，自动处理已暂停";
  });
}

}  // namespace qv::core::local_classification
