// What classification waits for on a library of 100,000 pictures with 200 labels, 50,000
// assignments and 2,000 rejections: the label list the page polls every 3 s, the label counts of a
// folder view of 1,000 files (500 of them in the library), the selection of a run in its three
// modes, and writing one picture's answer (p50 and p95 over the timed answers). Then the label
// list at a larger library's size, 227 labels over 350,000 assignments opened as the program
// opens it, beside a one-pass statement that returns the same rows and the bare count pass.
#include "core/labels/labels.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>

#include "bench/support/library_fill.h"
#include "core/labels/results.h"
#include "core/labels/views.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "db/search_index_rows.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
namespace labels = qv::core::labels;

constexpr int kAssets = 100'000;
constexpr int kLabels = 200;
constexpr int kAssignments = 50'000;
constexpr int kRejections = 2'000;
constexpr int kPaths = 1'000;
constexpr int kLocated = 500;

struct Library {
  fs::path dir;
  std::unique_ptr<db::Database> db;
  std::vector<std::string> paths;  // a folder view's files
};

std::string asset_id(int i) { return fmt::format("A{:06d}", i); }

Library& library() {
  static Library lib = [] {
    std::string tmpl = (fs::temp_directory_path() / "qv-bench-labels-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    Library l{tmpl, nullptr, {}};
    l.db = std::make_unique<db::Database>(db::open_database(l.dir / "library.db").value());
    if (!db::migrate_database(*l.db)) std::abort();
    if (!db::install_speed_support(*l.db)) std::abort();
    const fs::path thumb = l.dir / "thumb.jpg";
    std::ofstream(thumb, std::ios::binary) << std::string(40'000, 'j');

    std::mt19937_64 rng(11);
    auto conn = l.db->lock();
    bench::drop_bulk_load_triggers(conn);
    auto tx = conn.transaction(db::TxMode::Immediate).value();
    tx.execute("DELETE FROM tags").value();
    for (int t = 0; t < kLabels; ++t) {
      tx.execute(
            "INSERT INTO tags (id, name, source, classification_description, "
            "classification_provenance) VALUES (?1, ?2, 'auto', ?3, ?4)",
            fmt::format("L{:03d}", t), fmt::format("{}{}", bench::kWords[t % 24], t),
            "a label's description of some length",
            t % 2 ? std::optional<std::string>()
                  : std::optional<std::string>(
                        R"({"kind":"local","asset_id":"A000001","asset_name":"x",)"
                        R"("reason":null,"created_at":1700000000,)"
                        R"("preview_hash":null})"))
          .value();
    }
    const char* exts[] = {"png", "jpg", "JPEG", "webp", "mp4"};
    for (int i = 0; i < kAssets; ++i) {
      tx.execute(
            "INSERT INTO assets (id, name, ext, store_path, thumb_path, created_at, "
            "library_hidden) VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6)",
            asset_id(i), exts[i % 5], fmt::format("/lib/images/{}.png", asset_id(i)),
            i % 50 == 0 ? std::optional<std::string>() : std::optional(thumb.string()),
            1'700'000'000 + i, i % 100 == 0 ? 1 : 0)
          .value();
    }
    std::set<std::pair<int, int>> pairs;
    while (static_cast<int>(pairs.size()) < kAssignments) {
      // A skewed label choice: a few labels are on many pictures, as in a real library.
      const int label = static_cast<int>(std::min<std::uint64_t>(rng() % 40, rng() % kLabels));
      pairs.emplace(static_cast<int>(rng() % kAssets), label);
    }
    const char* origins[] = {"local", "local", "manual", "legacy"};
    int n = 0;
    for (const auto& [a, t] : pairs) {
      tx.execute("INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES (?1, ?2, ?3)",
                 asset_id(a), fmt::format("L{:03d}", t), origins[n++ % 4])
          .value();
    }
    for (int r = 0; r < kRejections; ++r) {
      tx.execute("INSERT OR IGNORE INTO local_tag_rejections VALUES (?1, ?2)",
                 asset_id(static_cast<int>(rng() % kAssets)),
                 fmt::format("L{:03d}", static_cast<int>(rng() % kLabels)))
          .value();
    }
    for (int i = 0; i < kAssets; i += 3) {
      tx.execute("INSERT INTO local_visual_observations VALUES (?1, ?2, 'seen', 1)", asset_id(i),
                 i % 2 ? std::string(labels::kLocalClassifierId)
                       : std::string("qiv-choice-dimensions/cloud-discovery-v5"))
          .value();
    }
    tx.execute("UPDATE local_classification_state SET enabled=1").value();
    for (int i = 0; i < kAssets; i += 20) {
      tx.execute("INSERT INTO local_auto_classification_pending VALUES (?1)", asset_id(i)).value();
    }
    // The folder view: 400 stored files, 100 external paths, 500 files not in the library.
    for (int p = 0; p < kPaths; ++p) {
      const int a = p * 97 % kAssets;
      if (p < 400) {
        l.paths.push_back(fmt::format("/lib/images/{}.png", asset_id(a)));
      } else if (p < kLocated) {
        const std::string outside = fmt::format("/home/u/Pictures/outside-{}.jpg", p);
        tx.execute("INSERT INTO external_asset_paths (asset_id, path) VALUES (?1, ?2)", asset_id(a),
                   outside)
            .value();
        l.paths.push_back(outside);
      } else {
        l.paths.push_back(fmt::format("/home/u/Pictures/not-here-{}.jpg", p));
      }
    }
    tx.commit().value();
    conn.execute_batch("ANALYZE").value();
    return l;
  }();
  return lib;
}

void BM_ListLabels(benchmark::State& state) {
  auto& db = *library().db;
  for (auto _ : state) {
    auto labels = labels::list_classification_labels(db).value();
    if (labels.size() != kLabels) state.SkipWithError("wrong label count");
    benchmark::DoNotOptimize(labels);
  }
}
BENCHMARK(BM_ListLabels)->Unit(benchmark::kMillisecond);

// 100,000 pictures: each has one of labels 0-19, one of 20-79 and one of 80-179, every second one
// of 180-226 as well. Assignments are the local classifier's or legacy; only label 0 has manual
// ones, and 2,000 rejections fall on even labels.
constexpr int kWideLabels = 227;
constexpr int kWideAssignments = 350'000;

db::SharedDatabase& wide_library() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "qv-bench-labels-wide-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  static db::SharedDatabase db = [] {
    auto db = db::open_library_database(dir / "library.db").value();
    auto conn = db->lock();
    bench::drop_bulk_load_triggers(conn);
    auto tx = conn.transaction(db::TxMode::Immediate).value();
    tx.execute_batch(R"sql(
DELETE FROM tags;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 226)
INSERT INTO tags (id, name, source, classification_description)
  SELECT printf('W%03d', i), 'label ' || i, 'auto', 'a label''s description of some length' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO assets (id, name, ext, store_path, created_at)
  SELECT printf('A%06d', i), printf('A%06d', i), 'png', printf('/lib/images/A%06d.png', i),
         1700000000 + i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999),
  pick(i, t) AS (SELECT i, i % 20 FROM n UNION ALL SELECT i, 20 + i % 60 FROM n
                 UNION ALL SELECT i, 80 + i % 100 FROM n
                 UNION ALL SELECT i, 180 + i % 47 FROM n WHERE i % 2 = 0)
INSERT INTO asset_tags (asset_id, tag_id, origin)
  SELECT printf('A%06d', i), printf('W%03d', t),
         CASE WHEN t = 0 AND i % 1000 = 0 THEN 'manual' WHEN i % 3 = 0 THEN 'legacy'
         ELSE 'local' END FROM pick;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
INSERT OR IGNORE INTO local_tag_rejections
  SELECT printf('A%06d', i * 37 % 100000), printf('W%03d', i % 113 * 2) FROM n;
)sql")
        .value();
    tx.commit().value();
    if (conn.query_value<std::int64_t>("SELECT COUNT(*) FROM asset_tags").value() !=
        kWideAssignments) {
      std::abort();
    }
    conn.execute_batch("ANALYZE").value();
    return db;
  }();
  return db;
}

