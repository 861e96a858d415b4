// What a generation job's user waits for before anything is generated, and what its progress
// channel carries.
//
// BM_CallToStarted: from the start of a job's set-up to its "started" chunk, in a library with
// 10,000 task_queue rows and a 20,000-node project canvas (the job joins one of its threads).
// Only the row and the canvas projection lie on that road; the engine fails at once so that
// each iteration ends. p95_ms is the 95th percentile over the iterations.
// BM_CompleteStep: a job's last step, from the engine's output file to "done", in the same
// library: its one 1024 x 1024 PNG taken into the store with its thumbnail and colours, what it
// remembers of the job, its card on the canvas and the row marked done.
// BM_ProgressBurst: 10,000 deltas through the 64-slot channel to one receiver; aborts when an
// event is lost or out of order.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>

#include "bench/support/canvas_fill.h"
#include "bench/support/dispatch_library.h"
#include "bench/support/photos.h"
#include "core/generation/diagnostics.h"
#include "core/generation/generation_job.h"
#include "core/generation/job_steps.h"
#include "core/generation/task_store.h"
#include "generation/provider_table.h"

namespace {

namespace asio = boost::asio;
using namespace qv;
using Clock = std::chrono::steady_clock;
using core::generation::GenerationEvent;
using nlohmann::json;

// Catches the moment a job reports that it has started. The benchmark arms `started` with a fresh
// promise before each job; the first matching chunk fulfils it with the current time. While
// nothing is armed, as throughout BM_CompleteStep, events are ignored.
class StartedHost : public core::generation::GenerationHost {
 public:
  void emit_event(std::string_view name, const json& payload) override {
    if (name != "codex://chunk" || payload["kind"] != "started") return;
    // The benchmark's thread arms the promise while runtime threads may emit, so both sides hold
    // `mu`.
    std::lock_guard lock(mu);
    if (started) started->set_value(Clock::now());
    // Disarms the host, because setting the same promise a second time would throw.
    started.reset();
  }
  void name_generated_asset(const std::string&) override {}
  asio::awaitable<void> acknowledge_cloud_artifact(std::string) override { co_return; }

