// The analysis of a picture while it is still being dragged out of the source browser: fetched
// through the source view, shown on the drag visual, judged by Qiv as soon as the classifier's
// permit is free, and handed (permit and judgement) to the capture's finish command when the
// picture is dropped into the library. At most one analysis at a time lives in the shared
// `ExplorerAnalysis`; it is discarded when replaced, released, unclaimed 2 s after its drag
// ended, or 180 s after it started.
//
// Lock order: the state's lock, then the classifier's status lock (dropping a record may make
// the classifier idle). The state's lock is never held across a wait.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/assets/library_paths.h"
#include "core/labels/cloud/discovery.h"
#include "core/local_classification/auto_classification.h"
#include "core/local_classification/explorer/once_channel.h"
#include "core/local_classification/explorer/source_view.h"
#include "core/local_classification/local_classifier.h"
#include "db/database.h"
#include "net/cloud_access.h"
#include "support/async_semaphore.h"

namespace qv {
class Runtime;
}

namespace qv::core::local_classification::explorer {

inline constexpr std::string_view kAnalysisBusy = "分类任务忙，请稍后重试";
inline constexpr std::string_view kBadPageUrl = "来源页面地址无效";
inline constexpr std::string_view kPageSwitched = "来源页面已切换，请重新拖入图片";
inline constexpr std::string_view kConfigChanged = "自动处理已关闭或分类配置已更改";
inline constexpr std::string_view kPermitTimeout = "等待分类任务超时，图片已保留，请稍后重试";
inline constexpr std::string_view kCaptureCancelled = "采集已取消";
inline constexpr std::string_view kExplorerMessage = "正在预分析探索图片…";
inline constexpr std::string_view kSlotStale = "预分析已失效，图片已保留";
inline constexpr std::string_view kAnalysisEndedKept = "预分析已结束，图片已保留";
inline constexpr std::string_view kAnalysisEnded = "预分析已结束";
inline constexpr std::string_view kStopped = "已停止分类";

inline constexpr std::chrono::milliseconds kPermitWait{180'000};
inline constexpr std::chrono::milliseconds kPermitTick{100};
inline constexpr std::chrono::milliseconds kAnalysisLifetime{180'000};
inline constexpr std::chrono::milliseconds kUnclaimedGrace{2'000};

// Where drag previews go: the window "main" only. Setup adapts the shell; a throw is a failed
// send and is ignored.
class DragPreviewSink {
 public:
  virtual ~DragPreviewSink() = default;
  virtual void emit_to_main(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

// What the analyses work with, bound once at setup. `pause` carries every timer (2 s, 180 s and
// the 100 ms tick): a steady timer in the program, a hand-stepped clock in tests.
struct ExplorerEnv {
  Runtime* runtime = nullptr;  // outlives every analysis
  std::shared_ptr<LocalClassifier> classifier;
  std::shared_ptr<ClassifierEvents> events;
  std::shared_ptr<DragPreviewSink> previews;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<const assets::LibraryPaths> paths;
  std::shared_ptr<net::CloudAccess> cloud;
  QivSwitch qiv_switch;
  std::shared_ptr<SourceViews> views;
  std::shared_ptr<LoopPause> pause;
};

// The classifier's one permit, held for an explorer analysis from the moment its task got it
// until the finish command is done with it. While it exists nothing else can start. Dropping it
// runs `set_explorer_idle`, announcing the idle status through `events` (may be null: nothing
// is sent).
class ExplorerClassifierGuard {
 public:
  ExplorerClassifierGuard(std::shared_ptr<LocalClassifier> classifier,
                          AsyncSemaphore::Permit permit,
                          std::shared_ptr<ClassifierEvents> events = nullptr)
      : classifier_(std::move(classifier)),
        permit_(std::move(permit)),
        events_(std::move(events)) {}
  ExplorerClassifierGuard(ExplorerClassifierGuard&&) noexcept = default;
  ExplorerClassifierGuard& operator=(ExplorerClassifierGuard&& o) noexcept;
  ~ExplorerClassifierGuard() { reset(); }

  const std::shared_ptr<LocalClassifier>& classifier() const { return classifier_; }

 private:
  void reset();
  std::shared_ptr<LocalClassifier> classifier_;
  AsyncSemaphore::Permit permit_;
  std::shared_ptr<ClassifierEvents> events_;
};

// Sets `stop_requested`; under the status lock `busy` false, the Qiv progress removed and,
// unless the phase is "error", phase "idle" with an empty message; emits the changed status as
// "local-classification://progress" (when `events` is given), then the permit goes back, so
// that the idle record never arrives after the next job's first one.
void set_explorer_idle(LocalClassifier& classifier, ClassifierEvents* events,
                       AsyncSemaphore::Permit permit);

// The fetched bytes (shared, read-only) or the fetch's error text.
using FetchedImage = std::expected<std::shared_ptr<const std::string>, std::string>;
// The judgement (with an empty `asset_id`) or the text that ended the analysis.
using AnalysisOutcome = std::expected<labels::cloud::QivJudgement, std::string>;
// The permit for the finish command, or the text that ended the analysis before it got one.
using GuardHandOver = std::variant<ExplorerClassifierGuard, std::string>;

// One running analysis. Destroying it aborts its task, closes its three channels and drops a
// guard that nobody took (the classifier goes idle).
struct CurrentExplorerAnalysis {
  std::string drag_id;
  std::string image_url;
  std::string page_url;
  std::optional<std::string> asset_id;
  OnceChannel<FetchedImage>::Receiver image;
  OnceChannel<AnalysisOutcome>::Receiver result;
  class TaskHandle;
  std::shared_ptr<TaskHandle> task;
  std::shared_ptr<LocalClassifier> classifier;
  OnceChannel<GuardHandOver>::Receiver guard;
  bool claimed = false;

  CurrentExplorerAnalysis() = default;
  CurrentExplorerAnalysis(CurrentExplorerAnalysis&&) noexcept = default;
  CurrentExplorerAnalysis& operator=(CurrentExplorerAnalysis&&) = delete;
  ~CurrentExplorerAnalysis();
};

// The shared state: at most one current analysis, behind one lock. Made empty at setup.
class ExplorerAnalysis {
 public:
  explicit ExplorerAnalysis(ExplorerEnv env) : env_(std::move(env)) {}

  const ExplorerEnv& env() const { return env_; }

  // Runs `f(std::optional<CurrentExplorerAnalysis>&)` under the lock. Whatever `f` takes out
  // must be destroyed before it returns or handed out; dropping happens under the lock.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(current_);
  }

  // Analysis tasks and timers still running (each counts from its spawn to its frame's end).
  std::int64_t running_tasks() const { return running_tasks_->load(); }

 private:
  friend struct ExplorerTasks;
  ExplorerEnv env_;
  std::mutex mu_;
  std::optional<CurrentExplorerAnalysis> current_;
  std::shared_ptr<std::atomic<std::int64_t>> running_tasks_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

// Starts the analysis of one drag. Refusals, in order: the capture check's text, the Qiv
// connection's text, "分类任务忙，请稍后重试" (another drag's analysis is claimed),
// "探索浏览器尚未打开", "来源页面地址无效", "来源页面已切换，请重新拖入图片". The same drag id
// succeeds and changes nothing; an unclaimed analysis of another drag is discarded first.
// Blocking (the capture check reads the database).
std::expected<void, std::string> start_explorer_drag_analysis(
    const std::shared_ptr<ExplorerAnalysis>& state, std::string drag_id, std::string image_url,
    std::string page_url);

// True, and marks it claimed, when the current analysis has exactly these three texts.
bool claim_explorer_analysis(ExplorerAnalysis& state, std::string_view drag_id,
                             std::string_view image_url, std::string_view page_url);

// Records the capture's asset on the current analysis when it is this drag's and claimed.
void store_explorer_analysis_result(ExplorerAnalysis& state, std::string_view drag_id,
                                    std::string asset_id);

// Discards the current analysis when it is this drag's, claimed or not.
void release_explorer_analysis(ExplorerAnalysis& state, std::string_view drag_id);

// Spawns the 2 s wait after a drag ended, which then discards the current analysis when it is
// this drag's and still not claimed.
void drop_unclaimed_explorer_analysis(const std::shared_ptr<ExplorerAnalysis>& state,
                                      std::string drag_id);

// The dragged picture for the judge and the drag visual: decoded within 8192 x 8192 and
// 128 MiB, turned upright, fitted into 512 x 512 on white, JPEG of quality 75. The decoder's or
// encoder's text on failure. Blocking.
std::expected<std::string, std::string> prepare_dragged_image(std::string_view bytes);

// What the finish of a dropped picture's analysis works with besides the state.
struct ExplorerFinish {
  Runtime* runtime = nullptr;  // its blocking pool reads and writes the database
  std::shared_ptr<db::Database> db;
  // Cloud label discovery, when the judgement asks for it.
  std::shared_ptr<labels::cloud::CloudUnderstandProvider> understand;
  // The library changed (the picture got its labels); must not throw.
  std::function<void()> assets_changed;
};

// Finishes the analysis of the drag `drag_id` whose picture was imported as `asset_id`: takes
// the analysis out of the state (one finish at most acts on a drag), waits for its permit and
// judgement, discovers and applies the labels and answers the picture's tag names. Refusals:
// "预分析已失效，图片已保留" (no such claimed analysis), "预分析已结束，图片已保留" (it ended
// before handing over its permit), the text that ended it, the capture check's text,
// "预分析已结束" and "已停止分类". A failure after the permit was handed over also switches
// automatic classification off and shows the text, unless the user stopped it or the capture
// check no longer allows it.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>>
finish_explorer_analysis(ExplorerAnalysis& state, std::string drag_id, std::string asset_id,
                         ExplorerFinish with);

// Whether the two URLs have the same tuple origin (scheme, host, port). An opaque origin never
// matches.
bool same_origin(const std::string& a, const std::string& b);

// Sends one drag preview to the main window; a failed send is ignored.
void emit_drag_preview(DragPreviewSink& sink, const nlohmann::ordered_json& payload);

}  // namespace qv::core::local_classification::explorer
