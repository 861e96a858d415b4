// What visual profiles wait for in a library of 100,000 captioned pictures: a local extraction
// of a folder of 1,000 and of 5,000 pictures (the whole run holds the database lock, so its time
// is the lock hold), the source selection statement alone, the coverage preview of 5,000, the
// privacy check over 500 and 5,000 cards, converting a 2 MB cloud draft, a detail load of 64
// rules and 500 cards, and importing a 256 KiB share file.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "core/visual_profile/cloud_draft.h"
#include "core/visual_profile/evidence_cards.h"
#include "core/visual_profile/local_extraction.h"
#include "core/visual_profile/profile_admin.h"
#include "core/visual_profile/share_file.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "generation/provider_table.h"
#include "support/clock.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
namespace vp = qv::core::visual_profile;

// The engines as their own folders declare them.
const core::ProviderTable providers = generation::provider_table();

// Folder sizes follow from this count: the tests in fill() put 1,000 pictures in F1k and 5,000 in
// F5k. BM_SelectSources checks for exactly 5,000 rows and BM_Privacy asks for up to 5,000, so a
// change here has to be carried through to both.
constexpr int kAssets = 100'000;

// pick() in fill() receives a bare pointer and draws an index from 0 to 3, so this list and the
// three below need at least four entries each; a fifth would not be drawn.
const char* const kLight[] = {"柔和侧光", "顶光", "逆光", "自然光"};
const char* const kPalette[] = {"暖色调", "冷色调", "低饱和", "高对比"};
const char* const kMood[] = {"静谧", "热闹", "孤独", "温暖"};
// Each entry joins two words, and the separator varies between 、 ； and ， so the captions do not
// all part their themes the same way.
const char* const kThemes[] = {"咖啡、街道", "猫；窗台", "海边，日落", "花、市场"};

// 100,000 pictures, each with one caption of three sections and four dimensions, the way the
// caption producer writes them; folders of 1,000 and 5,000 of them.
void fill(db::Database& database) {
  // The fixed seed gives each run the same captions, which keeps timings comparable between runs.
  std::mt19937_64 rng(7);
  auto pick = [&](const char* const* list) { return list[rng() % 4]; };
  // Taken once and held until fill() returns; the trigger drops, the transaction and the inserts
  // all go through this connection.
  auto conn = database.lock();
  for (const char* name : {"fts_analyses_ai", "fts_analyses_au", "creative_analyses_insert"}) {
    (void)conn.execute_batch(std::string("DROP TRIGGER IF EXISTS ") + name);
  }
  // One transaction covers the 200,000 asset and caption rows, which spares a commit per row.
  // Immediate takes SQLite's write lock at the start instead of at the first write.
  auto tx = conn.transaction(db::TxMode::Immediate).value();
  conn.execute_batch(
          "INSERT INTO folders (id, name, kind) VALUES ('F1k', 'one thousand', 'folder'), "
          "('F5k', 'five thousand', 'folder'), ('Other', 'other', 'folder')")
      .value();
  // Rows go in parent first: the folders above, then each asset, then the caption that names it.
  for (int i = 0; i < kAssets; ++i) {
    // Padding to seven digits makes text order equal number order: picture 42 becomes A0000042 and
    // sorts before A0000100.
    const std::string id = fmt::format("A{:07}", i);
    // The two tests cannot both hold, since i % 100 == 1 implies i % 20 == 1. Pictures 1, 101, 201
    // go to F1k, pictures 2, 22, 42 to F5k, and the other 94,000 to Other, so both folders are
    // spread evenly over the id range.
    const char* folder = i % 100 == 1 ? "F1k" : i % 20 == 2 ? "F5k" : "Other";
    conn.execute(
            "INSERT INTO assets (id, name, ext, store_path, size, width, height, source, "
            "created_at, folder_id) VALUES (?1, ?2, 'jpg', ?3, 1000, 4000, 3000, 'imported', "
            "?4, ?5)",
            id, fmt::format("photo {}", i), fmt::format("/lib/images/{}.jpg", id), 1700000000 + i,
            folder)
        .value();
    // nlohmann::json turns a braced list into an object when each element is a pair starting with
    // a string, and into an array otherwise; that is why sections becomes an array of title/body
    // objects and dimensions a single object. The palette is drawn twice, so the 材质 section and
    // the palette dimension can differ within one picture.
    const nlohmann::json payload = {{"sections",
                                     {{{"title", "主体"}, {"body", pick(kThemes)}},
                                      {{"title", "材质"}, {"body", pick(kPalette)}},
                                      {{"title", "版式"}, {"body", "居中"}}}},
                                    {"dimensions",
                                     {{"light", pick(kLight)},
                                      {"palette", pick(kPalette)},
                                      {"mood", pick(kMood)},
                                      {"composition", "三分法"}}},
                                    {"text", "一段描述"},
                                    {"parse_status", "structured"},
                                    {"instruction", "quorvelle:brand-visual-observation:v2"}};
    conn.execute(
            "INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (?1, ?2, "
            "'caption', ?3, ?4)",
            "C" + id, id, payload.dump(), 1700000000 + i)
        .value();
  }
  tx.commit().value();
}

// The database sits behind a pointer, so its address stays the same when the Library is moved.
struct Library {
  fs::path dir;
  std::unique_ptr<db::Database> db;
};

