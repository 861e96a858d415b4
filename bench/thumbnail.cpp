// Thumbnail throughput on full-size photos, side by side with libvips' own `vipsthumbnail`
// on the same files in the same run: one image at a time, and a batch across all cores.
#include "media/thumbnail.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vips/vips.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/image.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qv::media::decode_for_thumbnail;

struct Photo {
  const char* name;
  int width, height;
  const char* save_options;  // libvips saver options, in its file-name syntax
};
constexpr Photo kPhotos[] = {
    {"photo.jpg", 6000, 4000, "[Q=90]"},
    {"photo.png", 4000, 3000, "[compression=6]"},
    {"photo.webp", 4000, 3000, "[Q=85]"},
};
constexpr int kBatchCopies = 3;  // copies per core in the batch runs

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Photo-like content: smooth colour fields with fine grain, which costs a codec about what a
// real photograph does (pure noise would cost far more, flat colour far less).
void make_photo(const Photo& p, const fs::path& path) {
  VipsImage *noise = nullptr, *blurred = nullptr, *grain = nullptr, *sum = nullptr, *bands[3] = {},
            *rgb = nullptr, *out = nullptr;
  for (int b = 0; b < 3; ++b) {
    vips_gaussnoise(&noise, p.width / 16, p.height / 16, "mean", 128.0, "sigma", 60.0, "seed",
                    b + 1, nullptr);
    vips_resize(noise, &blurred, 16.0, "kernel", VIPS_KERNEL_CUBIC, nullptr);
    g_object_unref(noise);
    vips_gaussnoise(&grain, blurred->Xsize, blurred->Ysize, "mean", 0.0, "sigma", 6.0, "seed",
                    b + 11, nullptr);
    vips_add(blurred, grain, &sum, nullptr);
    g_object_unref(blurred);
    g_object_unref(grain);
    vips_cast(sum, &bands[b], VIPS_FORMAT_UCHAR, nullptr);
    g_object_unref(sum);
  }
  vips_bandjoin(bands, &rgb, 3, nullptr);
  for (auto* b : bands) g_object_unref(b);
  vips_copy(rgb, &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  g_object_unref(rgb);
  const std::string target = path.string() + p.save_options;
  if (vips_image_write_to_file(out, target.c_str(), nullptr) != 0) {
    fprintf(stderr, "cannot write %s: %s\n", target.c_str(), vips_error_buffer());
    std::exit(1);
  }
  g_object_unref(out);
}

struct Corpus {
  fs::path dir;
  std::vector<fs::path> singles;               // one per photo kind
  std::vector<std::vector<fs::path>> batches;  // copies per photo kind
};

const Corpus& corpus() {
  static const Corpus c = [] {
    qv::media::ensure_vips();
    Corpus c;
    c.dir = fs::temp_directory_path() / ("qv-bench-thumbnail-" + std::to_string(getpid()));
    fs::create_directories(c.dir / "out");
    for (const Photo& p : kPhotos) {
      const fs::path path = c.dir / p.name;
      make_photo(p, path);
      c.singles.push_back(path);
      std::vector<fs::path> copies;
      for (unsigned i = 0; i < cores() * kBatchCopies; ++i) {
        const fs::path copy = c.dir / (std::to_string(i) + "-" + p.name);
        fs::copy_file(path, copy);
        copies.push_back(copy);
      }
      c.batches.push_back(std::move(copies));
    }
    std::atexit([] { fs::remove_all(corpus().dir); });
    return c;
  }();
  return c;
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  return pid;
}

void wait_ok(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "vipsthumbnail failed\n");
    std::exit(1);
  }
}

// vipsthumbnail for `files`, writing <name>.jpg at quality 75 without chroma subsampling
// into the output folder.
std::vector<std::string> vipsthumbnail_args(const std::vector<fs::path>& files) {
  const Corpus& c = corpus();
  std::vector<std::string> args = {
      "vipsthumbnail", "--size", "480x480", "-o",
      (c.dir / "out" / "%s.jpg[Q=75,subsample_mode=off,strip]").string()};
  for (const auto& f : files) args.push_back(f.string());
  return args;
}

