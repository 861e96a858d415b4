/*
 * Names assets, and captions images, from a provider's answers. The schedule calls start
 * background tasks: an image goes through auto_name_worker, while a stored prompt or caption goes
 * through name_from_stored_text into auto_name_from_text. Both routes draw permits from one
 * semaphore and ask through ask_within_limit, so together they never exceed the configured number
 * of runs. Names are written by update_asset_name_if_auto, which leaves a name given by the user
 * alone. Database calls go through run_blocking, and a change is announced to the host afterwards.
 */
#include "core/records/auto_name.h"

#include <spdlog/spdlog.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/records/analyses.h"
#include "core/records/asset_lookups.h"
#include "core/records/auto_name_reply.h"
#include "core/records/caption.h"
#include "db/row_read.h"
#include "support/async_semaphore.h"
#include "support/ids.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace qv::core::records {

namespace asio = boost::asio;

// A counted image naming run: counts up on creation and down (never below 0) when it ends,
// however it ends, announcing each new count; the permit goes back after the count went down.
class AutoNamer::ActiveRun {
 public:
  // Takes a permit already acquired, so runs still waiting for one are not in the count.
  ActiveRun(AutoNamer& namer, AsyncSemaphore::Permit permit)
      : permit_(std::move(permit)), namer_(namer) {
    // Counted and announced under one lock: announcements from two runs never cross, so the
    // last one always carries the current count.
    std::lock_guard lock(namer_.active_mu_);
    // fetch_add returns the old value: the first run gets 0 and announces 1.
    namer_.emit_auto_active(namer_.active_.fetch_add(1) + 1);
  }
  ~ActiveRun() {
    std::lock_guard lock(namer_.active_mu_);
    const unsigned now = namer_.active_.load();
    // The count is unsigned, so taking 1 from 0 would wrap to a huge number; the test keeps it at
    // 0.
    if (now > 0) namer_.active_.store(now - 1);
    namer_.emit_auto_active(now > 0 ? now - 1 : 0);
  }
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;

 private:
  AsyncSemaphore::Permit permit_;  // declared first: released last
  AutoNamer& namer_;
};

// permits_ reads the member options_, since the parameter has been moved from. Members are
// initialised in the order they are declared, so options_ must be declared before permits_.
AutoNamer::AutoNamer(Runtime& runtime, std::shared_ptr<NamingHost> host, Options options)
    : runtime_(runtime),
      host_(std::move(host)),
      options_(std::move(options)),
      permits_(AsyncSemaphore::create(options_.permits)) {
  if (!options_.log) options_.log = log::logger("core::library::auto_name");
}

AutoNamer::~AutoNamer() = default;

// The schedule calls use shared_from_this, which throws unless a shared_ptr owns the object;
// creating it here ensures that.
std::shared_ptr<AutoNamer> AutoNamer::create(Runtime& runtime, std::shared_ptr<NamingHost> host,
                                             Options options) {
  return std::shared_ptr<AutoNamer>(new AutoNamer(runtime, std::move(host), std::move(options)));
}

std::size_t AutoNamer::free_permits() const { return permits_->available(); }
std::size_t AutoNamer::waiting_runs() const { return permits_->waiting(); }

template <class... A>
void AutoNamer::warn(const char* format, const A&... args) {
  // fmt::runtime is needed because `format` is not a constant here. A mismatch between
  // placeholders and arguments therefore shows up only when the line runs.
  options_.log->warn(fmt::runtime(format), args...);
}

void AutoNamer::emit_auto_active(unsigned count) {
  host_->emit_event(core::events::kAutoNameActive, count);
}

void AutoNamer::schedule_auto_name(db::SharedDatabase db, assets::Asset asset) {
  // `self` keeps the namer alive until the task ends, even if its owner lets go. The captures live
  // in the lambda, not in the coroutine's frame, so the lambda has to outlast the coroutine.
  runtime_.spawn([self = shared_from_this(), db = std::move(db),
                  asset = std::move(asset)]() -> asio::awaitable<void> {
    co_await self->auto_name_worker(db, asset);
  });
}

// Names from the prompt the asset was generated with, by way of auto_name_only_task.
void AutoNamer::schedule_auto_name_only(db::SharedDatabase db, std::string asset_id) {
  runtime_.spawn([self = shared_from_this(), db = std::move(db),
                  id = std::move(asset_id)]() mutable -> asio::awaitable<void> {
    co_await self->auto_name_only_task(db, id);
  });
}

// Names from the asset's newest caption, by way of rename_from_caption_task.
void AutoNamer::schedule_auto_name_from_text(db::SharedDatabase db, std::string asset_id) {
  runtime_.spawn([self = shared_from_this(), db = std::move(db),
                  id = std::move(asset_id)]() mutable -> asio::awaitable<void> {
    co_await self->rename_from_caption_task(db, id);
  });
}

