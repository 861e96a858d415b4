// A library with project "p1" and its thread "t1", signed in to the fake cloud account, with every
// command on a dispatcher: what the agent run command tests start from.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "fakes/cloud_backend/agent_run_route.h"
#include "fakes/cloud_backend/cloud_account.h"

namespace qv::commands {

class CloudAgentFixture : public ::testing::Test {
 protected:
  CloudAgentFixture() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    app_.deps->db = lib_.shared();
    app_.deps->paths = std::make_shared<core::assets::LibraryPaths>(lib_.paths());
    app_.deps->auth = account_.auth();
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    lib_.add_project("p1");
    lib_.add_thread("p1", "t1");
  }
  ~CloudAgentFixture() override { runtime_.shutdown(); }

  // The agent run route's next answers.
  void script(std::vector<test::ScriptedReply> replies) {
    account_.backend().script(test::agent_run_path(), std::move(replies));
  }

  test::TestLibrary lib_;
  test::CloudAccount account_{lib_.dir() / "cloud"};
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
};

}  // namespace qv::commands