void BM_ListLabelsWide(benchmark::State& state) {
  auto& db = *wide_library();
  for (auto _ : state) {
    auto labels = labels::list_classification_labels(db).value();
    if (labels.size() != kWideLabels) state.SkipWithError("wrong label count");
    benchmark::DoNotOptimize(labels);
  }
}
BENCHMARK(BM_ListLabelsWide)->Unit(benchmark::kMillisecond);

// The reference: every label's row, count and example flag from one pass over the assignments
// and one over the rejections, the rows stepped through. Left to itself the planner would walk
// the label index and fetch each assignment's row for its origin, which costs several times more.
void BM_ListLabelsWideReference(benchmark::State& state) {
  auto& db = *wide_library();
  for (auto _ : state) {
    auto conn = db.lock();
    auto st = conn.prepare_cached(
                      "SELECT t.id,t.name,t.classification_description,t.classification_enabled,"
                      "COALESCE(c.n,0),COALESCE(c.manual,0) OR r.tag_id IS NOT NULL,"
                      "t.classification_dimension,t.classification_provenance FROM tags t "
                      "LEFT JOIN (SELECT tag_id,COUNT(*) AS n,MAX(origin='manual') AS manual FROM "
                      "asset_tags NOT INDEXED GROUP BY tag_id) c ON c.tag_id=t.id LEFT JOIN "
                      "(SELECT DISTINCT tag_id FROM local_tag_rejections) r ON r.tag_id=t.id "
                      "ORDER BY COALESCE(c.n,0) DESC,t.name")
                  .value();
    int rows = 0;
    while (st.step().value()) {
      benchmark::DoNotOptimize(st.get_text(0));
      ++rows;
    }
    if (rows != kWideLabels) state.SkipWithError("wrong label count");
  }
}
BENCHMARK(BM_ListLabelsWideReference)->Unit(benchmark::kMillisecond);