// The call runs as a task of its own so that the wait can end at the limit even when the
// provider does not react to cancellation; it is then cancelled and its answer ignored.
asio::awaitable<Result<NamingAnswer>> AutoNamer::ask_within_limit(NamingRequest request) {
  // Shared by the waiter and the call. After a timeout the waiter is gone, and the call's own
  // reference keeps this alive for its late answer.
  struct Pending {
    // Room for one signal lets try_send succeed before anyone is receiving, so a very fast answer
    // is not lost.
    explicit Pending(const asio::any_io_executor& ex) : done(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    std::optional<Result<NamingAnswer>> answer;  // written before `done` is signalled
    asio::cancellation_signal stop;              // used on the call's strand only
  };
  const auto ex = co_await asio::this_coro::executor;
  // Both the call and the later stop.emit run on this strand, because a cancellation_signal must
  // not be used from two threads at once.
  const auto strand = asio::make_strand(ex);
  auto pending = std::make_shared<Pending>(ex);
  asio::co_spawn(
      strand,
      [host = host_, pending, request = std::move(request)]() mutable -> asio::awaitable<void> {
        Result<NamingAnswer> answer = fail(AppError::other("the model call ended unanswered"));
        try {
          answer = co_await host->ask(std::move(request));
        } catch (const std::exception& e) {
          // An exception becomes an ordinary error, so the waiter is woken at once instead of
          // sitting out the limit.
          answer = fail(AppError::other(e.what()));
        }
        // Store first, signal second: the waiter reads `answer` as soon as it wakes, with no lock.
        pending->answer = std::move(answer);
        pending->done.try_send(boost::system::error_code{});
      },
      asio::bind_cancellation_slot(pending->stop.slot(), asio::detached));

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(ex, options_.answer_limit);
  // The operator ends when one side finishes and cancels the other. Index 0 means the answer
  // arrived, index 1 that the timer ran out.
  const auto first = co_await (pending->done.async_receive(asio::use_awaitable) ||
                               limit.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(*pending->answer);
  // Posted, not called directly, to reach the call's strand. The captured `pending` keeps the
  // signal alive until the handler has run.
  asio::post(strand, [pending] { pending->stop.emit(asio::cancellation_type::terminal); });
  // Converting to fractional seconds keeps short limits readable: 1500 ms prints as "1.5 s", 90000
  // ms as "90 s".
  const std::chrono::duration<double> seconds = options_.answer_limit;
  co_return fail(AppError::other(fmt::format("no answer within {:g} s", seconds.count())));
}

// Asks about the picture once and uses the reply for both a name and a caption. It ends early when
// automatic analysis is off, a caption already exists or there is no stored file. Failures are
// logged, not returned, as nothing waits for the result.
asio::awaitable<void> AutoNamer::auto_name_worker(db::SharedDatabase db, assets::Asset asset) {
  const NamingSettings settings = host_->settings();
  if (!settings.auto_analyze_on_ingest) co_return;
  // Capturing by reference works because this coroutine, and with it `asset` and `db`, stays
  // suspended in place until the blocking call is done.
  const auto has_caption =
      co_await run_blocking(runtime_, [&] { return asset_has_analysis(*db, asset.id, "caption"); });
  if (!has_caption) {
    // A failed check does not stop the run; it goes on as if there were no caption.
    warn("auto-name has_analysis {}: {}", asset.id, format_app_error(has_caption.error()));
  } else if (*has_caption) {
    co_return;
  }
  if (!asset.store_path) co_return;

  // The permit is awaited first and the run counted after. `run` lives to the end of the
  // coroutine, so the count and the permit also cover the database writes.
  ActiveRun run(*this, co_await permits_->acquire());
  const std::string instruction = resolve_naming_instruction(settings.auto_analyze_prompt);
  // Built apart: GCC 12 miscompiles braced lists inside a co_await expression.
  NamingRequest request;
  const auto& providers = *options_.providers;
  request.provider_id =
      providers.of(settings.cloud_auto_understand ? EngineKind::kCloud : EngineKind::kCodex).id;
  request.task = NamingTask::kClassify;
  request.instruction = instruction;
  request.images.emplace_back(*asset.store_path);
  auto answer = co_await ask_within_limit(std::move(request));
  if (!answer) {
    warn("auto-name: {}", format_app_error(answer.error()));
    co_return;
  }

  // The text is made valid UTF-8 before it is cut up, since its parts end up in the asset name and
  // the caption payload.
  const auto reply =
      split_auto_name_reply(cut_category_block(text::to_valid_utf8_lossy(answer->text)));
  bool changed = false;
  if (reply.name) {
    // The name and the caption are written separately, so a failed or refused rename does not stop
    // the caption below. For a user's own name the update reports false and `changed` stays false.
    const auto updated = co_await run_blocking(
        runtime_, [&] { return update_asset_name_if_auto(*db, asset.id, *reply.name); });
    if (!updated) {
      warn("auto-name update_asset_name {}: {}", asset.id, format_app_error(updated.error()));
    } else {
      changed = *updated;
    }
  }
  if (!reply.description.empty()) {
    // This row is also what the caption check at the top finds, so a later run for the same asset
    // stops there.
    const AnalysisRecord caption{
        .id = ids::new_ulid(db->clock()),
        .asset_id = asset.id,
        .kind = "caption",
        .payload = build_caption_payload(reply.description, instruction, answer->session_id,
                                         answer->provider_name,
                                         parse_caption_sections(reply.description, db->clock())),
        .provider = answer->provider_name,
        .created_at = std::nullopt};
    const auto inserted =
        co_await run_blocking(runtime_, [&] { return insert_analysis(*db, caption); });
    if (!inserted) {
      warn("auto-name insert_analysis {}: {}", asset.id, format_app_error(inserted.error()));
    } else {
      changed = true;
    }
  }
  // One event covers both writes, sent only after they are done, so a listener that reloads sees
  // the name and the caption together.
  if (changed) host_->emit_event(core::events::kAssetsChanged, nullptr);
}

// Only a failed model call comes back as an error. Blank text, a name set by the user and a reply
// without a name all count as success with nothing written; a failed rename is logged and also
// returns success.
asio::awaitable<Result<void>> AutoNamer::auto_name_from_text(db::SharedDatabase db,
                                                             std::string asset_id,
                                                             std::string source_text) {
  if (text::is_blank(source_text)) co_return Result<void>{};
  // A failed check is ignored: the guarded update still protects a manual name.
  const auto manual =
      co_await run_blocking(runtime_, [&] { return asset_name_is_manual(*db, asset_id); });
  // Leaving here spares a permit and a model call whose result the update would refuse anyway.
  if (manual && *manual) co_return Result<void>{};

  // A bare permit, not an ActiveRun: text naming shares the limit with image runs but does not
  // show in the announced count. It is held until the coroutine returns.
  const auto permit = co_await permits_->acquire();
  NamingRequest request;
  // Text naming goes to the kCodex provider whatever the cloud setting, which only the image run
  // consults.
  request.provider_id = options_.providers->of(EngineKind::kCodex).id;
  request.task = NamingTask::kAutoname;
  request.instruction = text_naming_message(source_text);
  auto answer = co_await ask_within_limit(std::move(request));
  if (!answer) co_return fail(std::move(answer.error()));
  const auto reply = split_auto_name_reply(text::to_valid_utf8_lossy(answer->text));
  if (!reply.name) co_return Result<void>{};
  const auto updated = co_await run_blocking(
      runtime_, [&] { return update_asset_name_if_auto(*db, asset_id, *reply.name); });
  if (!updated) {
    warn("auto-name update_asset_name {}: {}", asset_id, format_app_error(updated.error()));
  } else if (*updated) {
    host_->emit_event(core::events::kAssetsChanged, nullptr);
  }
  co_return Result<void>{};
}

asio::awaitable<void> AutoNamer::auto_name_only_task(db::SharedDatabase db, std::string asset_id) {
  co_await name_from_stored_text(std::move(db), std::move(asset_id), generation_prompt_of_asset,
                                 "auto-name-only generation prompt", "auto-name-only");
}

asio::awaitable<void> AutoNamer::rename_from_caption_task(db::SharedDatabase db,
                                                          std::string asset_id) {
  co_await name_from_stored_text(std::move(db), std::move(asset_id), latest_caption_text,
                                 "rename-from-caption", "rename-from-caption");
}

// Shared body of the two text tasks, which differ in where the text comes from. `lookup` locks the
// database and blocks, so it runs through run_blocking. The two labels let the log tell a failed
// read from a failed naming.
asio::awaitable<void> AutoNamer::name_from_stored_text(db::SharedDatabase db, std::string asset_id,
                                                       TextLookup lookup, const char* lookup_label,
                                                       const char* naming_label) {
  const auto text = co_await run_blocking(runtime_, [&] { return lookup(*db, asset_id); });
  if (!text) {
    warn("{} {}: {}", lookup_label, asset_id, format_app_error(text.error()));
    co_return;
  }
  // The read worked but found no text, so there is nothing to name from and nothing to log.
  if (!*text) co_return;
  // The first star opens the Result, the second the optional; both were checked above.
  const auto named = co_await auto_name_from_text(db, asset_id, **text);
  if (!named) warn("{}: {}", naming_label, format_app_error(named.error()));
}

Result<bool> asset_name_is_manual(db::Database& db, std::string_view asset_id) {
  auto conn = db.lock();
  auto flag = QV_TRY(conn.query_optional(
      "SELECT name_manual FROM assets WHERE id = ?1",
      [](const db::Statement& row) { return row.get_i64(0); }, asset_id));
  // An unknown id gives no flag and so counts as not manual.
  return flag && *flag != 0;
}

Result<std::optional<std::string>> generation_prompt_of_asset(db::Database& db,
                                                              std::string_view asset_id) {
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(
      "SELECT json_extract(payload, '$.prompt') FROM analyses WHERE asset_id = ?1 AND kind = "
      "'generation_meta' ORDER BY created_at DESC LIMIT 1"));
  st.bind(1, asset_id);
  if (!QV_TRY(st.step())) return std::nullopt;
  // Only the newest row is read. If its payload has no `prompt`, the NULL comes back as nothing
  // and older rows are not tried.
  return db::read_opt_text(st, 0);
}

}  // namespace qv::core::records
