// Cloud label discovery through "understand-proxy" on the fake backend: the instruction with the
// complete label list and the asset's thumbnail go out as a classification job, the answer is
// applied, and the provider's failures come back after "Cloud 补标签失败：".
#include "understanding/discovery_understand.h"

#include <gtest/gtest.h>

#include "common/generation_host.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "support/runtime.h"

namespace qv::understanding {
namespace {

namespace lc = core::labels::cloud;
using nlohmann::json;

const std::string kUnderstandPath = test::CloudAccount::function_path("understand-proxy");

// Gives each test a library with exactly one label, L1, and one asset, a1, whose thumbnail is a
// real picture on disk, plus a scripted cloud account and a runtime to run the task on.
class DiscoveryUnderstand : public ::testing::Test {
 protected:
  DiscoveryUnderstand() {
    // Clears the labels already there, because the first test compares the complete label list
    // sent in the instruction character by character.
    lib.exec("DELETE FROM tags");
    lib.exec(
        "INSERT INTO tags(id,name,source,classification_enabled) VALUES('L1','猫','manual',1)");
    const auto thumb = lib.thumb_path("a1");
    test::write_photo(thumb, 64, 48, 3);
    lib.add_asset_row({.id = "a1", .thumb_path = thumb.string()});
  }
  ~DiscoveryUnderstand() override { rt.shutdown(); }

  // Runs one discovery for a1 to its end and returns the task's note: nothing when the answer was
  // applied, the failure text otherwise. The revision is read from the library on each call, so
  // the judgement carries the current one.
  std::optional<std::string> discover() {
    lc::QivJudgement judgement;
    judgement.asset_id = "a1";
    judgement.expected_revision = lib.count("SELECT revision FROM local_classification_state");
    judgement.needs_discovery = true;
    UnderstandSettings settings;
    // Returns at once, so a wait made through this hook costs the test no time.
    settings.pause = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
    lc::DiscoveryContext context{&stop, lib.shared(),
                                 cloud_discovery_understander(account.access(), settings)};
    return test::run_task(rt, lc::cloud_discover_labels(std::move(judgement), std::move(context)));
  }

  // Members are built in this order and destroyed in reverse: the account needs the scratch path,
  // and the runtime comes last so that it goes before the library, account and stop flag its tasks
  // use.
  test::ScratchDir scratch;
  test::TestLibrary lib;
  test::CloudAccount account{scratch.path()};
  std::atomic<bool> stop{false};
  Runtime rt{2, 2};
};

TEST_F(DiscoveryUnderstand, TheAnswerOfAClassificationJobIsApplied) {
  // The scripted answer wraps its JSON in a Markdown code fence, so the label is stored only if
  // the fence is taken off before parsing.
  account.backend().script(
      kUnderstandPath,
      {{.body = json{{"status", "succeeded"},
                     {"text", "```json\n{\"status\":\"matched\",\"label_ids\":[\"L1\"]}\n```"}}
                    .dump()}});
  EXPECT_EQ(discover(), std::nullopt);
  const auto sent = account.backend().requests_to(kUnderstandPath);
  ASSERT_EQ(sent.size(), 1u);
  const auto body = json::parse(sent[0].body);
  EXPECT_EQ(body["operation"], "classify");
  EXPECT_EQ(body["image"]["mime"], "image/jpeg");
  // The label list must match exactly. Its keys are in alphabetical order, and the definition is
  // empty because the inserted row sets none.
  EXPECT_EQ(body["instruction"],
            std::string(lc::discovery_instruction()) +
                "\n当前完整词表（JSON）：[{\"definition\":\"\",\"enabled\":true,\"id\":\"L1\","
                "\"name\":\"猫\"}]");
  // The stored origin is "local" even though the label came from the cloud answer.
  EXPECT_EQ(lib.text("SELECT origin FROM asset_tags WHERE asset_id='a1' AND tag_id='L1'"), "local");
}

TEST_F(DiscoveryUnderstand, AFailedJobIsTheProvidersTextAfterThePrefix) {
  account.backend().script(kUnderstandPath,
                           {{.status = 400, .body = R"({"error":{"message":"图片无法识别"}})"}});
  const auto note = discover();
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->starts_with("Cloud 补标签失败：cloud: ")) << *note;
  // A failed job must leave the asset without labels, not just return a note.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM asset_tags"), 0);
}

}  // namespace
}  // namespace qv::understanding
