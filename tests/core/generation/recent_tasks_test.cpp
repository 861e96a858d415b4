/*
 * Checks that the single-pass listing of recent tasks gives the same result as a listing that
 * searches once per job, on sixty randomly drawn libraries. RandomLibrary empties the shared
 * database, then adds pictures, generation records and queue rows in that order, and also draws
 * the limit. Both listings read the same data with the same limit, and their JSON or error text is
 * compared. All draws come from one seeded generator, so adding or moving a draw changes
 * everything drawn after it for that seed.
 */
#include "core/generation/recent_tasks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "common/generation_records.h"
#include "common/scratch_dir.h"
#include "core/assets/library_test_util.h"

namespace qv::core::generation {
namespace {

namespace fs = std::filesystem;
using assets::testing::make_asset;
using generation::list_recent_tasks;
using generation::recent_gen_sessions_json;
using generation::RecentGenSession;
using nlohmann::json;
using qv::test::TestLibrary;

// A 1x1 PNG.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\n"
    "IDAT\x78\x9c\x63\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82",
    67);

// A library of generation records and jobs drawn at random, rich in what the history readers
// must treat alike: records that are not JSON or name their session or job by a number or an
// object, sessions that share records, jobs that share an id, timestamps that tie, hidden and
// unreadable assets, annotated pictures and paths that resolve to nothing.
// Drawn into one database, emptied before each draw.
class RandomLibrary {
 public:
  // Fills paths_ before it draws records and jobs, because both pick their references from it. A
  // path added later would be missing from the records already written.
  RandomLibrary(TestLibrary& lib, unsigned seed) : rng_(seed), lib_(lib) {
    lib_.exec("DELETE FROM task_queue; DELETE FROM analyses; DELETE FROM assets;");
    annotations_ = lib_.dir() / "annotations";
    // Only the tables are emptied between draws. The two picture files keep their names and are
    // written again with the same bytes.
    for (int i = 0; i < 2; ++i) {
      const fs::path png = annotations_ / fmt::format("ann{}.png", i);
      qv::test::write_file(png, kPng);
      paths_.push_back(png.string());
    }
    paths_.push_back("/gone/missing.png");
    for (int i = 0; i < 6; ++i) {
      assets::Asset a = make_asset(fmt::format("R{}", i), fmt::format("参考{}", i));
      a.library_hidden = chance(0.3);
      EXPECT_TRUE(assets::insert_asset(lib_.db(), a));
      paths_.push_back(*a.store_path);
      if (chance(0.5)) {
        qv::test::insert_analysis_at(lib_.db(), fmt::format("cap-R{}", i), a.id, "caption",
                                     R"({"text":"海边","sections":[]})", 1);
      }
    }
    // A picture whose row cannot be read fails every lookup that finds it.
    if (chance(0.3)) {
      EXPECT_TRUE(assets::insert_asset(lib_.db(), make_asset("BAD", "bad")));
      // SQLite keeps 'wide' as text even in an integer column, since it does not look like a
      // number, so the row exists but its width cannot be read as one.
      lib_.exec("UPDATE assets SET width = 'wide' WHERE id = 'BAD'");
      paths_.push_back("/lib/images/BAD.png");
    }

    const int records = pick(0, 50);
    std::vector<int> record_ids(static_cast<std::size_t>(records));
    for (int i = 0; i < records; ++i) record_ids[static_cast<std::size_t>(i)] = i;
    // Shuffling separates the order of record ids from the order of insertion, so a listing that
    // breaks timestamp ties by insertion instead of by id can be caught. Timestamps run from 1 to
    // 12, so with 13 records or more at least two must tie.
    std::shuffle(record_ids.begin(), record_ids.end(), rng_);
    for (int i = 0; i < records; ++i) {
      const std::string id = fmt::format("g{}", i);
      assets::Asset a = make_asset(id, id);
      a.generation_session_id = one_of<std::optional<std::string>>({"S0", "S1", std::nullopt});
      a.library_hidden = chance(0.2);
      EXPECT_TRUE(assets::insert_asset(lib_.db(), a));
      // The id is padded to three digits so that text order equals number order: "an002" sorts
      // before "an010", while "an2" would sort after "an10".
      qv::test::insert_analysis_at(lib_.db(),
                                   fmt::format("an{:03}", record_ids[static_cast<std::size_t>(i)]),
                                   id, "generation_meta", record_payload(), pick(1, 12));
    }
    // A record without a produced path is passed over; one with a path that is not text
    // cannot be read and fails its session.
    if (records > 0 && chance(0.3))
      lib_.exec("UPDATE assets SET store_path = NULL WHERE id = 'g0'");
    if (records > 1 && chance(0.2))
      lib_.exec("UPDATE assets SET store_path = X'00' WHERE id = 'g1'");

    const int jobs = pick(0, 25);
    for (int i = 0; i < jobs; ++i) add_job(i);
  }

  db::Database& db() { return lib_.db(); }
  const fs::path& annotations() const { return annotations_; }
  // Draws a new value on each call, so the test calls it once and passes that value to both
  // listings. Having no limit and a limit of 0 are separate cases.
  std::optional<std::int64_t> limit() {
    return one_of<std::optional<std::int64_t>>({std::nullopt, 0, 1, 3, 7, 200});
  }

 private:
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Both ends are included: pick(0, 3) can give 0, 1, 2 or 3.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T>
  T one_of(std::vector<T> items) {
    // The list must not be empty, or the range would run from 0 to -1, which the distribution does
    // not allow.
    return items[static_cast<std::size_t>(pick(0, static_cast<int>(items.size()) - 1))];
  }
  // Returns up to three paths, and the same path may come more than once.
  std::vector<std::string> some_paths() {
    std::vector<std::string> out;
    for (int n = pick(0, 3); n > 0; --n) out.push_back(one_of(paths_));
    return out;
  }

