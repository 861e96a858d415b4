// What the replication workspace waits for: the case list and the job list over 500 records
// (polled every 2.5 s), a page of library videos at 100k assets, the hash check of a 200 MiB
// reference (run before every media, poster and create), and the trim of a 2-minute 1080p clip.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "bench/support/library_fill.h"
#include "core/assets/library_paths.h"
#include "core/replication/cases.h"
#include "core/replication/jobs.h"
#include "core/replication/sources.h"
#include "core/replication/store.h"
#include "core/video_tools/trim.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "platform/process.h"
#include "support/clock.h"
#include "support/file_env.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::core::replication;
using nlohmann::json;

// Each call makes a new directory, so benchmarks that build their own data don't share files.
fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// The schema must be in place before the speed support is installed on it. Any failure ends the
// program, by abort or by the exception that `value()` throws.
std::shared_ptr<db::Database> open_library(const fs::path& dir) {
  auto db = std::make_shared<db::Database>(db::open_database(dir / "library.db").value());
  if (!db::migrate_database(*db)) std::abort();
  if (!db::install_speed_support(*db)) std::abort();
  return db;
}

// What the benchmarks over stored records need together. The database may be null, as it is for
// the reference check, which reads only the record store.
struct Records {
  fs::path dir;
  RecordStore store;
  std::shared_ptr<db::Database> db;
};

// 500 records of one project: 100 cases, each with a reference, an analysis, a rewrite and an
// acquisition or a generate job.
Records& records() {
  // Built on first use and then shared by the case list and the job list, so both measure the same
  // 500 records.
  static Records* r = [] {
    auto* out = new Records{temp_dir(), {}, nullptr};
    out->db = open_library(out->dir);
    out->store = RecordStore{out->dir / "video-replication", std::make_shared<ReplicationShared>(),
                             &real_clock(), &files::real_file_env()};
    fs::create_directories(out->store.root);
    for (int c = 0; c < 100; ++c) {
      // Stamps advance one second per case, so case 75 gets 00:01:15. The five records of a case
      // share one stamp.
      const std::string stamp = fmt::format("2024-01-01T00:{:02}:{:02}+00:00", c / 60, c % 60);
      const std::string case_id = new_replication_record_id();
      const std::string ref = new_replication_record_id();
      const std::string analysis = new_replication_record_id();
      // Takes the record by value, so it can add the project and time that all records have in
      // common before writing.
      auto put = [&](json rec) {
        rec["projectId"] = "p";
        rec["createdAt"] = stamp;
        if (!write_record_atomically(out->store, rec)) std::abort();
      };
      put({{"id", ref}, {"kind", "reference"}, {"path", "/v/x.mp4"}, {"hash", "h"}});
      put({{"id", case_id},
           {"kind", "case"},
           {"referenceId", ref},
           {"title", "案例"},
           {"analysisText", std::string(4000, 'a')}});
      // The analysis carries both the reference and the case id. The long filler strings give the
      // records a realistic weight to read and parse.
      put({{"id", analysis},
           {"operation", "analyze"},
           {"referenceId", ref},
           {"caseId", case_id},
           {"state", "analyzed"},
           {"analysis", std::string(6000, 'x')}});
      // The rewrite has no case id of its own. It is tied to the case only through the analysis it
      // names.
      put({{"id", new_replication_record_id()},
           {"operation", "rewrite"},
           {"sourceAnalysisId", analysis},
           {"state", "rewritten"},
           {"rewrittenText", std::string(3000, 'y')}});
      // Even cases get an acquisition and odd ones a generate job, 50 of each, which keeps the
      // total at five records per case.
      if (c % 2 == 0) {
        put({{"id", new_replication_record_id()},
             {"kind", "douyin"},
             {"caseId", case_id},
             {"state", "ready"}});
      } else {
        put({{"id", new_replication_record_id()},
             {"operation", "generate"},
             {"caseId", case_id},
             {"generationJobId", "replication-x"},
             {"generationTurnKey", "k"}});
      }
    }
    return out;
  }();
  return *r;
}

