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
#include "bench/support/folder_import.h"
#include "bench/support/photos.h"
#include "commands/register.h"
#include "core/assets/library_paths.h"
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

void BM_ImportFolder(benchmark::State& state) {
  bench::time_photo_tree_command(
      state, "import_folder",
      [](const fs::path& folder) {
        return json{{"path", folder.string()}};
      },
      [](const std::string& reply, int files) { return reply == std::to_string(files); });
}

BENCHMARK(BM_ImportFolder)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
