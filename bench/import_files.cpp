// What a user waits for after picking a set of photos: `import_files` through qv-test-host (the
// real back end in its own process, called as the page calls it), side by side with
// `vipsthumbnail` run on every core over the same files; then the same files imported again
// (all known); and the host's peak and settled memory around the import.
//
// The photos are Debian's wallpapers (gnome-backgrounds, plasma-workspace-wallpapers) of 2
// megapixels or more when they are installed, otherwise 55 generated camera-like photos.
// QV_BENCH_HOST names another qv-test-host to measure (an older build, for a before/after).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/peak_rss.h"
#include "bench/support/photos.h"
#include "common/build_paths.h"
#include "common/test_host.h"
#include "core/assets/ingest.h"
#include "media/image.h"
#include "platform/process.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using bench::status_mb;
using nlohmann::json;

constexpr const char* kWallpaperFolders[] = {"/usr/share/backgrounds/gnome",
                                             "/usr/share/wallpapers"};

// Real wallpapers of at least 2 megapixels, each file once.
std::vector<fs::path> wallpapers() {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (const char* folder : kWallpaperFolders) {
    for (const auto& f : core::assets::collect_import_files(folder)) {
      std::error_code ec;
      const fs::path real = fs::canonical(f, ec);
      if (ec || !seen.insert(real).second) continue;
      VipsImage* img =
          vips_image_new_from_file(real.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
      if (img == nullptr) {
        vips_error_clear();
        continue;
      }
      if (static_cast<std::uint64_t>(img->Xsize) * img->Ysize >= 2'000'000) out.push_back(real);
      g_object_unref(img);
    }
  }
  return out;
}

// 55 photos of 2 to 15 megapixels, one in five a PNG.
std::vector<fs::path> generated_photos() {
  const std::uint32_t sizes[][2] = {
      {4480, 3360}, {4000, 3000}, {3840, 2160}, {3000, 2000}, {1920, 1080}};
  std::vector<fs::path> out;
  const fs::path dir = bench::scratch_root() / "photos";
  fs::create_directories(dir);
  for (int i = 0; i < 55; ++i) {
    const bool png = i % 5 == 4;
    const auto* size = sizes[i % 5];
    out.push_back(dir / fmt::format("photo-{:02d}.{}", i, png ? "png" : "jpg"));
    if (!files::atomic_write_file(files::real_file_env(), out.back(),
                                  bench::encode_photo(size[0], size[1], i, png))) {
      std::abort();
    }
  }
  return out;
}

const std::vector<fs::path>& photos() {
  static const std::vector<fs::path> files = [] {
    media::ensure_vips();
    auto real = wallpapers();
    return real.size() >= 20 ? real : generated_photos();
  }();
  return files;
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `vipsthumbnail` to 480 pixels over `files`, one process per core taking every n-th file.
void vipsthumbnail_on_all_cores(const std::vector<fs::path>& files, const fs::path& out) {
  fs::create_directories(out);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> runs;
  for (unsigned k = 0; k < cores; ++k) {
    runs.emplace_back([&, k] {
      platform::ProcessOptions o;
      o.program = "vipsthumbnail";
      o.args = {"-s", "480", "-o", (out / "%s.jpg").string()};
      for (std::size_t i = k; i < files.size(); i += cores) o.args.push_back(files[i].string());
      if (o.args.size() == 4) return;
      o.stderr_file = "/dev/null";
      auto r = platform::run_process(o, {.timeout = std::chrono::minutes(10)});
      if (!r || !r->status.success()) std::abort();
    });
  }
}

void BM_ImportFilesAgainstVipsthumbnail(benchmark::State& state) {
  const auto& files = photos();
  json sources = json::array();
  std::uintmax_t bytes = 0;
  for (const auto& f : files) {
    sources.push_back(f.string());
    bytes += fs::file_size(f);
  }
  for (auto _ : state) {
    const fs::path dir = bench::scratch_root() / "host";
    const char* other = std::getenv("QV_BENCH_HOST");
    test::TestHost host(dir, {}, {}, other != nullptr ? other : QV_TEST_HOST_BIN);
    const double rss_before = status_mb(host.pid(), "VmRSS:");

    auto start = Clock::now();
    const json first = host.invoke("import_files", {{"sources", sources}});
    const double import_s = seconds_since(start);
    if (first.size() != files.size()) state.SkipWithError("not every photo was imported");
    const double peak = status_mb(host.pid(), "VmHWM:");
    const double rss_after = status_mb(host.pid(), "VmRSS:");

    start = Clock::now();
    const json again = host.invoke("import_files", {{"sources", sources}});
    const double reimport_s = seconds_since(start);
    if (again != first) state.SkipWithError("the second import gave other assets");

    start = Clock::now();
    vipsthumbnail_on_all_cores(files, dir / "vipsthumbnail");
    const double vips_s = seconds_since(start);

    state.counters["files"] = static_cast<double>(files.size());
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["import_s"] = import_s;
    state.counters["vipsthumbnail_s"] = vips_s;
    state.counters["ratio"] = import_s / vips_s;
    state.counters["reimport_s"] = reimport_s;
    state.counters["rss_before_MB"] = rss_before;
    state.counters["peak_rss_MB"] = peak;
    state.counters["rss_after_MB"] = rss_after;
  }
}

BENCHMARK(BM_ImportFilesAgainstVipsthumbnail)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