void BM_CaseList500(benchmark::State& state) {
  auto& r = records();
  for (auto _ : state) {
    // The expected 100 is one item per case. The check also catches records that silently failed
    // to be listed, which would make the timing look better than it is.
    auto items = list_replication_cases(r.store.root, *r.store.shared, "p");
    if (!items || items->size() != 100) state.SkipWithError("case list failed");
  }
}
BENCHMARK(BM_CaseList500)->Unit(benchmark::kMillisecond);

void BM_JobList500(benchmark::State& state) {
  auto& r = records();
  JobContext ctx;
  ctx.store = r.store;
  ctx.db = r.db;
  for (auto _ : state) {
    auto jobs = list_replication_jobs(ctx, "p");
    // 250 is 100 analyses, 100 rewrites and 50 generate jobs, the records written with an
    // `operation`. References, cases and acquisitions carry a `kind` instead and aren't counted.
    if (!jobs || jobs->size() != 250) state.SkipWithError("job list failed");
  }
}
BENCHMARK(BM_JobList500)->Unit(benchmark::kMillisecond);

void BM_SourcesPage100k(benchmark::State& state) {
  // The library is built once and serves both arguments, so the runs with and without a search
  // differ only in the query.
  static std::shared_ptr<db::Database> db = [] {
    auto lib = open_library(temp_dir());
    auto conn = lib->lock();
    // Done before the inserts, so the triggers it drops don't run for each of the 100,000 rows.
    bench::drop_bulk_load_triggers(conn);
    auto tx = conn.transaction(db::TxMode::Immediate).value();
    for (int i = 0; i < 100'000; ++i) {
      // Each seventh clip is a "dog", two in three rows have a video extension, and each tenth is
      // hidden. That leaves about 8,570 visible "dog" videos, so the page at offset 400 is still
      // full. The upper-case "MP4" puts mixed-case extensions in the data. Calling `value()` on
      // each insert makes a failure throw and not pass unnoticed.
      tx.execute(
            "INSERT INTO assets (id, name, ext, store_path, created_at, library_hidden) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            fmt::format("A{:06}", i), fmt::format("clip {} {}", i, i % 7 ? "cat" : "dog"),
            i % 3 == 0 ? "MP4" : (i % 3 == 1 ? "png" : "webm"),
            fmt::format("/lib/images/A{:06}", i), 1'700'000'000 + i, i % 10 == 0 ? 1 : 0)
          .value();
    }
    tx.commit().value();
    return lib;
  }();
  // Argument 0 lists without a search text and argument 1 searches for "dog". The offset makes the
  // query pass over 400 matches before it collects its 40.
  const json data = {{"query", state.range(0) ? "dog" : ""}, {"offset", 400}};
  for (auto _ : state) {
    auto page = list_replication_sources(*db, data);
    if (!page || page->size() != 40) state.SkipWithError("sources failed");
  }
}
BENCHMARK(BM_SourcesPage100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LoadReference200MiB(benchmark::State& state) {
  static Records* r = [] {
    auto* out = new Records{temp_dir(), {}, nullptr};
    out->store = RecordStore{out->dir / "video-replication", std::make_shared<ReplicationShared>(),
                             &real_clock(), &files::real_file_env()};
    // The id is fixed, so the loop below can name the same record without keeping it.
    const std::string id = std::string(32, 'a');
    fs::create_directories(out->store.root / id);
    const fs::path video = out->store.root / id / "source.mp4";
    std::ofstream f(video, std::ios::binary);
    // Random bytes from a fixed seed, written as 200 chunks of 1 MiB, give the same 209,715,200
    // bytes on each run. That figure is repeated in the throughput count below, so change both
    // together.
    std::mt19937_64 rng(3);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 200; ++i) {
      for (auto& ch : chunk) ch = static_cast<char>(rng());
      f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    // The file has to be closed before it is hashed: bytes still in the stream's buffer would be
    // missing from the digest, and the stored hash wouldn't match the finished file.
    f.close();
    json rec = {{"id", id},
                {"projectId", "p"},
                {"kind", "reference"},
                {"path", video.string()},
                {"hash", hash_file_sha256(video).value()}};
    if (!write_record_atomically(out->store, rec)) std::abort();
    return out;
  }();
  for (auto _ : state) {
    // The record is loaded from disk on each pass, and the stored hash is the file's true digest,
    // so a failure here means the setup or the check itself is broken.
    if (!load_reference_record(r->store.root, std::string(32, 'a'), "p")) {
      state.SkipWithError("load failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * 209'715'200LL);
}
BENCHMARK(BM_LoadReference200MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// A 120 s 1080p H.264/AAC clip at `path`, made by ffmpeg's test sources.
void make_reference_clip(const fs::path& path) {
  platform::ProcessOptions o;
  // `value()` throws when ffmpeg isn't on the path, so the benchmark stops here and not later on
  // an absent clip.
  o.program = platform::find_in_path("ffmpeg").value();
  o.args = {"-nostdin",  "-loglevel",  "error",   "-y",
            "-f",        "lavfi",      "-i",      "testsrc2=size=1920x1080:rate=30:duration=120",
            "-f",        "lavfi",      "-i",      "sine=duration=120",
            "-c:v",      "libx264",    "-preset", "ultrafast",
            "-pix_fmt",  "yuv420p",    "-c:a",    "aac",
            "-shortest", path.string()};
  if (!platform::run_process(o, {.timeout = std::chrono::minutes(10)})) std::abort();
}

void BM_Trim2Min1080p(benchmark::State& state) {
  const fs::path dir = temp_dir();
  auto paths = core::assets::create_library_paths(dir).value();
  auto db = open_library(dir);
  // The clip lies in the library's own image directory and gets an asset row with the same path,
  // so the trim works on a file the library knows.
  const fs::path source = paths.images_dir / "long.mp4";
  make_reference_clip(source);
  {
    // The inner scope releases the connection before the loop, since the trim is handed the same
    // database.
    auto conn = db->lock();
    conn.execute(
            "INSERT INTO assets (id, name, ext, store_path, created_at) VALUES "
            "('v', 'long', 'mp4', ?1, 1)",
            source.string())
        .value();
  }
  // The context holds plain pointers to `paths` and the database, so both must outlive the loop.
  const core::video_tools::TrimContext ctx{&paths, nullptr, db.get()};
  for (auto _ : state) {
    auto trimmed = core::video_tools::trim_video_file(ctx, {source.string(), 10, 70, false, {}});
    if (!trimmed) state.SkipWithError("trim failed");
  }
}
// One pass is enough for work measured in seconds, and it keeps the long clip from being processed
// repeatedly.
BENCHMARK(BM_Trim2Min1080p)->Unit(benchmark::kSecond)->Iterations(1);

// The silent 640-box proxy that an analysis uploads, of a 120 s 1080p reference with sound; its
// size is reported (the upload allows 35 MiB).
void BM_AnalysisProxy120s1080p(benchmark::State& state) {
  const fs::path dir = temp_dir();
  const fs::path source = dir / "reference.mp4";
  make_reference_clip(source);
  // Every pass writes to this same path, so the size reported afterwards is that of the last
  // proxy.
  const fs::path proxy = dir / "analysis-input.mp4";
  for (auto _ : state) {
    if (!write_analysis_proxy(source, proxy, std::chrono::minutes(10))) {
      state.SkipWithError("proxy failed");
    }
  }
  std::error_code ec;
  // Sizes are read before the directory is removed. Dividing by 1 << 20 gives MiB, the unit of the
  // upload limit, so the counter can be compared with it directly.
  state.counters["proxy_MiB"] = static_cast<double>(fs::file_size(proxy, ec)) / (1 << 20);
  state.counters["reference_MiB"] = static_cast<double>(fs::file_size(source, ec)) / (1 << 20);
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_AnalysisProxy120s1080p)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
