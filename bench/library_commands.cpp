// What the library screen waits for, measured through the dispatcher as the page calls it (JSON
// arguments in, JSON text out), at 10k and 100k assets: pages, the count, searches of 1, 3 and 5
// words with negatives, the unpaged browsing view, the palette and a colour page; and the colour
// rebuild's event rate. Each asset has 3 tags, a prompt on every second one, a caption of 5
// sections, 3 colour buckets; every fourth starts a generation session of four; one in ten
// belongs to a project; 1,000 collections hang in 100 chains ten deep. The library is opened as the
// program opens it (indexes and search text added after the load), with the program's allocator
// settings; each reply is dropped and the freed memory handed back as the window shell does. Also:
// the first searches on a freshly opened library, and the memory the unpaged view takes and leaves
// behind.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>

#include "bench/support/dispatch_library.h"
#include "bench/support/library_fill.h"
#include "commands/register.h"
#include "core/assets/asset_queries.h"
#include "core/assets/asset_search.h"
#include "core/assets/library_paths.h"
#include "core/records/caption.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "db/search_index_rows.h"
#include "lib/dispatcher.h"
#include "lib/settings.h"
#include "media/colors.h"
#include "platform/allocator.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using nlohmann::json;

const bool kAllocatorTuned = (qv::platform::tune_allocator_for_pictures(), true);

// Counts events; the rebuild benchmark waits for the last one.
class EventCountingApp : public bench::BenchApp {
 public:
  EventCountingApp() {
    on_event = [this](std::string_view event, const json& body) { count(event, body); };
  }

  void count(std::string_view event, const json& body) {
    if (event != "color://rebuild-progress") return;
    ++events;
    if (body.contains("ended")) {
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_all();
    }
  }

