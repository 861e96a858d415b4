/*
 * Analyses a picture while it is still being dragged: a spawned coroutine fetches it, sends a
 * thumbnail, waits for the classifier's permit, has the picture judged and previews the labels.
 * Starting puts a record into the shared state with the receiving ends of three one-shot channels,
 * while the task owns the sending ends for picture, permit and judgement. The calls go start,
 * claim, store, finish; the finish takes the record out and waits for the permit first, then the
 * judgement. Dropping the record aborts the task, and dropping the guard makes the classifier idle
 * and gives the permit back.
 */
#include "core/local_classification/explorer/explorer_analysis.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <span>
#include <tuple>
#include <utility>

#include "core/assets/asset_queries.h"
#include "core/events.h"
#include "core/labels/cloud/judging_image.h"
#include "core/labels/label_json.h"
#include "core/labels/labels.h"
#include "core/labels/results.h"
#include "core/local_classification/qiv_judge.h"
#include "media/upright_reduced.h"
#include "net/whatwg_url.h"
#include "support/base64.h"
#include "support/error_own_text.h"
#include "support/runtime.h"

namespace qv::core::local_classification::explorer {

namespace {

namespace lc = labels::cloud;
using namespace boost::asio::experimental::awaitable_operators;
using Check = std::expected<void, std::string>;

// ---- task frame guards ----------------------------------------------------------------------

// One analysis's share of `explorer_analyses`: raised when made, lowered exactly once by the
// first of `release()` (the permit arrived, or the task ended) and destruction (the task was
// aborted or never ran), so that an aborted analysis never holds up the automatic loop.
class AnalysisCount {
 public:
  explicit AnalysisCount(std::shared_ptr<LocalClassifier> classifier)
      : classifier_(std::move(classifier)) {
    // Raised on the starter's side, before the task is spawned, so there is no gap in which the
    // analysis exists but is not counted.
    classifier_->explorer_analyses.fetch_add(1);
  }
  // The moved-from object is left with a null pointer and lowers nothing, so however often the
  // task input is moved on its way into the coroutine, one raise meets one lowering.
  AnalysisCount(AnalysisCount&& o) noexcept : classifier_(std::move(o.classifier_)) {}
  AnalysisCount& operator=(AnalysisCount&&) = delete;
  ~AnalysisCount() { release(); }
  void release() {
    // Emptying the member first makes repeated calls harmless: after a release at the permit, the
    // one at the end of the task and the one in the destructor find null and subtract nothing.
    if (auto c = std::move(classifier_)) c->explorer_analyses.fetch_sub(1);
  }

