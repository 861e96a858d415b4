// The start commands carry their scope (a project id, the data folder's locations) into the start
// and drop it once: long texts that live on the heap must come through a refusal intact.
#include <gtest/gtest.h>

#include "library_fixture.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;

TEST_F(LibraryCommandsTest, StartScopesSurviveTheCall) {
  const std::string project(40, 'p');
  add_project(project, "a project with a long id");
  for (int i = 0; i < 3; ++i) {
    // Without a model pack every local start is refused on the platform check.
    EXPECT_EQ(
        rejected("project_classification_start",
                 {{"projectId", project}, {"pendingOnly", true}, {"tagId", std::string(40, 't')}}),
        "本地模型包支持 Windows x64、macOS 13.3+（Intel / Apple Silicon）");
    EXPECT_EQ(
        rejected("local_classification_start",
                 {{"install", false}, {"pendingOnly", true}, {"tagId", std::string(40, 't')}}),
        "本地模型包支持 Windows x64、macOS 13.3+（Intel / Apple Silicon）");
  }
  EXPECT_EQ(ok("local_classification_status")["busy"], false);
}

}  // namespace
}  // namespace qv::commands::testing
