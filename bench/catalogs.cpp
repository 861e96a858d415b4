// The catalog browser's reads at 10k and 100k assets (3 of 50 tags each, 1,000 collections ten
// deep, a project of 5,000), one colour batch from real thumbnails, the template validator on a
// 30 MB document of carried pictures, the release and import of the shipped onboarding pack, and
// wrapping 500 cards of a 20,000-card canvas into a workflow container.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "bench/support/peak_rss.h"
#include "common/build_paths.h"
#include "core/assets/library_paths.h"
#include "core/catalog_browser/catalog_queries.h"
#include "core/material_catalog/material_catalog.h"
#include "core/onboarding/builtin_pack.h"
#include "core/onboarding/pack.h"
#include "core/workflow_templates/encapsulation.h"
#include "core/workflow_templates/template_document.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "media/image.h"
#include "media/picture_ops.h"
#include "support/base64.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
namespace browser = core::catalog_browser;

// Unwraps a result by moving its value out; on an error it prints the formatted text to stderr and
// aborts, so a broken set-up or a failed call ends the run instead of yielding a meaningless
// timing.
template <class T>
T must(Result<T> r) {
  if (!r) {
    fmt::print(stderr, "{}\n", format_app_error(r.error()));
    std::abort();
  }
  return std::move(*r);
}
// A result without a value has nothing to move out, so it gets its own overload; being no
// template, it is preferred over the one above for Result<void>.
void must(Result<void> r) {
  if (!r) {
    fmt::print(stderr, "{}\n", format_app_error(r.error()));
    std::abort();
  }
}

