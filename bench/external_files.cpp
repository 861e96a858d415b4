// What the local file browser makes users wait for: listing a folder of 10,000 files (one page
// and the whole folder), the previews of a screen of uncached camera photos and videos asked at
// once (made four at a time, as the browser's limiter allows) and a cached one, and registering
// a camera photo as a reference (two full hashes, probe and preview).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/support/photos.h"
#include "core/assets/library_paths.h"
#include "core/external_files/references.h"
#include "core/file_workspace/external_preview.h"
#include "core/file_workspace/folder_browse.h"
#include "db/search_index_rows.h"
#include "media/tools.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
namespace fw = qv::core::file_workspace;

constexpr int kCameraPhotos = 48;
constexpr int kVideos = 8;

const fs::path& library_root() {
  static const fs::path root = [] {
    const fs::path r = qv::bench::scratch_root("qv-bench-external-") / "library";
    fs::create_directories(r);
    return r;
  }();
  return root;
}

// 10,000 media files (the browser never opens them) and a few folders.
const fs::path& big_folder() {
  static const fs::path dir = [] {
    const fs::path d = qv::bench::scratch_root("qv-bench-external-") / "big";
    fs::create_directories(d);
    // Written out of name order, as a camera roll copied in pieces is.
    for (int i = 0; i < 10'000; ++i) {
      std::ofstream(d / fmt::format("IMG_{:05d}.JPG", (i * 7919) % 10'000)) << "x";
    }
    for (int i = 0; i < 20; ++i) fs::create_directories(d / fmt::format("Roll {:02d}", i));
    return d;
  }();
  return dir;
}

// 48 camera photos of 6000 x 4000 and 8 videos of 1920 x 1080, 2 s each.
const std::vector<fs::path>& screen_of_media() {
  static const std::vector<fs::path> files = [] {
    qv::media::ensure_vips();
    const fs::path d = qv::bench::scratch_root("qv-bench-external-") / "screen";
    fs::create_directories(d);
    std::vector<fs::path> out;
    const std::string photo = qv::bench::encode_photo(6000, 4000, 5, false);
    for (int i = 0; i < kCameraPhotos; ++i) {
      out.push_back(d / fmt::format("DSC_{:04d}.jpg", i));
      std::ofstream(out.back(), std::ios::binary) << qv::bench::photo_variant(photo, false, i);
    }
    for (int i = 0; i < kVideos; ++i) {
      out.push_back(d / fmt::format("clip_{}.mp4", i));
      qv::platform::ProcessOptions opts;
      opts.program = qv::media::resolve_media_tool(qv::media::MediaTool::FFmpeg).value();
      opts.args = {"-v",
                   "error",
                   "-y",
                   "-f",
                   "lavfi",
                   "-i",
                   fmt::format("testsrc=size=1920x1080:rate=25:d=2,hue=h={}", i * 40),
                   "-c:v",
                   "libx264",
                   "-pix_fmt",
                   "yuv420p",
                   out.back().string()};
      auto run = qv::platform::run_process(opts, {.timeout = std::chrono::seconds(120)});
      if (!run || !run->status.success()) std::abort();
    }
    return out;
  }();
  return files;
}

void BM_BrowsePage(benchmark::State& state) {
  const bool all = state.range(0) != 0;
  const std::string folder = big_folder().string();
  for (auto _ : state) {
    auto reply = fw::browse_folder(library_root(), folder, 0, all);
    if (!reply || reply->total != 10'020) std::abort();
    benchmark::DoNotOptimize(reply->entries.data());
  }
  state.SetLabel(all ? "all 10,020 entries" : "first page of 120");
}
BENCHMARK(BM_BrowsePage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Every preview of the screen made from scratch, four at a time; the time until the last is in.
void BM_PreviewScreenUncached(benchmark::State& state) {
  const auto& files = screen_of_media();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(fw::external_previews_dir(library_root()));
    state.ResumeTiming();
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < files.size(); i = next++) {
          if (!fw::external_file_preview(qv::files::real_file_env(), library_root(), files[i])) {
            std::abort();
          }
        }
      });
    }
    for (auto& t : workers) t.join();
  }
  state.SetLabel("48 JPEGs of 24 MP + 8 MP4s of 1080p");
}
BENCHMARK(BM_PreviewScreenUncached)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreviewCacheHit(benchmark::State& state) {
  const fs::path& photo = screen_of_media().front();
  if (!fw::external_file_preview(qv::files::real_file_env(), library_root(), photo)) std::abort();
  for (auto _ : state) {
    auto hit = fw::cached_external_preview(library_root(), photo);
    if (!hit || !*hit) std::abort();
  }
}
BENCHMARK(BM_PreviewCacheHit)->Unit(benchmark::kMicrosecond);

// A new reference each time: the photo under a new name (same bytes), so nothing is cached.
void BM_ReferenceCameraPhoto(benchmark::State& state) {
  const fs::path& photo = screen_of_media().front();
  const fs::path root = qv::bench::scratch_root("qv-bench-external-") / "ref-library";
  auto paths = qv::core::assets::create_library_paths(root).value();
  auto db = qv::db::open_library_database(paths.db_path).value();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path copy = root.parent_path() / fmt::format("ref-{}.jpg", n++);
    fs::copy_file(photo, copy);
    state.ResumeTiming();
    if (!qv::core::external_files::reference_external_file(*db, paths, copy.string())) {
      std::abort();
    }
  }
  state.SetLabel("6000 x 4000 JPEG");
}
BENCHMARK(BM_ReferenceCameraPhoto)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
