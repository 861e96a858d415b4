// What a user waits for after choosing "import folder": `import_folder` through the dispatcher,
// as the page calls it, on a folder tree of full-size photos (JPEGs of 4000x3000, 3840x2160,
// 3000x2000 and 1920x1080 with camera-like noise, one in eight a PNG) spread over ten
// sub-folders. Every file has distinct bytes, so each one is copied, decoded, thumbnailed,
// hashed and recorded. 48 files by default; QV_BENCH_IMPORT_FILES=2000 for the full run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "bench/support/dispatch_library.h"
#include "bench/support/photos.h"
#include "commands/register.h"
#include "core/library/library_paths.h"
#include "db/database.h"
#include "db/migrations.h"
#include "lib/dispatcher.h"
#include "lib/settings.h"
#include "media/image.h"
#include "platform/allocator.h"
#include "support/ids.h"

namespace {

// As the program does at start-up.
const bool kAllocatorTuned = (qv::platform::tune_allocator_for_pictures(), true);

namespace fs = std::filesystem;
using namespace qv;
using nlohmann::json;

using bench::scratch_root;

void BM_ImportFolder(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const int n = bench::photo_count();
  const fs::path folder = bench::photo_tree(n);
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = scratch_root() / fmt::format("library-{}", run++);
    auto lib = bench::open_dispatch_library(root);
    state.ResumeTiming();

    auto [ok, text] = bench::call(*lib.dispatcher, "import_folder", {{"path", folder.string()}});

    state.PauseTiming();
    if (!ok || text != std::to_string(n)) {
      state.SkipWithError(("import_folder replied " + text).c_str());
    }
    lib.runtime->shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
    state.ResumeTiming();
  }
  state.counters["files"] = n;
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ImportFolder)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
