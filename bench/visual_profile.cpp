// What visual profiles wait for in a library of 100,000 captioned pictures: a local extraction
// of a folder of 1,000 and of 5,000 pictures (the whole run holds the database lock, so its time
// is the lock hold), the source selection statement alone, the coverage preview of 5,000, the
// privacy check over 500 and 5,000 cards, converting a 2 MB cloud draft, and a detail load of
// 64 rules and 500 cards.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "bench/support/library_fill.h"
#include "core/visual_profile/cloud_draft.h"
#include "core/visual_profile/evidence_cards.h"
#include "core/visual_profile/local_extraction.h"
#include "core/visual_profile/profile_admin.h"
#include "db/database.h"
#include "db/migrations.h"
#include "support/clock.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
namespace vp = qv::core::visual_profile;

constexpr int kAssets = 100'000;

struct Library {
  fs::path dir;
  std::unique_ptr<db::Database> db;
};

Library& library() {
  static Library lib = [] {
    std::string tmpl = (fs::temp_directory_path() / "qv-bench-visual-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    Library l{tmpl, nullptr};
    l.db = std::make_unique<db::Database>(db::open_database(l.dir / "library.db").value());
    if (!db::migrate_database(*l.db)) std::abort();
    bench::fill_library(*l.db, kAssets);
    auto conn = l.db->lock();
    conn.execute_batch(
            "INSERT INTO folders (id, name, kind) VALUES ('F1k', 'one thousand', 'folder'), "
            "('F5k', 'five thousand', 'folder');"
            "UPDATE assets SET folder_id = 'F1k' WHERE rowid % 100 = 1;"
            "UPDATE assets SET folder_id = 'F5k' WHERE rowid % 20 = 2;")
        .value();
    return l;
  }();
  return lib;
}

void BM_Extract(benchmark::State& state, const char* folder) {
  auto& lib = library();
  for (auto _ : state) {
    auto r = vp::visual_profile_extract_blocking(*lib.db, folder);
    if (!r) state.SkipWithError(format_app_error(r.error()).c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_Extract, folder_1k, "F1k")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Extract, folder_5k, "F5k")->Unit(benchmark::kMillisecond);

void BM_SelectSources(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto conn = lib.db->lock();
    auto rows = vp::select_source_assets(conn, std::string("F5k"), {});
    if (!rows || rows->size() != 5'000) state.SkipWithError("selection");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SelectSources)->Unit(benchmark::kMillisecond);

void BM_Preview(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto r = vp::visual_profile_preview_blocking(*lib.db, "F5k");
    if (!r) state.SkipWithError(format_app_error(r.error()).c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Preview)->Unit(benchmark::kMillisecond);

void BM_Privacy(benchmark::State& state) {
  auto& lib = library();
  std::vector<vp::SourceAssetRow> rows;
  {
    auto conn = lib.db->lock();
    rows = vp::select_source_assets(conn, std::string("F5k"), {}).value();
  }
  rows.resize(static_cast<std::size_t>(state.range(0)));
  const auto cards = vp::build_evidence_cards(rows);
  for (auto _ : state) {
    auto r = vp::check_evidence_privacy(cards, rows);
    if (!r) state.SkipWithError(format_app_error(r.error()).c_str());
  }
}
BENCHMARK(BM_Privacy)->Arg(500)->Arg(5'000)->Unit(benchmark::kMillisecond);

void BM_ConvertDraft(benchmark::State& state) {
  std::vector<vp::VisualEvidenceCard> cards;
  for (int i = 0; i < 500; ++i)
    cards.push_back(vp::build_evidence_card(fmt::format("A{}", i), "c", "{}", ""));
  nlohmann::json rules = nlohmann::json::array();
  nlohmann::json themes = nlohmann::json::array();
  nlohmann::json ids = nlohmann::json::array();
  for (int i = 0; i < 500; ++i) ids.push_back(fmt::format("A{}", i));
  for (int i = 0; i < 200; ++i) {
    rules.push_back({{"category", "light"},
                     {"value", "暖色侧光"},
                     {"polarity", "prefer"},
                     {"confidence", 0.5},
                     {"supportingAssetIds", ids}});
    themes.push_back({{"value", "主题"}, {"supportingAssetIds", ids}, {"coverage", 0.3}});
  }
  const std::string text =
      nlohmann::json{{"schemaVersion", 1}, {"visualRules", rules}, {"contentThemes", themes}}
          .dump();
  state.counters["bytes"] = static_cast<double>(text.size());
  for (auto _ : state) {
    auto r = vp::convert_cloud_draft(text, cards, "F", false, real_clock());
    if (!r) state.SkipWithError(format_app_error(r.error()).c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ConvertDraft)->Unit(benchmark::kMillisecond);

void BM_LoadDetail(benchmark::State& state) {
  auto& lib = library();
  std::string id;
  {
    auto conn = lib.db->lock();
    auto rows = vp::select_source_assets(conn, std::string("F5k"), {}).value();
    rows.resize(500);
    const auto cards = vp::build_evidence_cards(rows);
    vp::ProfileDraft draft;
    for (int i = 0; i < 64; ++i) {
      draft.rules.push_back({.id = fmt::format("R{:025}", i),
                             .category = "light",
                             .value = fmt::format("规则{}", i),
                             .polarity = "prefer",
                             .confidence = 0.5,
                             .supporting_asset_ids = {rows[0].id},
                             .opposing_asset_ids = {},
                             .confirmed_by_user = false});
    }
    id = vp::save_visual_profile_version(conn, "bench-detail", "n", draft,
                                         vp::serialize_evidence_cards(cards).value(), 500,
                                         "local_baseline")
             .value();
  }
  for (auto _ : state) {
    auto d = vp::load_visual_profile_locked(*lib.db, id);
    if (!d || d->rules.size() != 64) state.SkipWithError("load");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_LoadDetail)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
