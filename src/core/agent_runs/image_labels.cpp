/*
 * Builds the numbered picture labels by counting from `first` up to and including `last`, so 2 to
 * 4 gives three labels.
 */
#include "core/agent_runs/image_labels.h"

namespace qv::core::agent_runs {

std::vector<std::string> format_image_labels(std::int64_t first, std::int64_t last) {
  std::vector<std::string> labels;
  if (last < first) return labels;
  labels.reserve(static_cast<std::size_t>(last - first) + 1);
  for (std::int64_t n = first;; ++n) {
    labels.push_back("图片 " + std::to_string(n));
    if (n == last) break;  // no n + 1 past INT64_MAX
  }
  return labels;
}

}  // namespace qv::core::agent_runs