// Builds the shared library on the first call and returns the same one afterwards. Whichever
// benchmark runs first pays for the filling, so callers fetch it before their timed loop. A failed
// set-up step aborts, as no benchmark could measure anything useful without the data.
Library& library() {
  static Library lib = [] {
    std::string tmpl = (fs::temp_directory_path() / "qv-bench-visual-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the string itself, so tmpl must be writable and is copied
    // into the Library only after this call.
    if (!mkdtemp(tmpl.data())) std::abort();
    Library l{tmpl, nullptr};
    l.db = std::make_unique<db::Database>(db::open_database(l.dir / "library.db").value());
    // The tables have to exist before fill() inserts into them.
    if (!db::migrate_database(*l.db)) std::abort();
    if (!db::install_speed_support(*l.db)) std::abort();
    fill(*l.db);
    return l;
  }();
  return lib;
}

void BM_Extract(benchmark::State& state, const char* folder) {
  auto& lib = library();
  for (auto _ : state) {
    auto r = vp::visual_profile_extract_blocking(*lib.db, providers, folder);
    if (!r) state.SkipWithError(format_app_error(r.error()).c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_Extract, folder_1k, "F1k")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Extract, folder_5k, "F5k")->Unit(benchmark::kMillisecond);

void BM_SelectSources(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    // The lock is taken inside the loop, so each pass times acquiring and releasing it along with
    // the statement.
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
  // The argument must not exceed the 5,000 rows selected, because resize() would otherwise append
  // empty ones. The cards are built from the trimmed rows, so cards and rows cover the same
  // pictures.
  rows.resize(static_cast<std::size_t>(state.range(0)));
  const auto cards = vp::build_evidence_cards(providers, rows);
  for (auto _ : state) {
    auto r = vp::check_evidence_privacy(cards, rows);
    if (!r) state.SkipWithError(format_app_error(r.error()).c_str());
  }
}
BENCHMARK(BM_Privacy)->Arg(500)->Arg(5'000)->Unit(benchmark::kMillisecond);

void BM_ConvertDraft(benchmark::State& state) {
  std::vector<vp::VisualEvidenceCard> cards;
  // These cards get the ids A0 to A499, the same ones the draft cites below, and need no database.
  for (int i = 0; i < 500; ++i)
    cards.push_back(vp::build_evidence_card(providers, fmt::format("A{}", i), "c", "{}", ""));
  nlohmann::json rules = nlohmann::json::array();
  nlohmann::json themes = nlohmann::json::array();
  nlohmann::json ids = nlohmann::json::array();
  for (int i = 0; i < 500; ++i) ids.push_back(fmt::format("A{}", i));
  // The id lists make up nearly all the size. With quotes and commas, 500 ids take 3,391 bytes,
  // and 300 rules plus 300 themes repeat that list 600 times: 600 × 3,391 = 2,034,600 bytes. The
  // bytes counter reports the actual total.
  for (int i = 0; i < 300; ++i) {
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
  // Benchmark calls this more than once; the profile is saved the first time.
  static std::string id;
  // The id is set only after a successful save, so a failed attempt is tried again on the next
  // call. The connection lock ends with this block, before the timed loop, which passes the
  // database itself.
  if (id.empty()) {
    auto conn = lib.db->lock();
    auto rows = vp::select_source_assets(conn, std::string("F5k"), {}).value();
    rows.resize(500);
    const auto cards = vp::build_evidence_cards(providers, rows);
    vp::ProfileDraft draft;
    for (int i = 0; i < 64; ++i) {
      // Each rule cites the first selected picture, which is among the 500 cards saved with the
      // profile.
      draft.rules.push_back({.id = fmt::format("R{:025}", i),
                             .category = "light",
                             .value = fmt::format("规则{}", i),
                             .polarity = "prefer",
                             .confidence = 0.5,
                             .supporting_asset_ids = {rows[0].id},
                             .opposing_asset_ids = {},
                             .confirmed_by_user = false});
    }
    auto saved = vp::save_visual_profile_version(conn, "bench-detail", "n", draft,
                                                 vp::serialize_evidence_cards(cards).value(), 500,
                                                 "local_baseline");
    if (!saved) {
      state.SkipWithError(format_app_error(saved.error()).c_str());
      return;
    }
    id = *saved;
  }
  for (auto _ : state) {
    auto d = vp::load_visual_profile_locked(*lib.db, id);
    if (!d || d->rules.size() != 64) state.SkipWithError("load");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_LoadDetail)->Unit(benchmark::kMillisecond);

// A share file of 64 rules padded with summary text to just under the 256 KiB limit.
void BM_Import(benchmark::State& state) {
  auto& lib = library();
  nlohmann::ordered_json share = {{"format", "quorvelle.visual-profile"},
                                  {"schemaVersion", 1},
                                  {"name", "导入"},
                                  {"summary", ""},
                                  {"sourceVersion", 1},
                                  {"rules", nlohmann::json::array()}};
  for (int i = 0; i < 64; ++i) {
    share["rules"].push_back(
        {{"category", "light"}, {"value", fmt::format("规则{}", i)}, {"polarity", "must"}});
  }
  std::string text = share.dump(2);
  // Spaces after the closing brace bring the text to exactly kMaxShareBytes; JSON allows trailing
  // whitespace, so the parsed content is unchanged. The subtraction is unsigned, so the dump must
  // not be longer than the limit, or the count would wrap to a huge number.
  text += std::string(vp::kMaxShareBytes - text.size(), ' ');
  for (auto _ : state) {
    auto r = vp::import_visual_profile(*lib.db, text);
    if (!r) state.SkipWithError(format_app_error(r.error()).c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
