// How well the Qiv pipeline overlaps judging with cloud discovery: 200 pictures, an instant
// judge, and a discovery of 2 s for every second picture. Four discoveries run at once, so the
// run should take about 200 x 0.5 x 2 s / 4 = 50 s.
#include "core/local_classification/qiv_pipeline.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "bench/support/instant_qiv.h"
#include "common/generation_host.h"
#include "common/pictures.h"
#include "common/test_library.h"
#include "support/runtime.h"

namespace {

namespace asio = boost::asio;
namespace lcl = qv::core::local_classification;

constexpr int kAssets = 200;
constexpr auto kDiscovery = std::chrono::seconds(2);

// Discards the events, so the run has the sink it needs without adding delivery work to the
// timing.
class NoEvents final : public lcl::ClassifierEvents {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// Each pass builds a fresh library, because the run takes only pending pictures and a library
// already classified would leave it nothing to do. The setup is done with the timer paused.
void BM_QivPipelineOverlap(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    qv::test::TestLibrary lib;
    // Existing tags are cleared first, so the label inserted next is the only one in the table.
    lib.exec("DELETE FROM tags");
    lib.exec(
        "INSERT INTO tags(id,name,source,classification_enabled) VALUES('L1','猫','manual',1)");
    for (int i = 0; i < kAssets; ++i) {
      // Starting at 1000 keeps all ids the same length, from a1000 to a1199, so text order matches
      // creation order.
      const std::string id = "a" + std::to_string(1000 + i);
      const auto thumb = lib.thumb_path(id);
      qv::test::write_photo(thumb, 64, 48, i);
      lib.add_asset_row({.id = id, .thumb_path = thumb.string(), .created_at = 100 + i});
    }
    qv::Runtime rt(2, 2);
    lcl::RunEnv env{lcl::new_local_classifier(lib.dir().path() / "model"),
                    std::make_shared<NoEvents>(), lib.shared(),
                    std::make_shared<qv::core::assets::LibraryPaths>(lib.paths())};
    // Only the Qiv pipeline is provided, which has to agree with `use_qiv = true` in the call
    // below.
    lcl::ClassificationPipelines pipelines{
        .qiv = lcl::make_qiv_pipeline(
            {std::make_shared<qv::bench::InstantQiv>(kDiscovery, true), nullptr, {}}),
        .local = nullptr};
    state.ResumeTiming();
    // A clock of its own gives the elapsed seconds for a counter to set beside the ideal figure.
    // It is read before the timer is paused and before the checks.
    const auto started = std::chrono::steady_clock::now();
    auto ended = qv::test::run_task(
        rt, lcl::run_local_classification(env, pipelines, {.use_qiv = true, .pending_only = true}));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    state.PauseTiming();
    // The task returns an optional error text, so a value here means the run failed.
    if (ended) state.SkipWithError(ended->c_str());
    const auto status = env.classifier->status().copy();
    if (status.done != kAssets) state.SkipWithError("an asset was left unreported");
    state.counters["seconds"] = took.count();
    // The 4.0 stands for four discoveries at once and the 0.5 for every second picture: 200 x 0.5
    // x 2 / 4 = 50. These are literals, so they must be changed by hand along with `kDiscovery` or
    // the pipeline's concurrency.
    state.counters["ideal_seconds"] = kAssets * 0.5 * 2.0 / 4.0;
    state.counters["done"] = static_cast<double>(status.done);
    state.counters["failed"] = static_cast<double>(status.failed);
    // The runtime is shut down while the environment, pipelines and library it worked on are still
    // alive.
    rt.shutdown();
    state.ResumeTiming();
  }
}
// Most of the run is spent waiting on discoveries, which CPU time would hardly show, so wall time
// is reported.
BENCHMARK(BM_QivPipelineOverlap)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
