// The workflow document check against the case file the page's own check also runs: a rule
// changed in one of the two checks only fails one of the two tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/build_paths.h"
#include "core/canvas_workflow/document.h"
#include "core/canvas_workflow/validate.h"

namespace qv::core::canvas_workflow {
namespace {

using nlohmann::json;

const std::filesystem::path kSharedCases =
    std::filesystem::path(QV_SOURCE_DIR) / "tests/fixtures/workflow_validation/cases.json";

std::string shared_verdict(const Result<CheckedWorkflowDocument>& r) {
  if (r) return "ok";
  if (r.error().text() == kCycleText) return "cycle";
  if (r.error().text() == kInvalidDocumentText) return "invalid";
  return "unexpected: " + r.error().text();
}

TEST(WorkflowSharedCases, EveryCaseGetsItsVerdictAndAssets) {
  std::ifstream in(kSharedCases);
  ASSERT_TRUE(in) << kSharedCases;
  const json cases = json::parse(in);
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    auto r = check_workflow_document(c.at("document"));
    EXPECT_EQ(shared_verdict(r), c.at("verdict").get<std::string>());
    if (r && c.contains("assetIds")) {
      const auto expected = c.at("assetIds").get<std::vector<std::string>>();
      EXPECT_EQ(std::vector<std::string>(r->asset_ids.begin(), r->asset_ids.end()), expected);
    }
  }
}

}  // namespace
}  // namespace qv::core::canvas_workflow