fs::path scratch(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six X's in place and creates the directory, hence the writable copy of
  // the path. A null return means nothing was created.
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

struct Library {
  fs::path dir;
  std::unique_ptr<db::Database> db;
  ~Library() {
    // The database is closed before its directory goes; otherwise member destruction would close
    // it only after the files had been removed. The error code overload keeps a failed removal
    // from throwing out of the destructor.
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Builds a seeded library on the first request for a size and returns the same one afterwards. The
// benchmarks call it before their loops, so seeding is not timed, and when the framework calls a
// benchmark again to settle its iteration count the 100,000 inserts are not repeated. The static
// map keeps each library, and its files, until the process exits.
Library& library(int assets) {
  static std::map<int, std::unique_ptr<Library>> made;
  auto& slot = made[assets];
  if (slot) return *slot;
  spdlog::set_level(spdlog::level::warn);
  slot = std::make_unique<Library>();
  slot->dir = scratch("qv-bench-catalog-");
  slot->db = std::make_unique<db::Database>(must(db::open_database(slot->dir / "library.db")));
  must(db::migrate_database(*slot->db));
  must(db::install_speed_support(*slot->db));
  // The fixed seed makes runs comparable. Each asset takes four draws in the same order, so the
  // first 10,000 assets of the large library have the same tags and collections as those of the
  // small one.
  std::mt19937_64 rng(11);
  auto conn = slot->db->lock();
  // Triggers with these name prefixes are dropped so that the bulk inserts below do not fire them
  // once per row. The names are collected into a list first, and the drops run from that list.
  for (const auto& t :
       must(conn.query_all("SELECT name FROM sqlite_master WHERE type='trigger' AND (name LIKE "
                           "'fts%' OR name LIKE 'creative%' OR name LIKE 'local_auto%')",
                           [](const db::Statement& s) { return s.get_text(0); }))) {
    must(conn.execute_batch("DROP TRIGGER " + t));
  }
  // One transaction covers the whole seed; committing each of several hundred thousand inserts
  // separately would make the set-up far slower.
  auto tx = must(conn.transaction(db::TxMode::Immediate));
  for (int t = 0; t < 50; ++t) {
    must(tx.execute("INSERT INTO tags(id,name) VALUES(?1,?1)", fmt::format("T{:02}", t)));
  }
  for (int c = 0; c < 1000; ++c) {  // 100 chains, each ten deep
    // Parents are inserted before their children because c ascends. C0100 has no parent (100 % 10
    // is 0), C0101 points to C0100, and so on down to C0109; C0110 starts the next chain.
    must(
        tx.execute("INSERT INTO folders(id,name,parent_id,kind,created_at) VALUES(?1,?1,?2,"
                   "'collection',0)",
                   fmt::format("C{:04}", c),
                   c % 10 == 0 ? std::optional<std::string>()
                               : std::optional<std::string>(fmt::format("C{:04}", c - 1))));
  }
  must(
      tx.execute("INSERT INTO projects(id,name,workspace_path,workspace_key,created_at) "
                 "VALUES('P','p','/p','p',0)"));
  for (int i = 0; i < assets; ++i) {
    // Zero padding to seven digits makes the text order of the ids match their numeric order.
    const auto id = fmt::format("A{:07}", i);
    // The remainders mix the rows: at 10,000 assets 1,000 are mp4 and 2,500 carry a session.
    // Dividing by three gives neighbours equal timestamps, so assets 0, 1 and 2 tie on created_at.
    // Asset 102 is named "picture 5 102", as 102 % 97 is 5.
    must(tx.execute(
        "INSERT INTO assets(id,name,ext,store_path,created_at,library_hidden,"
        "generation_session_id) VALUES(?1,?2,?3,'/s',?4,0,?5)",
        id, fmt::format("picture {} {}", i % 97, i), i % 10 == 9 ? "mp4" : "jpg",
        1700000000 + (i / 3), i % 4 == 0 ? std::optional<std::string>("s") : std::nullopt));
    // Tags are drawn with replacement. OR IGNORE lets a repeated draw pass without an error, which
    // leaves that asset with fewer than three distinct tags.
    for (int k = 0; k < 3; ++k) {
      must(tx.execute("INSERT OR IGNORE INTO asset_tags(asset_id,tag_id) VALUES(?1,?2)", id,
                      fmt::format("T{:02}", rng() % 50)));
    }
    must(tx.execute("INSERT INTO asset_collections(asset_id,folder_id,created_at) VALUES(?1,?2,0)",
                    id, fmt::format("C{:04}", rng() % 1000)));
    // Both library sizes put the same first 5,000 assets into project P, so reads scoped to the
    // project differ only in the size of the library around it.
    if (i < 5000) {
      must(tx.execute("INSERT INTO project_assets(project_id,asset_id,created_at) VALUES('P',?1,0)",
                      id));
    }
    // Odd assets are red and even ones blue. The mp4 rows end in 9 and are therefore all red,
    // which leaves 4,000 red jpg rows in 10,000 assets.
    must(tx.execute("INSERT OR IGNORE INTO asset_colors(asset_id,bucket) VALUES(?1,?2)", id,
                    i % 2 ? "red" : "blue"));
  }
  must(tx.commit());
  // Runs after the commit, with all rows in place, so SQLite's planner chooses its indexes from
  // statistics of the full tables.
  must(conn.execute_batch("ANALYZE"));
  return *slot;
}

browser::CatalogFilter filter(std::string kind, std::optional<std::string> id = std::nullopt) {
  browser::CatalogFilter f;
  f.kind = std::move(kind);
  f.id = std::move(id);
  f.media = "images";
  return f;
}

void BM_CatalogPage(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)));
  auto f = filter("tags", "T07");
  f.query = "picture 1";
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(browser::page_catalog_assets(*lib.db, f, 240, 240)));
  }
}
BENCHMARK(BM_CatalogPage)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_CatalogIds(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)));
  // C0100 is the head of a chain, with C0101 to C0109 nested below it.
  const auto f = filter("collections", "C0100");
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(browser::page_catalog_ids(*lib.db, f, 0, 2000)));
  }
}
BENCHMARK(BM_CatalogIds)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_CatalogOverview(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)));
  auto f = filter("all");
  f.color = "red";
  for (auto _ : state) {
    // Of the 5,000 assets in P, 2,500 are red and 500 of those are mp4, so 2,000 red jpg rows lie
    // inside the project.
    benchmark::DoNotOptimize(must(browser::count_catalog(*lib.db, f, std::string("P"))));
  }
}
BENCHMARK(BM_CatalogOverview)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_MaterialCatalog(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        must(core::material_catalog::list_catalog_tags(*lib.db, std::string("P"))));
  }
}
BENCHMARK(BM_MaterialCatalog)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_MaterialCatalogAssets(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(core::material_catalog::list_catalog_assets(
        *lib.db, "collections", std::string("C0100"), std::string("P"))));
  }
}
BENCHMARK(BM_MaterialCatalogAssets)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Sixty assets with 256-px thumbnails of their own and no colours yet.
void BM_ColourBatch60(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const auto dir = scratch("qv-bench-colours-");
  auto db = must(db::open_database(dir / "library.db"));
  must(db::migrate_database(db));
  must(db::install_speed_support(db));
  for (int i = 0; i < 60; ++i) {
    // Adding multiples of i makes each picture different. For picture 1 the pixel at x=10, y=20 is
    // (17, 41, 33), since 10 ^ 20 is 30 and 3 is added; sums above 255 wrap in the cast. Rows are
    // addressed through the given stride, not an assumed 768 bytes.
    auto picture =
        must(media::Picture::build(256, 192, 3, 8, [&](std::uint8_t* px, std::size_t row) {
          for (int y = 0; y < 192; ++y) {
            for (int x = 0; x < 256; ++x) {
              std::uint8_t* p = px + y * row + x * 3;
              p[0] = static_cast<std::uint8_t>(x + i * 7);
              p[1] = static_cast<std::uint8_t>(y * 2 + i);
              p[2] = static_cast<std::uint8_t>((x ^ y) + i * 3);
            }
          }
        }));
    // The temporary stream is closed at the end of the statement, so the thumbnail is fully
    // written before anything reads it. The files are made once and serve all iterations.
    std::ofstream(dir / fmt::format("t{}.jpg", i)) << must(media::encode_jpeg(picture, 85));
  }
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The inner block gives the connection back before the timed call, which is handed the
      // database itself.
      auto conn = db.lock();
      // Clearing both tables restores the uncoloured state; otherwise later iterations would find
      // their colours already stored and insert the ids a00 to a59 a second time.
      must(conn.execute_batch("DELETE FROM asset_colors; DELETE FROM assets;"));
      for (int i = 0; i < 60; ++i) {
        must(
            conn.execute("INSERT INTO assets(id,name,ext,thumb_path,created_at) "
                         "VALUES(?1,?1,'jpg',?2,1)",
                         fmt::format("a{:02}", i), (dir / fmt::format("t{}.jpg", i)).string()));
      }
    }
    state.ResumeTiming();
    auto batch = must(browser::prepare_catalog_colors(db, filter("all"), std::nullopt));
    // A batch that coloured fewer than all 60 would look faster than it is, so it ends the run.
    if (batch.updated != 60) std::abort();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ColourBatch60)->Unit(benchmark::kMillisecond);

