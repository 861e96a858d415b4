// A drag judged by the fake backend's "qiv-proxy" through the real signed-in account: the drag,
// the capture's claim and asset, and the finish command's side (simulated): the guard and the
// judgement arrive, and dropping the guard leaves the classifier idle.
#include <gtest/gtest.h>

#include "common/scratch_dir.h"
#include "explorer_fixture.h"
#include "fakes/cloud_backend/cloud_account.h"

namespace qv::core::local_classification::explorer::testing {
namespace {

class ExplorerQivTest : public ExplorerTest {
 protected:
  ExplorerQivTest() {
    ExplorerEnv env = state->env();
    env.cloud = account.access();
    state = std::make_shared<ExplorerAnalysis>(std::move(env));
  }
  test::ScratchDir scratch;
  test::CloudAccount account{scratch.path()};
};

TEST_F(ExplorerQivTest, ADroppedPictureIsJudgedAndHandedOver) {
  const std::string path = test::CloudAccount::function_path("qiv-proxy");
  account.backend().respond(path, [](const test::RecordedRequest&) {
    return test::ScriptedReply{.body = one_label_answer()};
  });
  const std::string image = "https://example.com/a.jpg";
  const std::string page = "https://example.com/gallery";
  ASSERT_TRUE(start("drag-7", image, page).has_value());
  ASSERT_TRUE(claim_explorer_analysis(*state, "drag-7", image, page));
  store_explorer_analysis_result(*state, "drag-7", "asset-42");

  // The finish command takes the record only with this drag and asset.
  auto record = state->with([](std::optional<CurrentExplorerAnalysis>& c) {
    std::optional<CurrentExplorerAnalysis> out;
    if (c && c->drag_id == "drag-7" && c->asset_id == "asset-42") {
      out.emplace(std::move(*c));
      c.reset();
    }
    return out;
  });
  ASSERT_TRUE(record);
  ASSERT_TRUE(eventually([&] { return record->guard.ready() && record->result.ready(); }));
  auto handed = record->guard.try_take();
  ASSERT_TRUE(handed && handed->index() == 0);
  EXPECT_EQ(std::get<0>(*handed).classifier(), classifier);
  auto outcome = record->result.peek();
  ASSERT_TRUE(outcome && *outcome) << outcome->error();
  EXPECT_EQ((*outcome)->asset_id, "");
  EXPECT_EQ((*outcome)->label_ids, std::vector<std::string>{"L1"});
  ASSERT_TRUE((*outcome)->discovery);
  EXPECT_EQ((*outcome)->discovery->classification_id, "cls-1");

  const auto posted = account.backend().requests_to(path);
  ASSERT_EQ(posted.size(), 1u);
  const auto body = nlohmann::json::parse(posted[0].body);
  EXPECT_EQ(body["action"], "judge");
  EXPECT_EQ(body["allow_discovery"], true);
  EXPECT_EQ(body["images"].size(), 1u);
  EXPECT_EQ(classifier->status().copy().phase, "classifying");

  handed.reset();  // the finish command is done
  const auto s = classifier->status().copy();
  EXPECT_EQ(s.phase, "idle");
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(classifier->run_permit().available(), 1u);
  EXPECT_EQ(classifier->explorer_analyses.load(), 0);
}

}  // namespace
}  // namespace qv::core::local_classification::explorer::testing