  std::atomic<std::int64_t> events{0};
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

// 100 chains of ten collections, each holding 0.1% of the library.
void add_collections(db::Database& db) {
  auto conn = db.lock();
  auto tx = conn.transaction(db::TxMode::Immediate).value();
  for (int c = 0; c < 1000; ++c) {
    tx.execute(
          "INSERT INTO folders (id, name, parent_id, kind, created_at) VALUES (?1, ?2, ?3, "
          "'collection', 0)",
          fmt::format("C{:04}", c), fmt::format("collection {}", (c * 7919) % 1000),
          c % 10 == 0 ? std::optional<std::string>() : fmt::format("C{:04}", c - 1))
        .value();
  }
  tx.execute(
        "INSERT INTO asset_collections (asset_id, folder_id, created_at) SELECT id, "
        "printf('C%04d', rowid % 1000), 0 FROM assets")
      .value();
  tx.commit().value();
}

struct Library {
  bench::DispatchLibrary lib;
  EventCountingApp* app;  // owned by lib
};

Library& library(int assets) {
  static std::map<int, Library> built;
  auto it = built.find(assets);
  if (it != built.end()) return it->second;
  spdlog::set_level(spdlog::level::warn);
  auto app = std::make_unique<EventCountingApp>();
  EventCountingApp* counting = app.get();
  auto lib = bench::open_dispatch_library(bench::make_scratch_dir("qv-bench-"), std::move(app),
                                          [&](db::Database& db) {
                                            bench::fill_library(db, assets);
                                            add_collections(db);
                                            if (!db::install_query_support(db)) std::abort();
                                          });
  it = built.emplace(assets, Library{std::move(lib), counting}).first;
  std::atexit([] {
    for (auto& [n, l] : built) {
      l.lib.runtime->shutdown();
      fs::remove_all(l.lib.root);
    }
  });
  return it->second;
}

// One call as the page makes it: the reply's JSON text.
std::pair<bool, std::string> call(Library& lib, const std::string& name, json args) {
  return bench::call(*lib.lib.dispatcher, name, std::move(args));
}

// Hands memory back after an idle moment, as the window shell does.
platform::IdleMemoryReturn& memory_return() {
  static platform::IdleMemoryReturn idle;
  return idle;
}

// The answer's size; the reply itself is dropped and its memory noted, as a window does.
std::pair<bool, std::size_t> call_and_drop(Library& lib, const std::string& name, json args) {
  auto [ok, text] = call(lib, name, std::move(args));
  const std::size_t size = text.size();
  if (!ok) std::fprintf(stderr, "%s: %s\n", name.c_str(), text.c_str());
  std::string().swap(text);
  memory_return().reply_freed(size);
  return {ok, size};
}

// Resident memory of the process now and at its peak since the last reset, in MiB.
double status_mib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Scenario {
  const char* label;
  const char* command;
  std::function<json(int assets)> args;
};

const std::vector<Scenario> kScenarios = {
    {"list_assets first page", "list_assets", [](int) { return json::object(); }},
    {"list_assets deep page", "list_assets",
     [](int n) {
       return json{{"offset", n - 1000}, {"limit", 500}};
     }},
    {"count_assets", "count_assets", [](int) { return json::object(); }},
    {"search 1 term", "search_assets",
     [](int) {
       return json{{"query", "sunset"}};
     }},
    {"search 3 terms, 1 negative", "search_assets",
     [](int) {
       return json{{"query", "city 金色 -river"}};
     }},
    {"search 5 terms, 2 negatives", "search_assets",
     [](int) {
       return json{{"query", "sunset light 柔和 -cat -tag1"}};
     }},
    {"search rare word", "search_assets",
     [](int) {
       return json{{"query", "zzqx"}};
     }},
    {"list_library_view empty filter", "list_library_view",
     [](int) {
       return json{{"filter", json::object()}};
     }},
    {"list_library_view search", "list_library_view",
     [](int) {
       return json{{"filter", {{"search", "river 静谧"}}}};
     }},
    {"palette_overview", "palette_overview", [](int) { return json::object(); }},
    {"list_assets_by_color first page", "list_assets_by_color",
     [](int) {
       return json{{"bucket", "red"}};
     }},
    {"list_assets_by_color deep page", "list_assets_by_color",
     [](int n) {
       return json{{"bucket", "red"}, {"offset", n / 4}};
     }},
    {"list_assets offset 50,000", "list_assets",
     [](int n) {
       return json{{"offset", n / 2}, {"limit", 500}};
     }},
    {"search rare word of one asset", "search_assets",
     [](int) {
       return json{{"query", "river 12345"}};
     }},
    {"search no match", "search_assets",
     [](int) {
       return json{{"query", "nothing-here"}};
     }},
    {"material_catalog of a project", "material_catalog",
     [](int) {
       return json{{"projectId", "PR3"}};
     }},
    {"material_catalog_assets of a tag", "material_catalog_assets",
     [](int) {
       return json{{"kind", "tags"}, {"id", "T7"}};
     }},
    {"material_catalog_assets of a collection chain", "material_catalog_assets",
     [](int) {
       return json{{"kind", "collections"}, {"id", "C0100"}};
     }},
    {"list_collections (1,000)", "list_collections", [](int) { return json::object(); }},
    // The dispatcher's round trip alone, the part of every figure above that no query removes.
    {"ping (the round trip)", "ping",
     [](int) {
       return json{{"name", "x"}};
     }},
};

void BM_Command(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto& sc = kScenarios[static_cast<std::size_t>(state.range(1))];
  auto& lib = library(n);
  state.SetLabel(sc.label);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto [ok, size] = call_and_drop(lib, sc.command, sc.args(n));
    if (!ok) state.SkipWithError("call failed");
    bytes = size;
  }
  state.counters["reply_kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_Command)
    ->ArgsProduct({{10000, 100000}, benchmark::CreateDenseRange(0, 19, 1)})
    ->Unit(benchmark::kMillisecond);

// References for the search and the palette, on the same library in the same run: one plain
// pass of a word over the search text (what a search that finds nothing cannot do without), and
// the colour rows counted per bucket.
const std::vector<std::pair<const char*, const char*>> kReferences = {
    {"plain scan of the search text",
     "SELECT COUNT(*) FROM asset_search_text WHERE body LIKE '%nothing-here%' ESCAPE '\\'"},
    {"GROUP BY bucket of the colour rows",
     "SELECT bucket, COUNT(*) FROM asset_colors GROUP BY bucket"},
};
void BM_Reference(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)));
  const auto& [label, sql] = kReferences[static_cast<std::size_t>(state.range(1))];
  state.SetLabel(label);
  for (auto _ : state) {
    auto conn = lib.lib.db->lock();
    auto rows = conn.query_all(sql, [](const db::Statement& s) { return s.get_i64(0); });
    if (!rows) state.SkipWithError("reference failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_Reference)->ArgsProduct({{10000, 100000}, {0, 1}})->Unit(benchmark::kMillisecond);

// The rows of the listings above as plain SQLite gives them, on the same library in the same run:
// every column of every row read as text (what `sqlite3 -json` reads), and the catalog's counts by
// one statement per tag.
const std::string kImage =
    "lower(COALESCE(a.ext,'')) IN "
    "('png','jpg','jpeg','webp','gif','bmp','svg','avif','tif','tiff')";
const std::string kVisible =
    "(a.library_hidden=0 OR EXISTS(SELECT 1 FROM external_assets e WHERE e.asset_id=a.id))";
const std::vector<std::pair<std::string, std::string>> kRowReferences = {
    {"rows of material_catalog (counts per tag by SQL)",
     "SELECT t.id,t.name,t.classification_description,(SELECT COUNT(*) FROM asset_tags at JOIN "
     "assets a ON a.id=at.asset_id WHERE at.tag_id=t.id AND " +
         kImage + " AND " + kVisible +
         "),(SELECT COUNT(*) FROM asset_tags at JOIN assets a ON a.id=at.asset_id JOIN "
         "project_assets pa ON pa.asset_id=a.id WHERE at.tag_id=t.id AND pa.project_id='PR3' "
         "AND " +
         kImage + ") FROM tags t"},
    {"rows of material_catalog_assets of a tag",
     "SELECT a.* FROM assets a WHERE " + kImage + " AND " + kVisible +
         " AND EXISTS(SELECT 1 FROM asset_tags at WHERE at.asset_id=a.id AND at.tag_id='T7') "
         "ORDER BY a.created_at DESC,a.id"},
    {"rows of material_catalog_assets of a collection chain",
     "WITH RECURSIVE scope(id) AS (SELECT 'C0100' UNION SELECT f.id FROM folders f JOIN scope s "
     "ON f.parent_id=s.id WHERE f.kind='collection') SELECT a.* FROM assets a WHERE " +
         kVisible +
         " AND EXISTS(SELECT 1 FROM asset_collections ac JOIN scope s ON s.id=ac.folder_id WHERE "
         "ac.asset_id=a.id) ORDER BY a.created_at DESC,a.id"},
    {"rows of list_collections",
     "SELECT id, name, parent_id, kind, smart_query FROM folders WHERE kind = 'collection' ORDER "
     "BY name"},
    {"rows of the red colour page",
     "SELECT a.* FROM assets a WHERE a.library_hidden=0 AND EXISTS(SELECT 1 FROM asset_colors ac "
     "WHERE ac.asset_id=a.id AND ac.bucket='red') ORDER BY a.created_at DESC LIMIT 500"},
};
void BM_RowsReference(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)));
  const auto& [label, sql] = kRowReferences[static_cast<std::size_t>(state.range(1))];
  state.SetLabel(label);
  for (auto _ : state) {
    auto conn = lib.lib.db->lock();
    auto st = conn.prepare_cached(sql);
    if (!st) {
      state.SkipWithError("reference failed");
      break;
    }
    std::size_t bytes = 0;
    while (st->step().value_or(false)) {
      for (int c = 0; c < st->column_count(); ++c) {
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), c)) +
                 (sqlite3_column_text(st->raw(), c) ? 1 : 0);
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RowsReference)
    ->ArgsProduct({{10000, 100000}, benchmark::CreateDenseRange(0, 4, 1)})
    ->Unit(benchmark::kMillisecond);

