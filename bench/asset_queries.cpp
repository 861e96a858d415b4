// What the library browser waits for at 10k and 100k pictures: a page of 500, the count, and the
// free-text search with one to three words, a negative word, a caption word, a rare word and a
// word that matches nothing. Each picture has 3 tags, a prompt on every second one and a caption
// of 5 sections. Also the build of the search text at open and a search after a write.
#include "core/assets/asset_queries.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "bench/support/library_fill.h"
#include "core/assets/asset_search.h"
#include "core/records/caption.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::core::assets;
using namespace qv::core::records;

const std::vector<std::string> kWords = {
    "sunset", "mountain", "river",  "forest", "city",   "portrait", "night", "street",
    "ocean",  "flower",   "winter", "desert", "bridge", "market",   "cat",   "dog",
    "window", "rain",     "snow",   "garden", "lamp",   "harbor",   "train", "field"};
const std::vector<std::string> kChinese = {"金色", "阳光", "柔和", "侧光", "居中", "对称",
                                           "暖色", "冷色", "奔跑", "静谧", "热闹", "孤独"};

struct Library {
  fs::path dir;
  std::unique_ptr<db::Database> db;
};

Library build_library(int assets) {
  std::string tmpl = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  Library lib{tmpl, nullptr};
  lib.db = std::make_unique<db::Database>(db::open_database(lib.dir / "library.db").value());
  if (!db::migrate_database(*lib.db)) std::abort();
  if (!db::install_speed_support(*lib.db)) std::abort();

  std::mt19937_64 rng(7);
  auto word = [&] { return kWords[rng() % kWords.size()]; };
  auto zh = [&] { return kChinese[rng() % kChinese.size()]; };
  auto conn = lib.db->lock();
  bench::drop_bulk_load_triggers(conn);
  auto tx = conn.transaction(db::TxMode::Immediate).value();
  for (int t = 0; t < 100; ++t) {
    tx.execute("INSERT INTO tags (id, name) VALUES (?1, ?2)", fmt::format("T{}", t),
               fmt::format("tag{}{}", t, zh()))
        .value();
  }
  for (int i = 0; i < assets; ++i) {
    const std::string id = fmt::format("A{:07}", i);
    // One asset in 20,000 carries the rare word.
    const std::string name =
        fmt::format("{} {} {}{}", word(), word(), i % 20000 == 7 ? "quokka " : "", i);
    tx.execute(
          "INSERT INTO assets (id, name, ext, store_path, thumb_path, size, width, height, "
          "duration, source, source_url, created_at) VALUES (?1, ?2, 'jpg', ?3, ?4, 1000, 4000, "
          "3000, 0.0, 'imported', ?5, ?6)",
          id, name, fmt::format("/lib/images/{}.jpg", id),
          fmt::format("/lib/thumbnails/{}/{}.jpg", id.substr(0, 2), id),
          i % 3 == 0 ? std::optional<std::string>(fmt::format("https://site.example/{}", word()))
                     : std::nullopt,
          1700000000 + i)
        .value();
    for (int k = 0; k < 3; ++k) {
      tx.execute("INSERT OR IGNORE INTO asset_tags (asset_id, tag_id) VALUES (?1, ?2)", id,
                 fmt::format("T{}", rng() % 100))
          .value();
    }
    if (i % 2 == 0) {
      const std::string pid = fmt::format("P{:07}", i);
      tx.execute("INSERT INTO prompts (id, body, created_at, updated_at) VALUES (?1, ?2, 0, 0)",
                 pid, fmt::format("a {} {} with {} light", word(), word(), word()))
          .value();
      tx.execute("INSERT INTO asset_prompts (asset_id, prompt_id, role) VALUES (?1, ?2, 'main')",
                 id, pid)
          .value();
    }
    const CaptionPayload caption = finish_caption_sections({
        {"构图", zh() + "，" + word(), std::nullopt},
        {"光影", zh() + zh(), std::nullopt},
        {"色调", zh() + " " + word(), std::nullopt},
        {"动作", zh(), std::nullopt},
        {"氛围", zh() + zh(), std::nullopt},
    });
    tx.execute(
          "INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (?1, ?2, "
          "'caption', ?3, 0)",
          fmt::format("C{:07}", i), id,
          build_caption_payload("caption text", "describe", std::nullopt, "bench", caption))
        .value();
  }
  tx.commit().value();
  return lib;
}

db::Database& library(int assets) {
  static std::map<int, Library> built;
  auto it = built.find(assets);
  if (it == built.end()) {
    spdlog::set_level(spdlog::level::warn);
    it = built.emplace(assets, build_library(assets)).first;
    // As the program opens a library: indexes, the search text built from the loaded rows.
    if (!db::install_query_support(*it->second.db)) std::abort();
    std::atexit([] {
      for (auto& [n, lib] : built) {
        lib.db.reset();
        fs::remove_all(lib.dir);
      }
    });
  }
  return *it->second.db;
}

void BM_PageOf500(benchmark::State& state) {
  auto& db = library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto page = list_assets_in_folder(db, std::nullopt, {}, {500, 0});
    if (!page || page->size() != 500) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_PageOf500)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_PageOf500HideProjects(benchmark::State& state) {
  auto& db = library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto page = list_assets_in_folder(db, std::nullopt, {std::nullopt, true}, {500, 2000});
    if (!page) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_PageOf500HideProjects)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Count(benchmark::State& state) {
  auto& db = library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto n = count_library_assets(db, {std::nullopt, true});
    if (!n) state.SkipWithError("count failed");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Count)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

const std::vector<std::string> kQueries = {
    "sunset",             // common: fills the limit early
    "sunset river",       // two common words
    "sunset river -cat",  // with a negative word: scans everything
    "city 金色 tag1",     // three words, one from captions, one from tags
    "静谧",               // caption-only word
    "quokka",             // rare: scans everything
    "zzqx",               // no match: scans everything
};

void BM_Search(benchmark::State& state) {
  auto& db = library(static_cast<int>(state.range(0)));
  const std::string& q = kQueries[static_cast<std::size_t>(state.range(1))];
  state.SetLabel(q);
  std::size_t found = 0;
  for (auto _ : state) {
    auto r = search_assets_blocking(db, q, {}, 500);
    if (!r) state.SkipWithError(format_app_error(r.error()).c_str());
    found = r ? r->size() : 0;
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_Search)
    ->ArgsProduct({{10000, 100000}, {0, 1, 2, 3, 4, 5, 6}})
    ->Unit(benchmark::kMillisecond);

// The whole search text of the library, made at once (a library opened for the first time by
// this version).
void BM_SearchTextFullBuild(benchmark::State& state) {
  auto& db = library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    db.lock().execute_batch("DROP TABLE asset_search_text").value();
    state.ResumeTiming();
    if (!db::install_query_support(db)) state.SkipWithError("search text failed");
  }
}
BENCHMARK(BM_SearchTextFullBuild)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A search right after one asset changed: the write rewrote that asset's text only.
void BM_SearchAfterOneWrite(benchmark::State& state) {
  auto& db = library(static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    {
      auto conn = db.lock();
      conn.execute("UPDATE assets SET name = ?1 WHERE id = 'A0000001'",
                   fmt::format("renamed {}", n++))
          .value();
    }
    auto r = search_assets_blocking(db, "quokka", {}, 500);
    if (!r) state.SkipWithError(format_app_error(r.error()).c_str());
  }
}
BENCHMARK(BM_SearchAfterOneWrite)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