 private:
  std::shared_ptr<LocalClassifier> classifier_;
};

// Counts a spawned task from its spawn to the end of its frame.
class RunningTask {
 public:
  // The counter is shared, not borrowed from the state, because a timer may end after the
  // `ExplorerAnalysis` it belonged to is gone.
  explicit RunningTask(std::shared_ptr<std::atomic<std::int64_t>> n) : n_(std::move(n)) {
    n_->fetch_add(1);
  }
  RunningTask(RunningTask&& o) noexcept : n_(std::move(o.n_)) {}
  RunningTask& operator=(RunningTask&&) = delete;
  ~RunningTask() {
    // Null after a move; the object that was moved to does the subtraction.
    if (n_) n_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> n_;
};

// Ends the task at this point when it was aborted while it waited for something that does not
// listen to cancellation (blocking work).
asio::awaitable<void> stop_if_aborted() {
  // The cancellation state remembers a signal that arrived earlier, so an abort during the
  // blocking work still shows here. The exception has the code that `analyze_dragged_image` lets
  // through.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// Spawns `task` on its own strand; the returned signal aborts it (emitted on that strand).
struct Spawned {
  // Kept because a cancellation signal is not thread-safe: it must be emitted on the executor that
  // runs the task.
  asio::any_io_executor ex;
  std::shared_ptr<asio::cancellation_signal> signal;
};

Spawned spawn_abortable(Runtime& runtime, asio::awaitable<void> task) {
  Spawned s{runtime.task_executor(), std::make_shared<asio::cancellation_signal>()};
  // The signal lives until the task completes: its slot is the task's.
  asio::co_spawn(
      s.ex, std::move(task),
      asio::bind_cancellation_slot(s.signal->slot(), [signal = s.signal](std::exception_ptr) {}));
  return s;
}

// Posts the abort and returns at once, so the task may still be running afterwards. The posted job
// shares ownership of the signal, which keeps it valid if the task completes first. The type is
// terminal because that is what a coroutine started with `co_spawn` reacts to by default.
void abort_task(const Spawned& s) {
  asio::post(s.ex, [signal = s.signal] { signal->emit(asio::cancellation_type::terminal); });
}

// ---- origins -------------------------------------------------------------------------------

using TupleOrigin = std::tuple<std::string, std::string, std::optional<std::uint16_t>>;

// Gives scheme, host and port, or nothing for an opaque origin. A blob URL that wraps an https URL
// on host h yields the tuple of that inner URL; the recursion stops after one level because the
// inner scheme must be http or https.
std::optional<TupleOrigin> tuple_origin(const net::WhatwgUrl& url) {
  if (url.scheme == "blob") {
    // A blob URL has the origin of the URL it wraps, when that is http(s).
    auto inner = net::parse_whatwg_url(url.pathname());
    if (!inner || (inner->scheme != "http" && inner->scheme != "https")) return std::nullopt;
    return tuple_origin(*inner);
  }
  static constexpr std::string_view kTupleSchemes[] = {"http", "https", "ws", "wss", "ftp"};
  if (std::find(std::begin(kTupleSchemes), std::end(kTupleSchemes), url.scheme) ==
      std::end(kTupleSchemes)) {
    return std::nullopt;
  }
  if (!url.host || url.host->empty()) return std::nullopt;
  // The port stays optional, so an absent port equals another absent one and no number.
  return TupleOrigin{url.scheme, *url.host, url.port};
}

nlohmann::ordered_json thumbnail_payload(const std::string& drag_id, const std::string& jpeg) {
  nlohmann::ordered_json p;
  p["id"] = drag_id;
  // `jpeg` holds raw bytes, which may include zeros; the view carries the length.
  p["thumbnail"] = "data:image/jpeg;base64," + b64::encode(std::string_view(jpeg));
  return p;
}

nlohmann::ordered_json labels_payload(const std::string& drag_id,
                                      const std::vector<labels::LabelPrediction>& predictions) {
  nlohmann::ordered_json p;
  p["id"] = drag_id;
  p["labels"] = labels::predictions_to_json(predictions);
  return p;
}

// Builds a whole new record, so assigning it also puts fields not set here, such as the Qiv
// progress of an earlier job, back to their defaults.
ClassifierStatus explorer_status() {
  ClassifierStatus s;
  s.busy = true;
  s.phase = "classifying";
  s.model = std::string(labels::kCloudClassifierId);
  s.message = std::string(kExplorerMessage);
  return s;
}

// Built outside the coroutine: GCC 12 mishandles aggregates with default member initialisers
// constructed inside one.
QivJudgeInput judge_input(std::string image, const ExplorerEnv& env,
                          const lc::QivProxyConnection* connection,
                          std::vector<labels::Label> labels, std::int64_t revision) {
  // `connection` is borrowed: the caller must keep it alive until the judgement is done. Here it
  // lives in the task's own input.
  QivJudgeInput in;
  in.image = std::move(image);
  in.classifier = env.classifier;
  in.connection = connection;
  in.database = env.db;
  in.library_paths = env.paths;
  in.labels = std::move(labels);
  in.expected_revision = revision;
  in.allow_discovery = true;
  return in;
}

// What the start hands the analysis task; the task owns it.
struct AnalysisTaskInput {
  // First, so that it goes last: a task counts as running until its share is returned.
  RunningTask running;
  ExplorerEnv env;
  lc::QivProxyConnection connection;
  std::shared_ptr<SourceView> view;
  std::string drag_id;
  std::string image_url;
  // The sending ends. Their partners sit in the record, so either side can go away without leaving
  // the other a dangling pointer.
  OnceChannel<FetchedImage>::Sender image;
  OnceChannel<AnalysisOutcome>::Sender result;
  OnceChannel<GuardHandOver>::Sender guard;
  AnalysisCount count;
};

// The check reads the database and so runs on the blocking pool. `env` is captured by reference,
// which holds because the caller's frame waits for the job to end.
asio::awaitable<Check> check_capture(const ExplorerEnv& env) {
  auto check = [&env] { return check_capture_auto_classification(*env.db, env.qiv_switch); };
  co_return co_await run_blocking(*env.runtime, std::move(check));
}

// The 100 ms watch beside the permit wait: returns once the capture check fails.
asio::awaitable<void> watch_capture(const ExplorerEnv& env) {
  // Waits before it checks, as the caller has just made a check of its own. Over the 180 s permit
  // wait this comes to at most 1800 checks, one per 100 ms.
  for (;;) {
    co_await env.pause->wait(kPermitTick);
    auto check = co_await check_capture(env);
    if (!check) co_return;
  }
}

// Takes the classifier by value so that the coroutine frame keeps it alive while it queues.
asio::awaitable<AsyncSemaphore::Permit> take_permit(std::shared_ptr<LocalClassifier> classifier) {
  co_return co_await classifier->run_permit().acquire();
}

asio::awaitable<void> permit_deadline(std::shared_ptr<LoopPause> pause) {
  co_await pause->wait(kPermitWait);
}

// Steps 1 to 10: the fetch to the labels preview. `guard_sent` tells the end whether the
// one-shot channel still needs the failure text.
asio::awaitable<AnalysisOutcome> analysis_steps(AnalysisTaskInput& in, bool& guard_sent) {
  const ExplorerEnv& env = in.env;
  LocalClassifier& classifier = *env.classifier;

  auto fetch = in.view->fetch_image(in.image_url);
  auto fetched = co_await std::move(fetch);
  // The error text is copied into the image channel first and moved into the outcome second; the
  // other order would send an empty text.
  if (!fetched) {
    (void)in.image.send(FetchedImage(std::unexpected(fetched.error())));
    co_return std::unexpected(std::move(fetched.error()));
  }
  // One immutable buffer serves both the image channel and the decoder, each holding a share, so
  // the receiver can use the picture before the judgement exists.
  auto bytes = std::make_shared<const std::string>(std::move(*fetched));
  (void)in.image.send(FetchedImage(bytes));

  std::expected<std::string, std::string> prepared;
  // A decoder exception becomes the text that ends the analysis. The fetched bytes have already
  // been sent, so the picture itself is not lost.
  try {
    auto prepare = run_blocking(*env.runtime, [bytes] { return prepare_dragged_image(*bytes); });
    prepared = co_await std::move(prepare);
  } catch (const std::exception& e) {
    prepared = std::unexpected(std::string(e.what()));
  }
  // Catches an abort that came during the decode, before a thumbnail is sent for a drag whose
  // record has been dropped.
  co_await stop_if_aborted();
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  emit_drag_preview(*env.previews, thumbnail_payload(in.drag_id, *prepared));

  auto first_check = co_await check_capture(env);
  if (!first_check) co_return std::unexpected(std::string(kConfigChanged));
  // Races three waits; the first to complete cancels the others, and the index tells which it was:
  // 0 the permit, 1 the 180 s deadline, 2 a failed capture check.
  auto waited =
      co_await (take_permit(env.classifier) || permit_deadline(env.pause) || watch_capture(env));
  if (waited.index() == 1) co_return std::unexpected(std::string(kPermitTimeout));
  if (waited.index() == 2) co_return std::unexpected(std::string(kConfigChanged));
  AsyncSemaphore::Permit permit = std::move(std::get<0>(waited));
  // The watch ended when the permit arrived, and its last check may be a whole tick old, so a
  // setting changed in that gap is caught here.
  auto last_check = co_await check_capture(env);
  if (!last_check) co_return std::unexpected(std::string(kConfigChanged));  // the permit goes back

  // `set_explorer_idle` leaves this flag true, so it must be cleared or the labels preview would
  // be withheld and the finish would report a stop. Clearing it before the busy status goes out
  // keeps a stop made in answer to that status.
  classifier.stop_requested.store(false);
  publish(classifier, *env.events, [](ClassifierStatus& s) { s = explorer_status(); });
  {
    auto refused = in.guard.send(
        GuardHandOver(std::in_place_index<0>, env.classifier, std::move(permit), env.events));
    // Set even when the receiver was gone, because the sender has been used either way and the
    // failure path must not send on it again.
    guard_sent = true;
    if (refused) co_return std::unexpected(std::string(kCaptureCancelled));  // idle as it goes
  }
  // The guard now holds the permit and keeps other jobs out, so the count is no longer needed for
  // that.
  in.count.release();

  auto read = run_blocking(*env.runtime,
                           [&env]() -> Result<std::pair<std::int64_t, std::vector<labels::Label>>> {
                             // Revision and labels are read in one job, the revision first: an
                             // edit between the two reads pairs the earlier revision with the
                             // later list.
                             auto revision = QV_TRY(labels::read_classification_revision(*env.db));
                             auto list = QV_TRY(labels::list_classification_labels(*env.db));
                             return std::pair{revision, std::move(list)};
                           });
  auto snapshot = co_await std::move(read);
  if (!snapshot) co_return std::unexpected(format_app_error(snapshot.error()));

  auto judge = qiv_choice_classify(judge_input(std::move(*prepared), env, &in.connection,
                                               std::move(snapshot->second), snapshot->first));
  auto judged = co_await std::move(judge);
  if (!judged) co_return std::unexpected(std::move(judged.error()));

  // The flag is read again after the check because that wait leaves time for a stop. Withholding
  // the preview does not discard the judgement; the finish decides about it with checks of its
  // own.
  if (!classifier.stop_requested.load()) {
    auto check = co_await check_capture(env);
    if (check && !classifier.stop_requested.load()) {
      emit_drag_preview(*env.previews, labels_payload(in.drag_id, judged->predictions));
    }
  }
  co_return std::move(*judged);
}

// Takes the input by value so that this frame owns it, while `analysis_steps` works on references
// into it.
asio::awaitable<void> analyze_dragged_image(AnalysisTaskInput in) {
  bool guard_sent = false;
  AnalysisOutcome outcome;
  try {
    auto steps = analysis_steps(in, guard_sent);
    outcome = co_await std::move(steps);
  } catch (const boost::system::system_error& e) {
    // An abort leaves both channels without a message; unwinding the frame then lowers the counts
    // and drops the senders. This handler has to stand before the general one, which would turn
    // the abort into an ordinary failure text.
    if (e.code() == asio::error::operation_aborted) throw;  // aborted: the record is gone
    outcome = std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string(e.what()));
  }
  // The finish waits on this channel first, so a failure before the permit must be reported here.
  // A permit timeout, for example, reaches it as text and ends it without switching automatic
  // classification off. Once the guard is sent, the failure travels in the result channel alone.
  if (!guard_sent && !outcome) {
    (void)in.guard.send(GuardHandOver(std::in_place_index<1>, outcome.error()));
  }
  (void)in.result.send(std::move(outcome));
  in.count.release();
}

// Holds the state weakly, so a pending timer does not keep it alive for 180 s. It drops a claimed
// record too, but finds nothing once the finish has taken the record out.
asio::awaitable<void> expire_explorer_analysis(std::weak_ptr<ExplorerAnalysis> state,
                                               std::shared_ptr<LoopPause> pause,
                                               std::string drag_id, RunningTask running) {
  co_await pause->wait(kAnalysisLifetime);
  if (auto s = state.lock()) release_explorer_analysis(*s, drag_id);
}

asio::awaitable<void> drop_after_grace(std::weak_ptr<ExplorerAnalysis> state,
                                       std::shared_ptr<LoopPause> pause, std::string drag_id,
                                       RunningTask running) {
  co_await pause->wait(kUnclaimedGrace);
  auto s = state.lock();
  if (!s) co_return;
  s->with([&](std::optional<CurrentExplorerAnalysis>& current) {
    // All three conditions are tested after the wait: within the 2 s the drag may have been
    // claimed, dropped or replaced by another, and those cases must be left alone.
    if (current && current->drag_id == drag_id && !current->claimed) current.reset();
  });
}

}  // namespace

// The analysis task and its lifetime timer; the record aborts both when it goes.
class CurrentExplorerAnalysis::TaskHandle {
 public:
  TaskHandle(Spawned analysis, Spawned expiry)
      : analysis_(std::move(analysis)), expiry_(std::move(expiry)) {}
  // The aborts are posted, not waited for, which matters because records are dropped under the
  // state's lock. It also lets the expiry timer drop the record that owns it without being
  // cancelled in the middle of that call.
  ~TaskHandle() {
    abort_task(analysis_);
    abort_task(expiry_);
  }

