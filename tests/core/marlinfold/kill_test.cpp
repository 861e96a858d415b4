// run-copy killed with SIGKILL at several points of its loop, then run again: the result is the
// one a single uninterrupted run gives, and the reconciliation accepts it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/build_paths.h"
#include "common/db_queries.h"
#include "common/scratch_dir.h"
#include "library_file.h"
#include "platform/process.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Many small conversations (two turns, one referring to the first turn's output) and runs.
void seed_many(LibraryFile& lib, int conversations) {
  lib.project("p");
  lib.exec("BEGIN");
  for (int i = 0; i < conversations; ++i) {
    const std::string c = "c" + std::to_string(i);
    const std::string project = i % 3 == 0 ? R"(,"project_id":"p")" : "";
    lib.meta(c + "-1", c + "-o1",
             R"({"conversation_id":")" + c + R"(","turn_key":"a","prompt":"first )" + c + "\"" +
                 project + "}",
             100 + i);
    lib.meta(c + "-2", c + "-o2",
             R"({"conversation_id":")" + c + R"(","turn_key":"b","prompt":"then",)" +
                 R"("references":["/lib/images/)" + c + R"(-o1.png"])" + project + "}",
             100 + i);
  }
  lib.exec("COMMIT");
}

std::string canvas_state(const fs::path& db) {
  return run_program_output(
      "sqlite3",
      {db.string(),
       "SELECT group_concat(id||'@'||created_at) FROM (SELECT id,created_at FROM canvas_nodes "
       "ORDER BY id); SELECT group_concat(id) FROM (SELECT id FROM canvas_edges ORDER BY id);"
       "SELECT group_concat(x) FROM (SELECT thread_id||'/'||generation_conversation_id AS x "
       "FROM thread_generation_links ORDER BY x);"
       "SELECT group_concat(id||'/'||title) FROM (SELECT id,title FROM creative_threads "
       "ORDER BY id);"
       "SELECT group_concat(DISTINCT status) FROM marlinfold_sources;"});
}

// The ledger's row count as another reader sees it now (0 before the table exists).
std::int64_t ledger_rows(const fs::path& copy) {
  auto db = db::open_database_read_only(copy);
  if (!db) return 0;
  auto conn = db->lock();
  auto n = conn.query_value<std::int64_t>(
      "SELECT CASE WHEN EXISTS(SELECT 1 FROM sqlite_master WHERE name='marlinfold_sources') "
      "THEN (SELECT COUNT(*) FROM marlinfold_sources) ELSE 0 END");
  return n.value_or(0);
}

// Starts run-copy and kills it once the ledger holds `rows` rows; false when it ended first.
bool kill_after_rows(const fs::path& copy, std::int64_t rows) {
  platform::ProcessOptions o;
  o.program = QV_MARLINFOLD_BIN;
  o.args = {"run-copy", copy.string()};
  auto child = platform::ChildProcess::spawn(o);
  EXPECT_TRUE(child.has_value());
  if (!child) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto ended = child->try_wait(); ended && *ended) return false;
    if (ledger_rows(copy) >= rows) break;
    std::this_thread::yield();
  }
  child->kill_and_wait();
  return true;
}

TEST(Interruption, KilledRunsResumeToTheResultOfOneRun) {
  if (!have_sqlite_tools()) GTEST_SKIP() << "sqlite3 and sqldiff are needed";
  LibraryFile lib;
  seed_many(lib, 150);
  lib.close();
  ScratchDir dir;
  const fs::path clean = fs::canonical(dir.path()) / "marlinfold-copy-clean" / "l.db";
  const fs::path killed = fs::canonical(dir.path()) / "marlinfold-copy-killed" / "l.db";
  for (const auto& p : {clean, killed}) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(run_marlinfold({"backup-copy", lib.path().string(), p.string()}).exit_code, 0);
  }
  ASSERT_EQ(run_marlinfold({"run-copy", clean.string()}).exit_code, 0);

  int interrupted = 0;
  for (std::int64_t rows : {1, 40, 100}) interrupted += kill_after_rows(killed, rows) ? 1 : 0;
  EXPECT_GT(interrupted, 0);
  const ToolRun last = run_marlinfold({"run-copy", killed.string()});
  ASSERT_EQ(last.exit_code, 0) << last.err;
  EXPECT_EQ(canvas_state(killed), canvas_state(clean));
  EXPECT_EQ(run_program_output("sqlite3", {killed.string(), "PRAGMA integrity_check"}), "ok\n");
}

// A second run started on a copy while the first works on it is refused and changes nothing;
// one that comes after finds everything done. The copy ends as one run leaves it.
TEST(Interruption, TwoRunsStartedOnOneCopyEndAsOneRun) {
  if (!have_sqlite_tools()) GTEST_SKIP() << "sqlite3 and sqldiff are needed";
  LibraryFile lib;
  seed_many(lib, 40);
  lib.close();
  ScratchDir dir;
  const fs::path clean = fs::canonical(dir.path()) / "marlinfold-copy-clean" / "l.db";
  std::vector<fs::path> raced;
  for (int i = 0; i < 3; ++i) {
    raced.push_back(fs::canonical(dir.path()) / ("marlinfold-copy-raced-" + std::to_string(i)) /
                    "l.db");
  }
  for (const auto& p : raced) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(run_marlinfold({"backup-copy", lib.path().string(), p.string()}).exit_code, 0);
  }
  fs::create_directories(clean.parent_path());
  ASSERT_EQ(run_marlinfold({"backup-copy", lib.path().string(), clean.string()}).exit_code, 0);
  ASSERT_EQ(run_marlinfold({"run-copy", clean.string()}).exit_code, 0);

  int refused = 0;
  for (const auto& copy : raced) {
    SCOPED_TRACE(copy.string());
    auto first = std::async(std::launch::async, [&] {
      return run_marlinfold({"run-copy", copy.string()});
    });
    // The second starts once the first has written to the ledger, that is while it runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ledger_rows(copy) == 0 &&
           first.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    const ToolRun second = run_marlinfold({"run-copy", copy.string()});
    const ToolRun one = first.get();
    ASSERT_EQ(one.exit_code, 0) << one.err;
    if (second.exit_code == 1) {
      ++refused;
      EXPECT_EQ(second.err, "marlinfold: 拒绝迁移：另一个 run-copy 正在处理这份数据库副本\n");
      EXPECT_EQ(second.out, "");
    } else {
      ASSERT_EQ(second.exit_code, 0) << second.err;
      EXPECT_EQ(nlohmann::json::parse(second.out)["generation"]["migrated"], 0);
    }
    EXPECT_EQ(canvas_state(copy), canvas_state(clean));
    EXPECT_EQ(
        run_program_output("sqlite3", {copy.string(), "SELECT COUNT(*) FROM creative_threads"}),
        run_program_output("sqlite3", {clean.string(), "SELECT COUNT(*) FROM creative_threads"}));
  }
  RecordProperty("refused", refused);
}

}  // namespace
}  // namespace qv::test
