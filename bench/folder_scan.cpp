// What the user waits for before and during a folder classification: the scan of a folder of
// full-size photos with every preview still to make, and again with all of them made (two
// fingerprints per photo, no decode); then a folder job over 1,000 pictures against an instant
// in-process "qiv-proxy" (scan, then the Qiv run saving the record after every picture), with the
// share of the run spent saving the record.
//
// QV_BENCH_FOLDER_PHOTOS sets the number of photos of the scan (5,000 by default: about 20 GB
// of JPEGs under the temporary folder).
#include "core/folder_classification/folder_scan.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "bench/support/instant_qiv.h"
#include "bench/support/photos.h"
#include "common/generation_host.h"
#include "common/pictures.h"
#include "common/test_library.h"
#include "core/folder_classification/folder_job.h"
#include "core/folder_classification/folder_record.h"
#include "core/folder_classification/folder_views.h"
#include "core/local_classification/qiv_pipeline.h"
#include "support/runtime.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace fc = qv::core::folder_classification;
namespace lcl = qv::core::local_classification;
using SteadyClock = std::chrono::steady_clock;

int scan_photo_count() {
  const char* env = std::getenv("QV_BENCH_FOLDER_PHOTOS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 5000;
}

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

const fs::path& library_root() {
  static const fs::path root = [] {
    const fs::path r = qv::bench::scratch_root() / "library";
    fs::create_directories(r);
    return r;
  }();
  return root;
}

std::shared_ptr<lcl::LocalClassifier> make_classifier() {
  return lcl::new_local_classifier(qv::bench::scratch_root() / "app" / "local-classification" /
                                   "model");
}

void scan_once(benchmark::State& state, bool previews_present) {
  const int n = scan_photo_count();
  const fs::path& folder = qv::bench::photo_tree(n);
  auto classifier = make_classifier();
  const fc::FolderScanRequest request{
      .folder = folder, .seed_labels = {}, .library_root = library_root(), .recursive = true};
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder / ".quorvelle");
    if (previews_present) {
      auto warm = fc::scan_folder_record(request, *classifier);  // makes every preview
      if (!warm) state.SkipWithError(warm.error().c_str());
      warm->reset();
      fs::remove_all(folder / ".quorvelle");
    } else {
      fs::remove_all(fc::folder_previews_dir(library_root()));
    }
    state.ResumeTiming();
    const auto started = SteadyClock::now();
    auto store = fc::scan_folder_record(request, *classifier);
    const double took = seconds_since(started);
    state.PauseTiming();
    if (!store) state.SkipWithError(store.error().c_str());
    state.counters["photos"] = n;
    state.counters["photos_per_second"] = n / took;
    state.ResumeTiming();
  }
}

void BM_FolderScanPreviewsMissing(benchmark::State& state) { scan_once(state, false); }
void BM_FolderScanPreviewsPresent(benchmark::State& state) { scan_once(state, true); }
BENCHMARK(BM_FolderScanPreviewsMissing)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FolderScanPreviewsPresent)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

class NoEvents final : public lcl::ClassifierEvents {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// The job's record target, timed.
class TimedTarget final : public lcl::FolderRecordTarget {
 public:
  TimedTarget(fc::FolderRecordStore& store, std::shared_ptr<lcl::ClassifierEvents> events)
      : inner_(store, std::move(events)) {}
  std::optional<std::string> save() override {
    const auto started = SteadyClock::now();
    auto failed = inner_.save();
    nanos +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - started).count();
    saves += 1;
    return failed;
  }
  std::atomic<std::int64_t> nanos{0};
  std::atomic<int> saves{0};

 private:
  fc::StoreRecordTarget inner_;
};

// The job's two steps as it takes them (scan on a blocking thread, then the run on the store's
// database), with the saves timed.
void BM_FolderJobOverInstantQiv(benchmark::State& state) {
  constexpr int kPictures = 1000;
  const fs::path folder = qv::bench::scratch_root() / "job";
  for (int i = 0; i < kPictures; ++i) {
    qv::test::write_photo(folder / fmt::format("d{:02}", i % 20) / fmt::format("p{:04}.jpg", i),
                          320, 240, i);
  }
  qv::test::TestLibrary lib;
  lib.exec("DELETE FROM tags");
  lib.exec("INSERT INTO tags(id,name,source,classification_enabled) VALUES('L1','猫','manual',1)");
  auto seeds = qv::core::labels::list_classification_labels(lib.db()).value();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder / ".quorvelle");
    qv::Runtime rt(2, 2);
    auto classifier = make_classifier();
    auto events = std::make_shared<NoEvents>();
    auto paths = std::make_shared<qv::core::assets::LibraryPaths>(lib.paths());
    state.ResumeTiming();
    const auto started = SteadyClock::now();
    auto store = fc::scan_folder_record(
        {.folder = folder, .seed_labels = seeds, .library_root = paths->root, .recursive = true},
        *classifier);
    if (!store) {
      state.SkipWithError(store.error().c_str());
      break;
    }
    const double scan_seconds = seconds_since(started);
    auto target = std::make_shared<TimedTarget>(**store, events);
    lcl::RunEnv env{classifier, events, (*store)->database(), paths};
    lcl::ClassificationPipelines pipelines{
        .qiv = lcl::make_qiv_pipeline({std::make_shared<qv::bench::InstantQiv>(), nullptr, {}}),
        .local = nullptr};
    auto ended = qv::test::run_task(
        rt, lcl::run_local_classification(
                env, pipelines, {.use_qiv = true, .pending_only = true, .folder_record = target}));
    const double total = seconds_since(started);
    state.PauseTiming();
    if (ended) state.SkipWithError(ended->c_str());
    const double saving = target->nanos.load() / 1e9;
    state.counters["total_seconds"] = total;
    state.counters["scan_seconds"] = scan_seconds;
    state.counters["save_seconds"] = saving;
    state.counters["save_share"] = saving / (total - scan_seconds);
    state.counters["saves"] = target->saves.load();
    state.counters["done"] = static_cast<double>(classifier->status().copy().done);
    env.db.reset();
    store->reset();
    rt.shutdown();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FolderJobOverInstantQiv)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