 private:
  Spawned analysis_;
  Spawned expiry_;
};

// Runs for moved-from records as well. Their task pointer is null, so moving a record into or out
// of the state does not abort the analysis.
CurrentExplorerAnalysis::~CurrentExplorerAnalysis() {
  // The task first, so that it writes nothing more; then the channels close with the members.
  task.reset();
}

ExplorerClassifierGuard& ExplorerClassifierGuard::operator=(ExplorerClassifierGuard&& o) noexcept {
  // Without this test a self-assignment would give back the guard's own permit. Otherwise the
  // permit held so far is returned before the new one is taken over.
  if (this != &o) {
    reset();
    classifier_ = std::move(o.classifier_);
    permit_ = std::move(o.permit_);
    events_ = std::move(o.events_);
  }
  return *this;
}

void ExplorerClassifierGuard::reset() {
  auto classifier = std::move(classifier_);
  auto events = std::move(events_);
  // The members were emptied above, so a second reset does nothing, and neither does a moved-from
  // guard.
  if (classifier && permit_) set_explorer_idle(*classifier, events.get(), std::move(permit_));
}

void set_explorer_idle(LocalClassifier& classifier, ClassifierEvents* events,
                       AsyncSemaphore::Permit permit) {
  classifier.stop_requested.store(true);
  auto idle = [](ClassifierStatus& s) {
    s.busy = false;
    s.qiv_progress.reset();
    // A failure keeps its phase and message and loses just the busy flag and the progress, so the
    // text stays visible after the permit has gone back.
    if (s.phase != "error") {
      s.phase = "idle";
      s.message.clear();
    }
  };
  if (events) {
    publish(classifier, *events, idle);
  } else {
    classifier.status().with(idle);
  }
  permit.release();
}

struct ExplorerTasks {
  // The private counter is reached through this friend. It hands out the shared pointer, not the
  // number, so that tasks can keep it beyond the state's life.
  static std::shared_ptr<std::atomic<std::int64_t>> running(ExplorerAnalysis& s) {
    return s.running_tasks_;
  }
};

std::expected<void, std::string> start_explorer_drag_analysis(
    const std::shared_ptr<ExplorerAnalysis>& state, std::string drag_id, std::string image_url,
    std::string page_url) {
  const ExplorerEnv& env = state->env();
  // The database check and the connection come before the lock is taken, so a slow read does not
  // hold up claims or timers. It also means that a repeated start for a running drag can still be
  // refused here.
  if (auto check = check_capture_auto_classification(*env.db, env.qiv_switch); !check) {
    return std::unexpected(std::move(check.error()));
  }
  auto connection = lc::qiv_proxy_call(env.cloud);
  if (!connection) return std::unexpected(std::move(connection.error()));

  return state->with(
      [&](std::optional<CurrentExplorerAnalysis>& current) -> std::expected<void, std::string> {
        if (current) {
          // Only the id is compared: the running analysis keeps its first URLs, and a later claim
          // must match those.
          if (current->drag_id == drag_id) return {};
          if (current->claimed) return std::unexpected(std::string(kAnalysisBusy));
          // The old analysis goes before the checks below, so a refusal by any of them leaves no
          // current analysis.
          current.reset();
        }
        std::shared_ptr<SourceView> view = env.views ? env.views->find_source_view() : nullptr;
        if (!view) return std::unexpected(std::string(kNoSourceView));
        if (!net::parse_whatwg_url(page_url)) return std::unexpected(std::string(kBadPageUrl));
        // Compares origins, not whole addresses: moving to another path on the same site is
        // accepted, another scheme, host or port is refused.
        auto shown = view->current_url();
        if (!shown || !same_origin(page_url, *shown)) {
          return std::unexpected(std::string(kPageSwitched));
        }

        auto [image_tx, image_rx] = OnceChannel<FetchedImage>::make();
        auto [result_tx, result_rx] = OnceChannel<AnalysisOutcome>::make();
        auto [guard_tx, guard_rx] = OnceChannel<GuardHandOver>::make();
        auto running = ExplorerTasks::running(*state);
        // The id and image URL are copied here because the expiry timer and the record still need
        // them. Both counters are raised in this expression, before anything runs.
        AnalysisTaskInput input{.running = RunningTask(running),
                                .env = env,
                                .connection = std::move(*connection),
                                .view = std::move(view),
                                .drag_id = drag_id,
                                .image_url = image_url,
                                .image = std::move(image_tx),
                                .result = std::move(result_tx),
                                .guard = std::move(guard_tx),
                                .count = AnalysisCount(env.classifier)};
        Spawned analysis = spawn_abortable(*env.runtime, analyze_dragged_image(std::move(input)));
        Spawned expiry = spawn_abortable(
            *env.runtime,
            expire_explorer_analysis(state, env.pause, drag_id, RunningTask(running)));

        // Filled while the lock is still held, so a claim or timer sees either no record or a
        // complete one.
        CurrentExplorerAnalysis record;
        record.drag_id = std::move(drag_id);
        record.image_url = std::move(image_url);
        record.page_url = std::move(page_url);
        record.image = std::move(image_rx);
        record.result = std::move(result_rx);
        record.task = std::make_shared<CurrentExplorerAnalysis::TaskHandle>(std::move(analysis),
                                                                            std::move(expiry));
        record.classifier = env.classifier;
        record.guard = std::move(guard_rx);
        current.emplace(std::move(record));
        return {};
      });
}

bool claim_explorer_analysis(ExplorerAnalysis& state, std::string_view drag_id,
                             std::string_view image_url, std::string_view page_url) {
  return state.with([&](std::optional<CurrentExplorerAnalysis>& current) {
    if (!current || current->drag_id != drag_id || current->image_url != image_url ||
        current->page_url != page_url) {
      return false;
    }
    // From here the grace timer leaves the record alone and a start for another drag is refused as
    // busy. An explicit release and the 180 s timer can still drop it.
    current->claimed = true;
    return true;
  });
}

void store_explorer_analysis_result(ExplorerAnalysis& state, std::string_view drag_id,
                                    std::string asset_id) {
  state.with([&](std::optional<CurrentExplorerAnalysis>& current) {
    // An unclaimed record does not get an asset, and the finish requires a matching one, so the
    // claim has to come first.
    if (current && current->drag_id == drag_id && current->claimed) {
      current->asset_id = std::move(asset_id);
    }
  });
}

void release_explorer_analysis(ExplorerAnalysis& state, std::string_view drag_id) {
  state.with([&](std::optional<CurrentExplorerAnalysis>& current) {
    // The id is compared so that a late release for an old drag does not remove the record of a
    // newer one.
    if (current && current->drag_id == drag_id) current.reset();
  });
}

void drop_unclaimed_explorer_analysis(const std::shared_ptr<ExplorerAnalysis>& state,
                                      std::string drag_id) {
  const ExplorerEnv& env = state->env();
  // Passes the state as a weak pointer. This task has no abort signal and needs none, since it
  // looks at the record afresh when it wakes.
  auto task = drop_after_grace(state, env.pause, std::move(drag_id),
                               RunningTask(ExplorerTasks::running(*state)));
  env.runtime->spawn(std::move(task));
}

std::expected<std::string, std::string> prepare_dragged_image(std::string_view bytes) {
  // Bounds both the side lengths and the memory of the decode, so a small file that declares a
  // huge picture is refused with an error text. `bytes` is viewed, not copied, and must stay valid
  // during the call.
  const media::DecodeLimits limits{lc::kJudgingMaxSide, lc::kJudgingMaxSide,
                                   lc::kJudgingMaxDecodeBytes};
  // Shrunk while decoding where the format allows: the judge sees 512 x 512 at most.
  auto picture = media::decode_upright_image_reduced(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), limits,
      lc::kJudgingSide);
  if (!picture) return std::unexpected(error_own_text(picture.error()));
  return lc::fit_judging_image(*picture);
}

bool same_origin(const std::string& a, const std::string& b) {
  auto ua = net::parse_whatwg_url(a);
  auto ub = net::parse_whatwg_url(b);
  if (!ua || !ub) return false;
  auto oa = tuple_origin(*ua);
  auto ob = tuple_origin(*ub);
  // Two opaque origins do not match even when the URLs are identical, because both sides must
  // yield a tuple.
  return oa && ob && *oa == *ob;
}

// `state` is a reference used across waits, so the caller must keep it alive until the coroutine
// ends; `with` is held by value in the frame.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> finish_explorer_analysis(
    ExplorerAnalysis& state, std::string drag_id, std::string asset_id, ExplorerFinish with) {
  using Tags = std::expected<std::vector<std::string>, std::string>;
  auto refuse = [](std::string_view text) { return Tags(std::unexpect, text); };
  // Taken out under the lock, so that one finish at most acts on a drag.
  auto taken = state.with(
      [&](std::optional<CurrentExplorerAnalysis>& cur) -> std::shared_ptr<CurrentExplorerAnalysis> {
        // An asset id that was never stored is unequal to any text, so this test also turns away
        // analyses that were not claimed.
        if (!cur || cur->drag_id != drag_id || cur->asset_id != asset_id) return nullptr;
        auto out = std::make_shared<CurrentExplorerAnalysis>(std::move(*cur));
        // Destroys the emptied record; the task handle has moved on, so the analysis runs on under
        // `taken`, out of reach of releases and the timer.
        cur.reset();
        return out;
      });
  if (!taken) co_return refuse(kSlotStale);

  co_await taken->guard.wait();
  auto handed = taken->guard.try_take();
  if (!handed) co_return refuse(kAnalysisEndedKept);
  // A text means that the permit was never handed over, so there is no classifier status to tidy
  // up.
  if (auto* text = std::get_if<std::string>(&*handed)) co_return refuse(*text);
  // From here each way out of this coroutine destroys the guard, which makes the classifier idle
  // and gives the permit back.
  ExplorerClassifierGuard guard = std::get<ExplorerClassifierGuard>(std::move(*handed));
  const auto& env = state.env();
  auto& classifier = *guard.classifier();
  auto& db = *with.db;
  auto capture_check = [&] { return check_capture_auto_classification(db, env.qiv_switch); };

  auto allowed = co_await run_blocking(*with.runtime, capture_check);
  if (!allowed) co_return refuse(allowed.error());

  // Holds the first reason for failing. Later steps run only while it is empty, so the failures
  // below share one ending.
  std::optional<std::string> failure;
  co_await taken->result.wait();
  auto outcome = taken->result.try_take();
  if (!outcome) {
    failure = std::string(kAnalysisEnded);
  } else if (!*outcome) {
    failure = outcome->error();
  }
  if (!failure) {
    // The judgement may have taken long, so the settings and the stop flag are looked at again
    // before any label is written.
    auto again = co_await run_blocking(*with.runtime, capture_check);
    if (!again) {
      failure = again.error();
    } else if (classifier.stop_requested.load()) {
      failure = std::string(kStopped);
    }
  }
  if (!failure) {
    auto judgement = std::move(**outcome);
    // The judgement was made before the picture was imported, so it gets its asset only now.
    judgement.asset_id = asset_id;
    lc::DiscoveryContext discovery{&classifier.stop_requested, with.db, with.understand};
    auto discovered =
        co_await lc::cloud_discover_labels(std::move(judgement), std::move(discovery));
    // The sense is reversed here: a value is the failure text, an empty result means success.
    if (discovered) failure = std::move(*discovered);
  }
  if (!failure) {
    // The tag names are read back from the database after discovery, so the answer reflects what
    // was stored there.
    auto tags = co_await run_blocking(
        *with.runtime, [&] { return assets::list_asset_tags_blocking(db, asset_id); });
    if (!tags) {
      failure = format_app_error(tags.error());
    } else {
      if (with.assets_changed) with.assets_changed();
      co_return capture_tag_names(*tags);
    }
  }
  // A failed judgement pauses automatic classification and shows why, unless the user stopped
  // it or it is no longer allowed anyway.
  if (!classifier.stop_requested.load()) {
    co_await run_blocking(*with.runtime, [&] {
      // Checked again on the blocking pool: when the settings already forbid the analysis, neither
      // the switch nor the status is touched.
      if (!check_capture_auto_classification(db, env.qiv_switch)) return 0;
      (void)labels::set_local_classification_enabled(db, false);
      if (env.events) set_classification_error(classifier, *env.events, *failure);
      return 0;
    });
  }
  co_return refuse(*failure);
}

// An exception let through here would end the analysis that sent the preview, although nothing
// else depends on the visual.
void emit_drag_preview(DragPreviewSink& sink, const nlohmann::ordered_json& payload) {
  try {
    sink.emit_to_main(events::kSourceBrowserDragPreview, payload);
  } catch (const std::exception&) {
    // The drag visual simply stays as it is.
  }
}

// A stand-alone source with no view to offer; with it, a start that gets as far as the lookup is
// refused for lack of a source view.
std::shared_ptr<SourceViews> no_source_view() {
  class None final : public SourceViews {
   public:
    std::shared_ptr<SourceView> find_source_view() override { return nullptr; }
  };
  return std::make_shared<None>();
}

}  // namespace qv::core::local_classification::explorer
