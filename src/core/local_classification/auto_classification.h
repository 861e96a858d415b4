// Automatic classification: the background loop that turns the queue of new assets into runs
// every 15 seconds, and the three small steps the source browser's capture classification uses.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/asset_queries.h"
#include "core/local_classification/classification_start.h"

namespace qv::core::local_classification {

inline constexpr std::chrono::seconds kAutoClassificationPause{15};

inline constexpr std::string_view kCaptureAutoOff = "自动处理新素材已关闭";
inline constexpr std::string_view kCaptureNeedsQiv = "请先在自动分类中应用 Qiv 云端分类";

// The loop's waits: a steady timer in the program, a hand-stepped gate in tests.
class LoopPause {
 public:
  virtual ~LoopPause() = default;
  virtual boost::asio::awaitable<void> wait(std::chrono::milliseconds duration) = 0;
};

// Sleeps on a steady timer of the awaiting task's executor.
std::shared_ptr<LoopPause> steady_loop_pause();

// The settings' Qiv switch, read from a fresh snapshot at each call.
using QivSwitch = std::function<bool()>;

// What one turn did. Nothing of it is logged or shown: the next turn simply tries again.
enum class AutoTurn {
  kStarted,
  kOff,              // switched off
  kExplorerWaiting,  // an explorer analysis waits for the permit
  kNoPipeline,       // Qiv switch off and the local pack not installed
  kNothingQueued,    // no queued asset this classifier has not observed
  kReadFailed,       // the switch or the selection could not be read
  kRefused,          // the start refused (the permit is held, most often)
};

// One turn: the switch, the explorer analyses, the pipeline, the selection (pending only, skip
// observed; the list is discarded, the run selects again), then an automatic start without a
// scope. Each read holds the database lock for its own statement only. Blocking.
AutoTurn auto_classification_turn(const ClassificationEngine& engine, const QivSwitch& qiv_switch);

// Waits `kAutoClassificationPause`, takes a turn, and again, for as long as its runtime runs;
// each wait begins after the turn. Spawn it once at start-up on `engine.runtime`.
boost::asio::awaitable<void> auto_classification_loop(ClassificationEngine engine,
                                                      QivSwitch qiv_switch,
                                                      std::shared_ptr<LoopPause> pause);

// Whether a captured picture may be classified automatically now: nothing, or
// "自动处理新素材已关闭", "请先在自动分类中应用 Qiv 云端分类" or the switch read's error text.
// Blocking.
std::expected<void, std::string> check_capture_auto_classification(db::Database& db,
                                                                   const QivSwitch& qiv_switch);

// The names of an asset's tags as list_asset_tags_blocking lists them, in that order.
std::vector<std::string> capture_tag_names(const std::vector<assets::AssetTagEntry>& tags);

// Publishes a failed capture classification: phase "error", `last_error` = `text`, `message` =
// `text` + "；图片已保留，自动处理已暂停". Everything else of the status stays.
void set_classification_error(LocalClassifier& classifier, ClassifierEvents& events,
                              std::string_view text);

}  // namespace qv::core::local_classification
