// A library and a signed-in account on the fake backend, with the real agent-run client over it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "cloud/agent_run/agent_run_client.h"
#include "common/agent_run_rows.h"
#include "common/error_text.h"
#include "common/generation_host.h"
#include "common/scratch_dir.h"
#include "core/agent_runs/run_record.h"
#include "fakes/cloud_backend/agent_run_route.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "support/runtime.h"

namespace qv::core::agent_runs {

// The order of the members matters: the account keeps its files under dir, and the client is built
// from the account's auth. The runtime is declared last and so is destroyed first, while what its
// tasks use still exists.
class AgentRunCloud : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return test::run_task(rt, std::move(task));
  }
  void script(std::vector<test::ScriptedReply> replies) {
    account.backend().script(test::agent_run_path(), std::move(replies));
  }
  std::vector<nlohmann::json> actions() { return test::agent_run_actions(account.backend()); }
  // The column is pasted into the query as it is, so an SQL expression works too; the run id must
  // not contain a quote.
  std::string stored(const std::string& column, const std::string& run_id = "r1") {
    return lib.text("SELECT " + column + " FROM cloud_agent_runs WHERE run_id='" + run_id + "'");
  }

  test::TestLibrary lib;
  test::ScratchDir dir;
  test::CloudAccount account{dir / "cloud"};
  std::shared_ptr<AgentRunFunction> cloud = qv::cloud::make_agent_run_function(account.auth());
  Runtime rt{2, 2};
};

}  // namespace qv::core::agent_runs
