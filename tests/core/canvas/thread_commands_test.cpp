// Thread commands on a real library: stable-id replays, archive and restore, the plain read.
#include "core/canvas/thread_commands.h"

#include <gtest/gtest.h>

#include "canvas_test_values.h"
#include "common/test_library.h"

namespace qv::core::canvas {
namespace {

using test_values::kNow;

// Two projects have a canvas and "bare" has none, which separates a missing canvas from a missing
// project.
class ThreadCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.add_project("p1");
    c.add_project("p2");
    c.add_project({.id = "bare", .with_canvas = false});
  }
  // Creates at the fixed time kNow; tests that need another time call the command directly.
  std::string error_of(const NewCreativeThread& t) {
    auto r = create_creative_thread(c.db(), t, kNow);
    return r ? std::string("ok") : format_app_error(r.error());
  }
  // The canvas time of p1 shows whether a command counted as a change, since each step in a test
  // passes its own time.
  std::int64_t canvas_time() {
    return c.count("SELECT updated_at FROM project_canvases WHERE project_id='p1'");
  }
  test::TestLibrary c;
};

TEST_F(ThreadCommandsTest, CreateRefusals) {
  using O = ThreadOrigin;
  // Each row spoils one field of an otherwise usable thread. A project without a canvas and a
  // project that does not exist give the same error, because it is the canvas row that is missed.
  struct Case {
    NewCreativeThread t;
    std::string error;
  } cases[] = {
      {{" ", "p1", "x", O::kDirect}, "project canvas: thread id must not be empty"},
      {{"t", "", "x", O::kDirect}, "project canvas: project id must not be empty"},
      {{"t", "p1", "  ", O::kDirect}, "project canvas: thread title must not be empty"},
      {{"t", "bare", "x", O::kDirect}, "not found: project canvas bare"},
      {{"t", "nobody", "x", O::kDirect}, "not found: project canvas nobody"},
  };
  for (const auto& k : cases) EXPECT_EQ(error_of(k.t), k.error) << k.t.id << "/" << k.t.project_id;
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM creative_threads"), 0);
}

// The title is trimmed before it is stored and compared, so "  Harbour  " and "Harbour" count as
// one content.
TEST_F(ThreadCommandsTest, ReplayMatchesTrimmedTitleProjectAndOrigin) {
  auto first =
      create_creative_thread(c.db(), {"t1", "p1", "  Harbour  ", ThreadOrigin::kDirect}, kNow)
          .value();
  EXPECT_EQ(first.title, "Harbour");
  EXPECT_EQ(first.created_at, kNow);
  auto replay =
      create_creative_thread(c.db(), {"t1", "p1", "Harbour", ThreadOrigin::kDirect}, kNow + 5)
          .value();
  // The replay returns the stored thread with its first times, yet it still stamps the canvas with
  // kNow + 5.
  EXPECT_EQ(replay.created_at, kNow);
  EXPECT_EQ(replay.updated_at, kNow);
  EXPECT_EQ(canvas_time(), kNow + 5);

  const std::string different =
      "project canvas: stable thread id t1 replayed with different content";
  // Each call changes one thing: the title, the origin, then the project. The id is unique across
  // projects, so reusing t1 in p2 is a conflict and not a second thread.
  EXPECT_EQ(error_of({"t1", "p1", "Harbor", ThreadOrigin::kDirect}), different);
  EXPECT_EQ(error_of({"t1", "p1", "Harbour", ThreadOrigin::kMergedLegacy}), different);
  EXPECT_EQ(error_of({"t1", "p2", "Harbour", ThreadOrigin::kDirect}), different);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM creative_threads"), 1);
  // The refused replay must not stamp the canvas of p2, which keeps the 100 it was set up with.
  EXPECT_EQ(c.count("SELECT updated_at FROM project_canvases WHERE project_id='p2'"), 100);

  // An archived thread replays archived.
  ASSERT_EQ(archive_creative_thread(c.db(), "t1", kNow + 6).value(), true);
  auto archived =
      create_creative_thread(c.db(), {"t1", "p1", "Harbour", ThreadOrigin::kDirect}, kNow + 7)
          .value();
  // The replay does not restore the thread, and the archive time stays that of the archive call,
  // not kNow + 7.
  EXPECT_EQ(archived.archived_at, kNow + 6);
}

// The returned flag tells whether the state changed. A call that changes nothing succeeds with
// false and leaves the canvas time alone.
TEST_F(ThreadCommandsTest, ArchiveAndRestoreChangeStateOnceAndTouchOnlyThen) {
  ASSERT_EQ(error_of({"t1", "p1", "x", ThreadOrigin::kDirect}), "ok");
  EXPECT_EQ(restore_creative_thread(c.db(), "t1", kNow + 1).value(), false);
  EXPECT_EQ(canvas_time(), kNow);
  EXPECT_EQ(archive_creative_thread(c.db(), "t1", kNow + 2).value(), true);
  EXPECT_EQ(canvas_time(), kNow + 2);
  EXPECT_EQ(archive_creative_thread(c.db(), "t1", kNow + 3).value(), false);
  // The second archive must not overwrite the first archive time, so this stays kNow + 2 and not
  // kNow + 3.
  EXPECT_EQ(c.count("SELECT archived_at FROM creative_threads"), kNow + 2);
  EXPECT_EQ(canvas_time(), kNow + 2);
  EXPECT_EQ(restore_creative_thread(c.db(), "t1", kNow + 4).value(), true);
  EXPECT_EQ(c.count("SELECT archived_at IS NULL FROM creative_threads"), 1);
  EXPECT_EQ(c.count("SELECT updated_at FROM creative_threads"), kNow + 4);
  // An unknown or empty id is no error here, it simply changes nothing. Creating a thread with a
  // blank id, by contrast, is refused.
  EXPECT_EQ(archive_creative_thread(c.db(), "ghost", kNow + 5).value(), false);
  EXPECT_EQ(archive_creative_thread(c.db(), "", kNow + 5).value(), false);
  EXPECT_EQ(canvas_time(), kNow + 4);
}

TEST_F(ThreadCommandsTest, GetReadsArchivedThreadsToo) {
  ASSERT_EQ(error_of({"t1", "p1", "x", ThreadOrigin::kAgentBackfill}), "ok");
  ASSERT_TRUE(archive_creative_thread(c.db(), "t1", kNow + 1));
  auto t = get_creative_thread(c.db(), "t1").value();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->origin, ThreadOrigin::kAgentBackfill);
  EXPECT_EQ(t->archived_at, kNow + 1);
  // A thread that does not exist is a successful read with no value. An error means that the row
  // is there but cannot be read, as with the wrongly cased origin below.
  EXPECT_EQ(get_creative_thread(c.db(), "ghost").value(), std::nullopt);
  c.exec("PRAGMA ignore_check_constraints=ON; UPDATE creative_threads SET origin='Direct'");
  auto bad = get_creative_thread(c.db(), "t1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(format_app_error(bad.error()).ends_with("invalid thread origin: Direct"));
}

}  // namespace
}  // namespace qv::core::canvas
