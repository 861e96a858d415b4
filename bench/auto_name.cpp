// Automatic naming: a folder of 100 new pictures named against a model that takes 200 ms per
// answer (three calls at a time, so about 100 / 3 × 200 ms), and the reading of a 100 KB answer.
#include "core/records/auto_name.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <thread>

#include "common/naming_host.h"
#include "common/test_library.h"
#include "core/records/auto_name_reply.h"
#include "core/records/caption.h"
#include "generation/provider_table.h"
#include "support/clock.h"
#include "support/runtime.h"

namespace {

using namespace std::chrono_literals;
using qv::core::records::AutoNamer;

// Schedules all pictures at once, then waits on the host's events for the runs to finish. Library,
// host and namer are made anew in each iteration, with the clock stopped, so no picture starts out
// already named.
void BM_Name100NewPictures(benchmark::State& state) {
  constexpr int kAssets = 100;
  for (auto _ : state) {
    state.PauseTiming();
    qv::test::TestLibrary lib;
    auto host = std::make_shared<qv::test::NamingHost>();
    host->set_settings({.auto_analyze_on_ingest = true});
    host->set_pace(qv::test::NamingHost::Pace::kAfterDelay, 200ms);
    std::vector<qv::core::assets::Asset> assets;
    for (int i = 0; i < kAssets; ++i) {
      qv::core::assets::Asset a;
      a.id = "A" + std::to_string(i);
      a.store_path = "/lib/images/" + a.id + ".png";
      lib.add_asset_row({.id = a.id, .store_path = *a.store_path});
      assets.push_back(std::move(a));
    }
    qv::Runtime rt(4, 8);
    // Locals go in reverse order: namer is released before the runtime it was given, and the
    // runtime before the host and the library.
    auto namer = AutoNamer::create(rt, host,
                                   {.providers = std::make_shared<const qv::core::ProviderTable>(
                                        qv::generation::provider_table())});
    state.ResumeTiming();

    for (const auto& a : assets) namer->schedule_auto_name(lib.shared(), a);
    // Two count events are expected per picture, one when its run starts and one when it ends, so
    // 200 in all.
    if (!host->wait_for_events("codex://auto-active", 2 * kAssets)) {
      state.SkipWithError("the runs did not end");
      // Leaves before the counters are read, as they would describe unfinished runs.
      break;
    }

    state.PauseTiming();
    // The last count is sent just before the permit goes back.
    const auto until = std::chrono::steady_clock::now() + 60s;
    // The deadline turns a permit that never comes back into a reported error below instead of an
    // endless wait.
    while (namer->free_permits() != 3 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    const auto counts = host->active_counts();
    // The list cannot be empty here, because the wait above has already seen its events. The peak
    // shows whether the limit of three calls held.
    state.counters["max_in_flight"] = *std::ranges::max_element(counts);
    state.counters["last_count"] = counts.back();
    state.counters["free_permits_after"] = static_cast<double>(namer->free_permits());
    // Reads the names back from the database, so a run that ended without storing its name lowers
    // this number.
    state.counters["named"] =
        static_cast<double>(lib.count("SELECT COUNT(*) FROM assets WHERE name = '默认名字'"));
    if (namer->free_permits() != 3 || namer->active_count() != 0) {
      state.SkipWithError("a permit or the count leaked");
    }
    state.ResumeTiming();
  }
}
// With three calls at a time, 100 answers need 34 rounds of 200 ms, at least 6.8 s, so one
// iteration is enough. Wall time is used because this thread mostly waits.
BENCHMARK(BM_Name100NewPictures)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A long answer as a vision model writes it: a name line, then titled sections.
std::string answer_of_size(std::size_t bytes) {
  std::string out = "命名：海边日落\n";
  const std::string blocks[] = {
      "## 构图\n主体位于画面中央，地平线在下三分之一处，前景是湿润的沙滩。\n",
      "**光影**：夕阳从右侧低角度照射，形成长长的影子和温暖的轮廓光。\n",
      "- 色调：金黄与橙红为主，天空过渡到淡紫色。\n",
      "1. 动作：一位行人沿着海岸线缓慢行走。\n",
      "氛围：宁静、温暖，略带怀旧。\n",
      "海浪轻轻拍打着岸边，远处有几只海鸥掠过水面，云层被染成粉色。\n",
  };
  // Adds whole blocks until the size is reached, so no UTF-8 character is cut and the text may run
  // over by less than one block.
  for (std::size_t i = 0; out.size() < bytes; ++i) out += blocks[i % 6];
  return out;
}

void BM_ReadA100KBAnswer(benchmark::State& state) {
  const std::string answer = answer_of_size(100u << 10);
  for (auto _ : state) {
    const auto reply =
        qv::core::records::split_auto_name_reply(qv::core::records::cut_category_block(answer));
    const auto caption =
        qv::core::records::parse_caption_sections(reply.description, qv::real_clock());
    benchmark::DoNotOptimize(caption.sections.size());
  }
  // Uses the real length, which can be slightly above the 102,400 bytes asked for.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_ReadA100KBAnswer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
