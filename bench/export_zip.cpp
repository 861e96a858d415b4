// What the user waits for when exporting assets as a ZIP archive, measured through the
// dispatcher as the page calls it: throughput on files that do not compress (as photos and
// videos do not), and the peak resident memory, which must not grow with the files' size.
//
// Default: 16 files of 4 MiB. QV_BENCH_EXPORT_FULL=1: 200 files of 10 MiB (about 2 GiB).
// QV_BENCH_EXPORT_ZIP64=1 adds one sparse file of 4 GiB + 1 MiB, whose entry needs ZIP64
// records; that run checks the archive with `unzip -t` and Python's zipfile (size and the
// ZIP64 version number 45). QV_BENCH_DIR picks the folder for the data (default: the system's
// temporary folder; it should be on a disk, not in memory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/dispatch_library.h"
#include "commands/register.h"
#include "core/assets/asset.h"
#include "core/assets/library_paths.h"
#include "db/database.h"
#include "db/migrations.h"
#include "lib/dispatcher.h"
#include "lib/settings.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using nlohmann::json;

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string(v) != "0";
}

// Peak resident set size of this process so far, in MiB (VmHWM).
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// `bytes` of a fast pseudo-random sequence: deflate cannot shrink it, as with real media.
void write_noise(const fs::path& file, std::uint64_t bytes, std::uint64_t seed) {
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(file, std::ios::binary);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (bytes > 0) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const auto n = std::min<std::uint64_t>(bytes, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
  if (!out) std::abort();
}

struct Fixture {
  bench::DispatchLibrary lib;
  std::vector<std::string> noise_ids = {};
  std::uint64_t noise_bytes = 0;
};

Fixture& fixture() {
  static Fixture* f = [] {
    spdlog::set_level(spdlog::level::warn);
    const char* base = std::getenv("QV_BENCH_DIR");
    auto* fx = new Fixture{bench::open_dispatch_library(
        bench::make_scratch_dir("qv-bench-zip-", base && *base ? fs::path(base) : fs::path()))};
    const fs::path dir = fx->lib.root;

    const bool full = env_on("QV_BENCH_EXPORT_FULL");
    const int files = full ? 200 : 16;
    const std::uint64_t size = (full ? 10ull : 4ull) << 20;
    fs::create_directories(dir / "store");
    for (int i = 0; i < files; ++i) {
      const std::string id = "N" + std::to_string(i);
      const fs::path file = dir / "store" / (id + ".jpg");
      write_noise(file, size, static_cast<std::uint64_t>(i));
      core::assets::Asset a;
      a.id = id;
      a.name = "photo " + std::to_string(i);
      a.ext = "jpg";
      a.store_path = file.string();
      if (!core::assets::insert_asset(*fx->lib.db, a)) std::abort();
      fx->noise_ids.push_back(id);
      fx->noise_bytes += size;
    }
    std::atexit([] {
      fixture().lib.runtime->shutdown();
      fs::remove_all(fixture().lib.root);
    });
    return fx;
  }();
  return *f;
}

std::pair<bool, std::string> call(Fixture& fx, const std::string& name, json args) {
  return bench::call(*fx.lib.dispatcher, name, std::move(args));
}

void export_once(benchmark::State& state, Fixture& fx, const std::vector<std::string>& ids,
                 const fs::path& target) {
  auto [ok, text] = call(fx, "export_assets_zip", {{"assetIds", ids}, {"path", target.string()}});
  if (!ok) state.SkipWithError(("export failed: " + text).c_str());
}

void BM_ExportNoise(benchmark::State& state) {
  Fixture& fx = fixture();
  const fs::path target = fx.lib.root / "out.zip";
  const double rss_before = peak_rss_mib();
  for (auto _ : state) {
    export_once(state, fx, fx.noise_ids, target);
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fx.noise_bytes) * state.iterations());
  state.counters["files"] = static_cast<double>(fx.noise_ids.size());
  state.counters["input_MiB"] = static_cast<double>(fx.noise_bytes) / (1 << 20);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["rss_growth_MiB"] = peak_rss_mib() - rss_before;
}

// One entry above the ZIP64 bound, from a sparse file (zeros, so the disk and deflate are fast).
void BM_ExportZip64Entry(benchmark::State& state) {
  Fixture& fx = fixture();
  const std::uint64_t size = (4ull << 30) + (1ull << 20);
  const fs::path big = fx.lib.root / "store" / "huge.mp4";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
    ::pwrite(fd, "tail", 4, static_cast<off_t>(size - 4));
    ::close(fd);
  }
  core::assets::Asset a;
  a.id = "HUGE";
  a.name = "huge";
  a.store_path = big.string();
  if (!core::assets::insert_asset(*fx.lib.db, a)) std::abort();

  const fs::path target = fx.lib.root / "zip64.zip";
  const double rss_before = peak_rss_mib();
  for (auto _ : state) export_once(state, fx, {"HUGE", fx.noise_ids.front()}, target);
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["rss_growth_MiB"] = peak_rss_mib() - rss_before;

  platform::ProcessOptions unzip;
  unzip.program = "unzip";
  unzip.args = {"-tqq", target.string()};
  auto tested = platform::run_process(unzip, {.timeout = std::chrono::minutes(10)});
  state.counters["unzip_ok"] = tested && tested->status.success() ? 1 : 0;

  platform::ProcessOptions py;
  py.program = "python3";
  py.args = {"-c",
             "import sys, zipfile\n"
             "i = zipfile.ZipFile(sys.argv[1]).infolist()[0]\n"
             "print(i.file_size == int(sys.argv[2]) and i.extract_version >= 45 and "
             "i.date_time == (1980, 1, 1, 0, 0, 0))",
             target.string(), std::to_string(size)};
  py.stdout_mode = platform::Stdio::Pipe;
  auto read = platform::run_process(py, {.timeout = std::chrono::minutes(2)});
  state.counters["zipfile_ok"] = read && read->out.rfind("True", 0) == 0 ? 1 : 0;
  fs::remove(target);
  fs::remove(big);
}

}  // namespace

int main(int argc, char** argv) {
  auto* noise = benchmark::RegisterBenchmark("BM_ExportNoise", BM_ExportNoise)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
  // The full set takes long enough that one pass is the measurement.
  if (env_on("QV_BENCH_EXPORT_FULL")) {
    noise->Iterations(1);
  } else {
    noise->MinTime(2.0);
  }
  if (env_on("QV_BENCH_EXPORT_ZIP64")) {
    benchmark::RegisterBenchmark("BM_ExportZip64Entry", BM_ExportZip64Entry)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
