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
#include "platform/allocator.h"
#include "commands/register.h"
#include "core/library/library_paths.h"
#include "db/database.h"
#include "db/migrations.h"
#include "lib/dispatcher.h"
#include "lib/settings.h"
#include "media/image.h"
#include "support/ids.h"

namespace {

// As the program does at start-up.
const bool kAllocatorTuned = (qv::platform::tune_allocator_for_pictures(), true);

namespace fs = std::filesystem;
using namespace qv;
using nlohmann::json;

int file_count() {
  const char* env = std::getenv("QV_BENCH_IMPORT_FILES");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 48;
}

using bench::encode_photo;
using bench::scratch_root;

// The same picture with different bytes: a JPEG comment segment after the start marker, or a
// PNG text chunk after the header chunk (a file-level change the duplicate check must see).
std::string variant(const std::string& base, bool png, int n) {
  const std::string note = fmt::format("bench copy {}", n);
  if (!png) {
    std::string seg = "\xFF\xFE";
    seg.push_back(static_cast<char>((note.size() + 2) >> 8));
    seg.push_back(static_cast<char>((note.size() + 2) & 0xFF));
    return base.substr(0, 2) + seg + note + base.substr(2);
  }
  const std::string body = "Comment" + std::string(1, '\0') + note;
  std::string chunk;
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(char((body.size() >> shift) & 0xFF));
  const std::string typed = "tEXt" + body;
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : typed) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  chunk += typed;
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(char((crc >> shift) & 0xFF));
  const size_t after_ihdr = 8 + 25;
  return base.substr(0, after_ihdr) + chunk + base.substr(after_ihdr);
}

// The folder tree, made once per run.
const fs::path& photo_folder() {
  static const fs::path folder = [] {
    media::ensure_vips();
    const fs::path dir = scratch_root() / "photos";
    const uint32_t sizes[4][2] = {{4000, 3000}, {3840, 2160}, {3000, 2000}, {1920, 1080}};
    std::vector<std::pair<std::string, bool>> bases;
    for (int b = 0; b < 16; ++b) {
      const bool png = b % 8 == 7;
      bases.emplace_back(encode_photo(sizes[b % 4][0], sizes[b % 4][1], b, png), png);
    }
    const int n = file_count();
    for (int i = 0; i < n; ++i) {
      const auto& [bytes, png] = bases[i % bases.size()];
      const fs::path file = dir / fmt::format("roll-{:02d}", i % 10) /
                            fmt::format("IMG_{:05d}.{}", i, png ? "png" : "JPG");
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << variant(bytes, png, i);
    }
    return dir;
  }();
  return folder;
}

void BM_ImportFolder(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const fs::path folder = photo_folder();
  const int n = file_count();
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