// The collection list and the red colour page written on the calling thread, as their commands
// write them on the blocking pool: the part of each command's figure that is its own work, beside
// the dispatcher's hand-offs (the commands above) and the plain read of the rows (the references).
void BM_CommandWorkAlone(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)));
  const bool colour = state.range(1) == 1;
  state.SetLabel(colour ? "red colour page" : "list_collections (1,000)");
  for (auto _ : state) {
    auto text = colour ? core::assets::color_page_text(*lib.lib.db, std::nullopt, "red", {}, {})
                       : core::assets::collections_text(*lib.lib.db);
    if (!text) state.SkipWithError("failed");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_CommandWorkAlone)
    ->ArgsProduct({{10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The first searches after the library is opened anew (a new connection, nothing prepared):
// each iteration reopens the file outside the timing, then times one search.
const std::vector<std::string> kFirstSearches = {"river 12345", "nothing-here",
                                                 "sunset light 柔和 -cat -tag1"};
void BM_FirstSearchAfterOpen(benchmark::State& state) {
  auto& lib = library(100000);
  const std::string& q = kFirstSearches[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(q);
  for (auto _ : state) {
    state.PauseTiming();
    auto db = db::open_library_database(lib.lib.root / "library.db").value();
    state.ResumeTiming();
    auto found = core::assets::search_assets_blocking(*db, q, {}, 500);
    if (!found) state.SkipWithError("search failed");
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstSearchAfterOpen)
    ->DenseRange(0, 2, 1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The unpaged view of the whole library: the memory it takes at its peak and what stays after
// the reply has gone.
void BM_LibraryViewMemory(benchmark::State& state) {
  auto& lib = library(100000);
  double before = 0, peak = 0, after = 0;
  for (auto _ : state) {
    before = status_mib("VmRSS:");
    reset_peak_rss();
    if (!call_and_drop(lib, "list_library_view", json{{"filter", json::object()}}).first) {
      state.SkipWithError("failed");
    }
    peak = status_mib("VmHWM:");
    // What stays once the program has been idle for its moment.
    state.PauseTiming();
    memory_return().wait_until_returned(std::chrono::seconds(30));
    state.ResumeTiming();
    after = status_mib("VmRSS:");
  }
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["rss_after_MiB"] = after;
}
BENCHMARK(BM_LibraryViewMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

// The whole rebuild: reply, then one event per asset until "ended".
void BM_RecomputeColors(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    lib.app->events = 0;
    {
      std::lock_guard lock(lib.app->mu);
      lib.app->ended = false;
    }
    const auto start = std::chrono::steady_clock::now();
    auto [ok, text] = call(lib, "recompute_colors", json::object());
    if (!ok) state.SkipWithError(text.c_str());
    std::unique_lock lock(lib.app->mu);
    lib.app->cv.wait(lock, [&] { return lib.app->ended; });
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["events_per_s"] = static_cast<double>(lib.app->events.load()) / secs;
  }
}
BENCHMARK(BM_RecomputeColors)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