void BM_OurThumbnail(benchmark::State& state) {
  const Corpus& c = corpus();
  const fs::path& src = c.singles[state.range(0)];
  const fs::path dest = c.dir / "out" / "ours.jpg";
  for (auto _ : state) {
    auto r = decode_for_thumbnail(qv::files::real_file_env(), src, dest);
    if (!r) state.SkipWithError(qv::format_app_error(r.error()).c_str());
  }
  state.SetLabel(kPhotos[state.range(0)].name);
  state.SetItemsProcessed(state.iterations());
}

// The same picture decoded whole (no reduced decode) and then scaled: what the reduced
// decode of JPEG and WebP saves.
void BM_ThumbnailFromFullDecode(benchmark::State& state) {
  const Corpus& c = corpus();
  const fs::path& src = c.singles[state.range(0)];
  const fs::path dest = c.dir / "out" / "full.jpg";
  for (auto _ : state) {
    auto picture = qv::media::decode_image_file(src);
    if (!picture || !qv::media::save_thumbnail(qv::files::real_file_env(), *picture, dest,
                                               qv::media::kThumbnailMaxSide)) {
      state.SkipWithError("thumbnail failed");
    }
  }
  state.SetLabel(kPhotos[state.range(0)].name);
  state.SetItemsProcessed(state.iterations());
}

// One process for several copies of the same file, so its start-up is spread thin and the
// figure is per image, as ours is.
void BM_Vipsthumbnail(benchmark::State& state) {
  const Corpus& c = corpus();
  constexpr int kPerRun = 4;
  std::vector<fs::path> files(c.batches[state.range(0)].begin(),
                              c.batches[state.range(0)].begin() + kPerRun);
  const auto args = vipsthumbnail_args(files);
  for (auto _ : state) wait_ok(spawn(args));
  state.SetLabel(kPhotos[state.range(0)].name);
  state.SetItemsProcessed(state.iterations() * kPerRun);
}

void BM_OurThumbnailBatch(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto& files = c.batches[state.range(0)];
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < cores(); ++t) {
      workers.emplace_back([&, t] {
        const fs::path dest = c.dir / "out" / ("batch-" + std::to_string(t) + ".jpg");
        for (size_t i; (i = next++) < files.size();) {
          if (!decode_for_thumbnail(qv::files::real_file_env(), files[i], dest)) failed = true;
        }
      });
    }
    for (auto& w : workers) w.join();
    if (failed) state.SkipWithError("a thumbnail failed");
  }
  state.SetLabel(std::string(kPhotos[state.range(0)].name) + ", " + std::to_string(cores()) +
                 " threads");
  state.SetItemsProcessed(state.iterations() * files.size());
}

// One vipsthumbnail process per core, each with its share of the batch.
void BM_VipsthumbnailBatch(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto& files = c.batches[state.range(0)];
  std::vector<std::vector<std::string>> runs;
  for (unsigned t = 0; t < cores(); ++t) {
    std::vector<fs::path> share;
    for (size_t i = t; i < files.size(); i += cores()) share.push_back(files[i]);
    runs.push_back(vipsthumbnail_args(share));
  }
  for (auto _ : state) {
    std::vector<pid_t> pids;
    for (const auto& args : runs) pids.push_back(spawn(args));
    for (pid_t pid : pids) wait_ok(pid);
  }
  state.SetLabel(std::string(kPhotos[state.range(0)].name) + ", " + std::to_string(cores()) +
                 " processes");
  state.SetItemsProcessed(state.iterations() * files.size());
}

BENCHMARK(BM_OurThumbnail)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThumbnailFromFullDecode)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Vipsthumbnail)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OurThumbnailBatch)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsthumbnailBatch)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
