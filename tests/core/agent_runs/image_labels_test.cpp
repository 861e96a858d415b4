// Labels that name a run's input pictures.
#include "core/agent_runs/image_labels.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv::core::agent_runs {
namespace {

// Both ends are included, so 5 to 5 gives one label, while 1 to 0 gives none. With both ends at
// the maximum, counting past the last number would overflow.
TEST(ImageLabels, OnePerNumberOfTheRangeInOrder) {
  EXPECT_EQ(format_image_labels(1, 3), (std::vector<std::string>{"图片 1", "图片 2", "图片 3"}));
  EXPECT_EQ(format_image_labels(1, 0), std::vector<std::string>{});
  EXPECT_EQ(format_image_labels(5, 5), std::vector<std::string>{"图片 5"});
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(format_image_labels(max, max).size(), 1u);
}

}  // namespace
}  // namespace qv::core::agent_runs
