#include "lib/development_build.h"

#include <gtest/gtest.h>

namespace qv::lib {
namespace {

// The test programs link the development flavour: every gate is open. The closed gates are
// driven through the release host (qv-test-host).
TEST(DevelopmentBuild, TestProgramsAreDevelopmentBuildsWithOpenGates) {
  EXPECT_TRUE(development_build());
  EXPECT_TRUE(local_agent_dev_gate().has_value());
  EXPECT_TRUE(agent_ds_dev_gate().has_value());
  EXPECT_TRUE(agent_z_dev_gate().has_value());
}

}  // namespace
}  // namespace qv::lib