// A template carrying two 12 MB and one 6 MB picture: about 30 MB of compact text.
void BM_ValidateTemplate30MB(benchmark::State& state) {
  std::string png = "\x89PNG\r\n\x1a\n";
  // Only the PNG signature is real; the rest is filler up to n bytes. Base64 turns 3 bytes into 4
  // characters, so 8,999,000 bytes become 11,998,668 characters and 4,400,000 become 5,866,668,
  // about 29.9 million for the three pictures.
  auto big = [&](std::size_t n) {
    std::string raw = png;
    raw.resize(n, 'x');
    return "data:image/png;base64," + b64::encode(raw);
  };
  nlohmann::json doc = nlohmann::json::parse(R"({
    "format": "quorvelle-workflow-template", "schemaVersion": 2, "id": "big", "revision": 0,
    "name": "大模板", "description": "",
    "plan": {"summary": "s", "nodes": [{"id": "a", "kind": "skill"}, {"id": "b", "kind": "skill"}],
             "edges": []},
    "inputs": [], "parameters": [],
    "outputs": [{"id": "o", "label": "x", "node": "a", "port": "image"}]})");
  // Each inner double brace forms an object with the single key dataUrl; the list of three such
  // objects becomes a JSON array, while lists made up of key and value pairs become objects.
  doc["inputs"].push_back({{"id", "pics"},
                           {"label", "图"},
                           {"type", "image"},
                           {"content",
                            {{"images",
                              {{{"dataUrl", big(8'999'000)}},
                               {{"dataUrl", big(8'999'000)}},
                               {{"dataUrl", big(4'400'000)}}}}}}});
  for (auto _ : state) {
    if (!core::workflow_templates::validate_workflow_template(doc)) std::abort();
  }
  // This is the peak of the whole process, so it includes building the document and whatever
  // benchmarks ran earlier in the same run.
  state.counters["peak_rss_MiB"] = static_cast<double>(bench::peak_rss_kib()) / 1024.0;
}
BENCHMARK(BM_ValidateTemplate30MB)->Unit(benchmark::kMillisecond);

