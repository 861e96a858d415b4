// Names given to a run's input pictures, so a prompt can refer to "图片 2".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::core::agent_runs {

// "图片 first" … "图片 last", in order; empty when last < first.
std::vector<std::string> format_image_labels(std::int64_t first, std::int64_t last);

}  // namespace qv::core::agent_runs