  std::string record_payload() {
    // About one record in eight is not a usable object. The last choice lacks its closing brace: a
    // text search would find S0 and J1 in it, but parsing fails.
    if (chance(0.12)) {
      return one_of<std::string>(
          {"{oops", "[1,2]", R"("S0")", "null", "", R"({"session_id":"S0","job_id":"J1")"});
    }
    json p = json::object();
    // S0 and S1 are listed twice, so each comes up in 2 of 8 draws and more records share a
    // session.
    const json session = one_of<json>({"S0", "S0", "S1", "S1", "S2", "S3", 7, json{{"k", 1}}});
    if (chance(0.9)) p["session_id"] = session;
    if (chance(0.7)) p["job_id"] = one_of<json>({"J0", "J1", "J2", "J3", "J4", 4});
    if (chance(0.9)) p["prompt"] = one_of<json>({"海边", "海边", "日落", 5});
    if (chance(0.5)) p["prompt_raw"] = one_of<json>({"原话", 1.5});
    // A turn key can be null here or left out altogether, and both listings must treat each case
    // alike.
    if (chance(0.6)) p["turn_key"] = one_of<json>({"k0", "k1", "k2", nullptr});
    if (chance(0.4)) p["applied_prompt"] = one_of<json>({"海边，明亮", "日落"});
    if (chance(0.3)) p["submit_id"] = one_of<json>({"sub1", "sub2"});
    if (chance(0.7)) {
      json refs = json::array();
      for (const auto& r : some_paths()) refs.push_back(r);
      if (chance(0.1)) refs.push_back(3);
      p["references"] = refs;
    }
    if (chance(0.4)) {
      p["dimension_sources"] = one_of<json>({json{"R0"}, json{"R1", "nobody", "R1"}, "R2"});
    }
    if (chance(0.4)) {
      p["reference_node_ids"] = one_of<json>({json{"n1", nullptr}, json{"n1", 2}, json::array()});
    }
    if (chance(0.4)) p["media"] = one_of<json>({"image", "video", "", 3});
    if (chance(0.3)) p["video_options"] = one_of<json>({nullptr, json{{"duration", 5}}});
    if (chance(0.5)) p["ratio"] = one_of<json>({"16:9", "1:1"});
    if (chance(0.6)) p["provider"] = one_of<json>({"codex", "gemini"});
    if (chance(0.3)) {
      p["visual_profile_capsule"] =
          one_of<json>({qv::test::sample_capsule("VP"), json{{"hash", "short"}}});
    }
    if (chance(0.3)) p["conversation_id"] = one_of<json>({"conv-a", "conv-b"});
    return p.dump();
  }

  // The row id is unique but the job id is one of six, so seven or more rows must repeat one. J5
  // is never named by a record, which gives jobs without a record of their own.
  void add_job(int row) {
    auto job =
        qv::test::make_job(one_of<std::string>({"J0", "J1", "J2", "J3", "J4", "J5"}), pick(1, 30));
    if (chance(0.5)) {
      job.session_id = one_of<std::optional<std::string>>({"S0", "S1", "S2", "S3", "S-none"});
    }
    if (chance(0.3)) job.media = "video";
    job.internal_agent = chance(0.1);
    job.references = some_paths();
    const std::string status =
        one_of<std::string>({"done", "done", "failed", "cancelled", "running"});
    const std::string kind = chance(0.9) ? "generation" : "caption";
    // A few rows carry an empty object, so their payload has none of the job's fields.
    const std::string payload = chance(0.05) ? "{}" : qv::test::job_payload(job);
    qv::test::insert_task(lib_.db(), fmt::format("T{:02}", row), kind, payload, status,
                          job.created_at,
                          status == "failed" ? std::optional<std::string>("超时") : std::nullopt);
  }

  std::mt19937 rng_;
  TestLibrary& lib_;
  fs::path annotations_;
  std::vector<std::string> paths_;
};

// Turns a failure into text as well, so two failing listings match only when their errors read the
// same.
std::string outcome(const Result<std::vector<RecentGenSession>>& r) {
  return r ? recent_gen_sessions_json(*r).dump(2) : "error: " + format_app_error(r.error());
}

TEST(RecentTasksTest, SinglePassListsExactlyWhatPerJobSearchesList) {
  int with_turns = 0;
  TestLibrary db;
  // Hundreds of small writes per draw; nothing here needs to survive a power cut.
  db.exec("PRAGMA synchronous = OFF");
  for (unsigned seed = 1; seed <= 60; ++seed) {
    RandomLibrary lib(db, seed);
    const auto limit = lib.limit();
    const auto fast = list_recent_tasks(lib.db(), limit, lib.annotations());
    const auto reference =
        generation::detail::list_recent_tasks_searching_per_job(lib.db(), limit, lib.annotations());
    // Stops at the first seed that differs; the seed in the message tells which draw to run again.
    ASSERT_EQ(outcome(fast), outcome(reference)) << "seed " << seed;
    if (fast) {
      // Counts sessions that have at least one turn. Draws that end in an error add nothing.
      for (const auto& s : *fast) with_turns += s.turns.empty() ? 0 : 1;
    }
  }
  // The draw must reach the histories, not only the job rows.
  EXPECT_GT(with_turns, 20);
}

}  // namespace
}  // namespace qv::core::generation