// The floor under any listing: the assignments counted per label in one pass over their label
// key, with nothing else read.
void BM_ListLabelsWideCountPass(benchmark::State& state) {
  auto& db = *wide_library();
  for (auto _ : state) {
    auto conn = db.lock();
    auto st = conn.prepare_cached("SELECT tag_id,COUNT(*) FROM asset_tags GROUP BY tag_id").value();
    int rows = 0;
    while (st.step().value()) ++rows;
    if (rows != kWideLabels) state.SkipWithError("wrong label count");
  }
}
BENCHMARK(BM_ListLabelsWideCountPass)->Unit(benchmark::kMillisecond);

void BM_GlobalView(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto view = labels::global_classification_view(*lib.db, lib.paths).value();
    if (view.pictures.size() != kLocated) state.SkipWithError("wrong picture count");
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_GlobalView)->Unit(benchmark::kMillisecond);

// 0: every picture; 1: skipping those the local classifier observed; 2: the pending queue only.
void BM_SelectAssets(benchmark::State& state) {
  auto& db = *library().db;
  const bool skip = state.range(0) >= 1;
  const bool pending = state.range(0) == 2;
  std::size_t n = 0;
  for (auto _ : state) {
    auto ids =
        labels::select_assets_to_classify(db, skip, labels::kLocalClassifierId, pending).value();
    n = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["selected"] = static_cast<double>(n);
}
BENCHMARK(BM_SelectAssets)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// One picture's answer as a local run writes it: 8 labels judged, 2 confirmed, one named by a
// name in another case; the observation recorded.
void BM_ApplyResult(benchmark::State& state) {
  auto& db = *library().db;
  const auto revision = labels::read_classification_revision(db).value();
  const std::vector<std::string> judged = {"L000", "L001", "L002", "L003",
                                           "L004", "L005", "L006", "L007"};
  const labels::ClassificationAnswer answer{.description = "a photo of a sunset over the river",
                                            .label_names = {"SUNSET0"},
                                            .label_ids = {"L001", "L005"}};
  const std::vector<labels::LabelProposal> none;
  std::vector<double> micros;
  int i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool written =
        labels::apply_classification_result(db, {.asset_id = asset_id((i++ * 7919) % kAssets),
                                                 .expected_revision = revision,
                                                 .answer = answer,
                                                 .record_observation = true,
                                                 .judged_label_ids = judged,
                                                 .classifier_id = labels::kLocalClassifierId,
                                                 .proposals = none})
            .value();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!written) state.SkipWithError("answer dropped");
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p95_us"] = micros[micros.size() * 95 / 100];
}
BENCHMARK(BM_ApplyResult)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