// Verify and release the shipped pack into an empty folder, then import it into a project.
void BM_PackReleaseAndImport(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const fs::path shipped = fs::path(QV_SOURCE_DIR) / "resources" / "onboarding-v0917";
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration gets its own directory, library and project, so the release finds no files
    // and the import no assets from the previous round.
    const auto dir = scratch("qv-bench-pack-");
    auto paths = must(core::assets::create_library_paths(dir / "lib"));
    auto db = must(db::open_database(paths.db_path));
    must(db::migrate_database(db));
    must(db::install_speed_support(db));
    must(
        db.lock().execute("INSERT INTO projects(id,name,workspace_path,workspace_key,created_at) "
                          "VALUES('P','p','/p','p',0)"));
    state.ResumeTiming();
    const auto dest = dir / "Documents" / "Quorvelle" / "初始引导";
    must(core::onboarding::release_onboarding_pack(files::real_file_env(), shipped, dest,
                                                   core::onboarding::builtin_pack_manifest()));
    auto imported = must(core::onboarding::import_onboarding_pack(
        paths, nullptr, db, dest, "P", core::onboarding::builtin_pack_manifest()));
    // The call can succeed without having imported anything, so the flag is checked as well as the
    // error.
    if (!imported.imported) std::abort();
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PackReleaseAndImport)->Unit(benchmark::kMillisecond);

// Wrap 500 cards of a 20,000-card canvas into a workflow container. The cards form a grid, so
// every container overlaps its neighbours and its cards are shifted right of all the others.
void BM_Encapsulate500Of20k(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  constexpr int kCards = 20'000;
  constexpr int kMembers = 500;
  const auto dir = scratch("qv-bench-encapsulate-");
  auto db = must(db::open_database(dir / "library.db"));
  must(db::migrate_database(db));
  must(db::install_speed_support(db));
  {
    auto conn = db.lock();
    auto tx = must(conn.transaction(db::TxMode::Immediate));
    must(
        tx.execute("INSERT INTO projects(id,name,workspace_path,workspace_key,created_at) "
                   "VALUES('P','p','/p','p',0)"));
    for (int i = 0; i < kCards; ++i) {
      // 200 cards per row, 100 rows. With a pitch of 250 by 200 and cards of 200 by 150, a gap of
      // 50 remains both ways. Card n00250 sits at x 12,500, y 200; i / 200 is an integer division,
      // giving the row.
      must(tx.execute(
          "INSERT INTO canvas_nodes(id,project_id,kind,payload_json,x,y,width,height,z_index,"
          "position_locked,created_at,updated_at) VALUES(?1,'P','note',"
          "'{\"schema_version\":1,\"text\":\"n\"}',?2,?3,200,150,0,0,1,1)",
          fmt::format("n{:05}", i), (i % 200) * 250.0, (i / 200) * 200.0));
    }
    must(tx.commit());
  }
  std::int64_t revision = 0;
  int batch = 0;
  for (auto _ : state) {
    // Each request carries the revision returned by the previous one, starting from 0 for the new
    // project.
    core::workflow_templates::EncapsulateRequest request{"P", revision, "容器", {}, {}, {}};
    for (int i = 0; i < kMembers; ++i) {
      // Each batch takes the next 500 ids, so no card is wrapped twice. That is two and a half
      // rows: batch 0 ends halfway through row 2 and batch 1 starts there, at n00500.
      request.members.push_back(fmt::format("n{:05}", batch * kMembers + i));
    }
    revision = must(core::workflow_templates::workflow_encapsulate_body(db, request)).revision;
    ++batch;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
// The count is fixed because every iteration uses up cards: 20 rounds take 10,000 of the 20,000,
// and after 40 there would be none left.
BENCHMARK(BM_Encapsulate500Of20k)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
