/*
 * Runs two commands through a dispatcher with every command registered: the health line is checked
 * against a small task queue, and the restart against the request the application receives and the
 * answer the caller must not get.
 */
#include <gtest/gtest.h>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "db/database.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

using nlohmann::json;

class ShellCommandsTest : public ::testing::Test {
 protected:
  ShellCommandsTest() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
  }
  // Stops the threads while the dispatcher and the app still exist, as both are destroyed before
  // the runtime.
  ~ShellCommandsTest() override { runtime_.shutdown(); }

  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
};

TEST_F(ShellCommandsTest, DbHealthReportsTheLibrary) {
  test::TestLibrary lib;
  auto db = lib.shared();
  app_.deps->db = db;
  {
    // The block gives the connection back before the command needs the database. Of the six rows
    // two are queued, hence queued_tasks=2.
    auto conn = db->lock();
    int n = 0;
    for (const char* status : {"queued", "queued", "running", "done", "failed", "cancelled"}) {
      ASSERT_TRUE(conn.execute("INSERT INTO task_queue (id, kind, payload, status, created_at) "
                               "VALUES (?1, 'k', '{}', ?2, 0)",
                               std::to_string(++n), std::string(status))
                      .has_value());
    }
  }
  auto r = test::call(dispatcher_, "db_health", json::object());
  ASSERT_TRUE(r.ok) << r.text;
  const std::string line = r.value();
  EXPECT_TRUE(line.starts_with("tables=")) << line;
  EXPECT_TRUE(line.ends_with(" | fts5=true | queued_tasks=2")) << line;
}

TEST_F(ShellCommandsTest, RestartAsksTheApplicationAndNeverAnswers) {
  // At teardown the stopped runtime drops the waiting task; only the running program must
  // never see an answer.
  lib::Reply reply([](bool, std::string) {});
  // Dispatched directly, because the usual helper waits for an answer.
  ASSERT_TRUE(dispatcher_.dispatch_command({"restart_app", json::object(), "main", reply}));
  // Waits up to about 30 seconds (3,000 turns of 10 ms).
  for (int i = 0; i < 3000 && app_.restarts.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(app_.restarts.load(), 1);
  EXPECT_FALSE(reply.answered());
}

}  // namespace
}  // namespace qv::commands
