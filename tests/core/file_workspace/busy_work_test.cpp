// The data-folder move waits for every unfinished piece of work, workflow runs included.
#include <gtest/gtest.h>

#include "common/test_library.h"
#include "core/file_workspace/moves.h"

namespace qv::core::file_workspace {
namespace {

// One document puts the bare string "running" among its run objects. An entry without a status of
// its own must neither count as active nor make the check fail.
TEST(CheckNoBusyWork, ActiveWorkflowRunsBlockTheMoveWhetherSingleOrParallel) {
  // Each blocking document holds exactly one running or waiting run, so a single text with a count
  // of 1 fits them all.
  const std::string busy = "暂不能迁移资料目录：工作流 1 项尚未结束，请先完成或取消后重试";
  struct Case {
    std::string document;
    bool blocks;
  } cases[] = {
      {R"({"schema_version":1,"nodes":[],"run":null})", false},
      {R"({"schema_version":1,"nodes":[],"run":{"status":"running"}})", true},
      {R"({"schema_version":1,"nodes":[],"run":{"status":"waiting"}})", true},
      {R"({"schema_version":1,"nodes":[],"run":{"status":"done"}})", false},
      {R"({"schema_version":1,"nodes":[],"runs":[{"status":"done"},{"status":"waiting"}]})", true},
      {R"({"schema_version":1,"nodes":[],"runs":[{"status":"stopped"},"running",{"status":"failed"}]})",
       false},
      {R"({"schema_version":1,"nodes":[],"runs":[{"status":"running"}],"run":null})", true},
  };
  for (const auto& k : cases) {
    // A fresh library for each case keeps the count from adding up runs of earlier documents.
    test::TestLibrary c;
    c.add_project("p1");
    auto conn = c.db().lock();
    ASSERT_TRUE(conn.execute("INSERT INTO canvas_workflows VALUES ('p1',1,?1)", k.document));
    auto r = check_no_busy_work(conn);
    EXPECT_EQ(!r.has_value(), k.blocks) << k.document;
    if (!r) {
      EXPECT_EQ(format_app_error(r.error()), busy);
    }
  }
}

}  // namespace
}  // namespace qv::core::file_workspace