  std::mutex mu;
  std::optional<std::promise<Clock::time_point>> started;
};

// An engine whose requests all fail without doing any work, so a job ends soon after its "started"
// chunk and generation adds nothing to the run.
class FailingEngine : public core::generation::GenerationProvider {
 public:
  std::string_view id() const override { return "codex-cli"; }
  core::generation::ProviderCapabilities capabilities() const override { return {}; }
  asio::awaitable<Result<core::generation::UnderstandOutput>> text_request(
      core::generation::UnderstandRequest) override {
    co_return fail(AppError::other("none"));
  }
  asio::awaitable<Result<core::generation::GenerationOutput>> generate(
      core::generation::ProviderRequest, core::generation::ProgressSender,
      std::optional<std::string>) override {
    co_return fail(AppError::codex("bench"));
  }
  asio::awaitable<Result<core::generation::GenerationOutput>> generate_video(
      core::generation::ProviderRequest, core::generation::VideoOptions,
      core::generation::ProgressSender, std::optional<std::string>) override {
    co_return fail(AppError::codex("bench"));
  }
};

// Fills the queue with finished jobs only: every tenth failed, the others done. They are spread
// over 1,000 threads, so 10,000 rows give ten jobs per thread; thread t5 holds old-5, old-1005 and
// so on.
void fill_task_queue(db::Database& db, int rows) {
  for (int i = 0; i < rows; ++i) {
    core::generation::GenJob j;
    j.id = fmt::format("old-{}", i);
    j.provider = "codex-cli";
    j.status = i % 10 == 0 ? "failed" : "done";
    j.prompt = "海边的猫，暖色调";
    j.turns = json::array();
    j.created_at = 1'700'000'000 + i;
    j.project_id = "p";
    j.thread_id = fmt::format("t{}", i % 1000);
    j.turn_key = fmt::format("k{}", i);
    bench::must(core::generation::upsert_generation_job(db, j));
  }
}

// The library the jobs run in: a 20,000-node project canvas and 10,000 task rows.
bench::DispatchLibrary open_job_library(const std::filesystem::path& root) {
  // The fill runs in the callback, before the opened library is handed back, so neither benchmark
  // measures it.
  return bench::open_dispatch_library(root, nullptr, [](db::Database& db) {
    bench::fill_canvas(db, 20000);
    fill_task_queue(db, 10000);
  });
}

// Runs one job at a time and reports the time from spawning it to its "started" chunk. The wait
// for the job's end comes after the second time stamp and is left out of the result.
void BM_CallToStarted(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  const auto root = bench::make_scratch_dir("qv-bench-gen-");
  auto lib = open_job_library(root);
  auto host = std::make_shared<StartedHost>();
  core::generation::GenerationContext ctx;
  ctx.db = lib.db;
  ctx.host = host;
  ctx.runtime = lib.runtime.get();
  ctx.providers = std::make_shared<const qv::core::ProviderTable>(qv::generation::provider_table());
  core::generation::RunningJobRegistry registry;
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    core::generation::GenerationJobInput in;
    in.job.id = fmt::format("bench-{}", n++);
    in.job.turn_key = "turn";
    in.job.prompt = "雨后的港口，薄雾";
    in.request.prompt = in.job.prompt;
    in.job.project_id = "p";
    // `n` has already moved on, so job bench-0 joins thread t1. The threads t0 to t999 are those
    // the filled queue rows use.
    in.job.thread_id = fmt::format("t{}", n % 1000);
    // The diagnostic record exists before the clock starts; its id goes into the job's input.
    in.diagnostic_id =
        core::generation::record_generation_diagnostic(*lib.db, json{{"jobId", in.job.id}}).value();
    // Each iteration gets a new one-permit semaphore and a factory for the failing engine, so no
    // job waits for a permit held by an earlier one.
    core::generation::GenerationJobDeps deps{
        ctx, &registry, AsyncSemaphore::create(1), [] {
          return Result<std::unique_ptr<core::generation::GenerationProvider>>(
              std::make_unique<FailingEngine>());
        }};
    std::future<Clock::time_point> started;
    {
      // Arming has to come before the spawn: a chunk emitted while nothing is armed is dropped,
      // and the wait on the future below would never end.
      std::lock_guard lock(host->mu);
      host->started.emplace();
      started = host->started->get_future();
    }
    std::promise<void> ended;
    auto end = ended.get_future();
    const auto t0 = Clock::now();
    // The coroutine refers to `deps`, `in` and `ended` on this stack frame, so the iteration must
    // not finish before `end.wait()` returns.
    lib.runtime->spawn([&]() -> asio::awaitable<void> {
      (void)co_await core::generation::run_generation_job(deps, in);
      ended.set_value();
    });
    const auto t1 = started.get();
    end.wait();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    samples.push_back(s * 1000);
    // Manual time is given in seconds, while `samples` keeps milliseconds for the counters.
    state.SetIterationTime(s);
  }
  std::sort(samples.begin(), samples.end());
  // With 200 samples this is index 190, the 191st smallest. The median below takes index 100, the
  // upper of the two middle values.
  state.counters["p95_ms"] = samples[static_cast<std::size_t>(samples.size() * 0.95)];
  state.counters["median_ms"] = samples[samples.size() / 2];
  lib.runtime->shutdown();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_CallToStarted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// Times only the completing call. Each iteration first brings a new job, paused, to the point
// where an engine has just delivered its file.
void BM_CompleteStep(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  const auto root = bench::make_scratch_dir("qv-bench-gen-");
  auto lib = open_job_library(root);
  core::generation::GenerationContext ctx;
  ctx.db = lib.db;
  ctx.paths = std::make_shared<core::assets::LibraryPaths>(
      core::assets::create_library_paths(root).value());
  ctx.host = std::make_shared<StartedHost>();
  ctx.runtime = lib.runtime.get();
  ctx.providers = std::make_shared<const qv::core::ProviderTable>(qv::generation::provider_table());
  // Encoded once, outside the loop; each job then gets its own file with these same bytes.
  const std::string png = bench::encode_photo(1024, 1024, 7, true);
  std::filesystem::create_directories(root / "out");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    core::generation::GenJob job;
    job.id = fmt::format("complete-{}", n++);
    job.provider = "codex-cli";
    job.set_status(core::generation::JobStatus::kRunning);
    job.prompt = "雨后的港口，薄雾";
    job.applied_prompt = job.prompt;
    job.conversation_id = job.id;
    job.project_id = "p";
    job.thread_id = fmt::format("t{}", n % 1000);
    job.turn_key = "turn";
    job.turns = json::array();
    const std::string attempt =
        core::generation::record_generation_diagnostic(*lib.db, json{{"jobId", job.id}}).value();
    // The job must be stored as begun, under this attempt's id, before it can be completed with
    // the same id below.
    bench::must(core::generation::begin_generation_job(
        *lib.db, job, {attempt, std::nullopt, core::generation::projection_of(job)}));
    const auto file = root / "out" / (job.id + ".png");
    // The temporary stream closes at the end of this statement, so the whole image is written out
    // before timing resumes.
    std::ofstream(file, std::ios::binary) << png;
    core::generation::GeneratedAssetsRequest outputs;
    outputs.job = job;
    outputs.files = {file};
    outputs.session_id = "S";
    state.ResumeTiming();
    bench::must(core::generation::complete_generation_job(ctx, attempt, outputs, std::nullopt));
  }
  // The runtime is stopped before its library's folder is deleted.
  lib.runtime->shutdown();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_CompleteStep)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// One coroutine sends numbered deltas while another receives them. The burst is far larger than
// the channel, so the sender has to wait for the receiver again and again, and that hand-over is
// part of what is timed.
void BM_ProgressBurst(benchmark::State& state) {
  constexpr int kEvents = 10000;
  Runtime rt(2, 1);
  for (auto _ : state) {
    auto [tx, rx] = core::generation::make_progress_channel();
    // The sender moves into the coroutine's closure, leaving no other sender here to keep the
    // channel open once sending is over.
    rt.spawn([tx = std::move(tx)]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < kEvents; ++i) {
        GenerationEvent e{GenerationEvent::Delta{std::to_string(i)}};
        co_await tx.send(std::move(e));
      }
    });
    std::promise<int> received;
    auto got = received.get_future();
    rt.spawn([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
      int next = 0;
      for (;;) {
        auto e = co_await rx.receive();
        // An empty result means the channel is closed and drained, which is the loop's only normal
        // way out.
        if (!e) break;
        // A gap or a swap shows up here at once: if delta 41 were missing, 42 would arrive while
        // `next` is 41.
        if (std::get<GenerationEvent::Delta>(e->value).text != std::to_string(next)) std::abort();
        ++next;
      }
      received.set_value(next);
    });
    // Events lost at the very end leave no gap behind them, so only this count reveals them. The
    // wait also keeps `received` alive until the receiver has set it.
    if (got.get() != kEvents) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  rt.shutdown();
}
BENCHMARK(BM_ProgressBurst)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
