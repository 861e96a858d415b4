// Folder classification records at 10k pictures: opening a folder's record into its database
// (read + build, 50 labels), one save (a run saves after every picture, so a 10k-picture run
// pays it 10k times), and listing one label's images over 200 subfolders, some classified on
// their own.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "core/folder_classification/folder_record.h"
#include "core/folder_classification/folder_record_store.h"
#include "core/folder_classification/folder_views.h"
#include "support/ids.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
namespace fc = core::folder_classification;

constexpr int kPictures = 10'000;
constexpr int kLabels = 50;
constexpr int kSubfolders = 200;

// Builds the same shape of record for each benchmark: 10,000 pictures spread over 200 subfolders,
// 50 in each. `root` is used only when `with_files` is set, so callers that need no pictures on
// disk may pass an empty path.
fc::Record make_record(bool with_files, const fs::path& root) {
  fc::Record r;
  r.recursive = true;
  for (int l = 0; l < kLabels; ++l) {
    r.labels.push_back({.id = fmt::format("L{:02}", l),
                        .name = fmt::format("标签{}", l),
                        .description = "一段分类说明，描述这个标签适用的画面"});
  }
  for (int i = 0; i < kPictures; ++i) {
    fc::Picture p{.id = ids::new_ulid(),
                  .path = fmt::format("d{:03}/p{:05}.jpg", i % kSubfolders, i),
                  .fingerprint = std::string(64, 'a')};
    // Two different labels per picture. The second lies 1 to 49 places after the first, wrapping
    // at 50, so it can never equal it: picture 57 gets L07 and, 1 + 1 places on, L09.
    p.tags = {{fmt::format("L{:02}", i % kLabels), "local"},
              {fmt::format("L{:02}", (i + 1 + (i / kLabels) % (kLabels - 1)) % kLabels), "manual"}};
    if (i % 5 == 0) p.rejected = {fmt::format("L{:02}", (i + 1) % kLabels)};
    p.observation = fc::Observation{"qwen3.5-0.8b-q4km-f16/b10809/v1", "一张室外照片，有人物和建筑",
                                    1'700'000'000 + i};
    if (with_files) {
      fs::create_directories((root / p.path).parent_path());
      std::ofstream(root / p.path) << "x";
    }
    r.pictures.push_back(std::move(p));
  }
  return r;
}

// A temporary folder holding a finished record, removed with the object. `root` has its value
// before the constructor body runs, and the random id in it keeps folders of separate benchmarks
// apart.
struct Folder {
  fs::path root = fs::temp_directory_path() / ("qv-bench-folder-" + ids::new_uuid_v4());
  explicit Folder(bool with_files) {
    // An ofstream creates no folders, so the record's folder has to be there before the file is
    // written.
    fs::create_directories(fc::record_folder(root));
    const fc::Record r = make_record(with_files, root);
    std::ofstream(fc::record_file(root)) << fc::write_folder_record_text(r).value();
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_ReadAndBuild(benchmark::State& state) {
  Folder folder(false);
  for (auto _ : state) {
    auto record = fc::read_folder_record(folder.root);
    if (!record) state.SkipWithError(record.error().c_str());
    // The build consumes the record, which is why each iteration reads it from disk again.
    auto store = fc::build_folder_database(std::move(*record), folder.root, folder.root / "no-lock",
                                           "token", folder.root, folder.root / "base");
    if (!store) state.SkipWithError(store.error().c_str());
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_ReadAndBuild)->Unit(benchmark::kMillisecond);

// Opens the store once, then times a small change plus the save that follows it.
void BM_SaveAfterOnePicture(benchmark::State& state) {
  Folder folder(false);
  auto store = fc::prepare_folder_record_store(folder.root, folder.root / "base");
  if (!store) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  // Selects the row to change, moving on by one each iteration and wrapping after 10,000, so the
  // saves do not keep touching the same picture.
  int i = 0;
  for (auto _ : state) {
    {
      // The inner braces give the connection back before the save begins.
      auto conn = (*store)->database()->lock();
      (void)conn.execute(
          "UPDATE local_visual_observations SET created_at=created_at+1 WHERE "
          "asset_id=(SELECT id FROM assets LIMIT 1 OFFSET ?1)",
          static_cast<std::int64_t>(i++ % kPictures));
    }
    // The result holds a value only on failure: the error text.
    if (auto failed = fc::save_folder_record(**store, false)) state.SkipWithError(failed->c_str());
  }
}
BENCHMARK(BM_SaveAfterOnePicture)->Unit(benchmark::kMillisecond);

// The share of a save that is making the record's text.
void BM_WriteRecordText(benchmark::State& state) {
  const fc::Record record = make_record(false, {});
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = fc::write_folder_record_text(record);
    bytes = text->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteRecordText)->Unit(benchmark::kMillisecond);

void BM_ListLabelImages(benchmark::State& state) {
  Folder folder(true);
  // Every tenth subfolder is classified on its own.
  for (int d = 0; d < kSubfolders; d += 10) {
    // Folders d000, d010 and so on to d190, 20 of the 200, get an empty record of their own.
    const fs::path sub = folder.root / fmt::format("d{:03}", d);
    fs::create_directories(fc::record_folder(sub));
    std::ofstream(fc::record_file(sub)) << fc::write_folder_record_text(fc::Record{}).value();
  }
  const fs::path base = folder.root / "base";
  const fs::path library = folder.root / "library";
  std::size_t listed = 0;
  for (auto _ : state) {
    // In the parent record 400 pictures carry L07, 200 as first tag and 200 as second, and none
    // rejects it. The subfolders' own records can change how many are listed.
    auto entries = fc::list_folder_images(folder.root, "L07", base, library);
    if (!entries) state.SkipWithError(entries.error().c_str());
    listed = entries->size();
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListLabelImages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
