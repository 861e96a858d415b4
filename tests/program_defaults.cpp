// Linked into every test program. The media helper (video thumbnails, probes) defaults to the
// running program; a test program knows no worker flags and would instead run its own tests
// again, each copy starting the same fixtures (keyrings, servers) anew.
#include <gtest/gtest.h>

#include "common/build_paths.h"
#include "media/tools.h"

namespace {

class MediaHelperIsTheDesktopProgram : public ::testing::Environment {
 public:
  void SetUp() override { qv::media::set_helper_executable(QV_DESKTOP_BIN); }
};

[[maybe_unused]] ::testing::Environment* const kMediaHelper =
    ::testing::AddGlobalTestEnvironment(new MediaHelperIsTheDesktopProgram);

}  // namespace
