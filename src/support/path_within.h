// Whether one path lies inside another, compared component by component.
#pragma once

#include <filesystem>
#include <iterator>

namespace qv::files {

// True when `path` is `root` or below it; a sibling "library2" is not inside "library". Both
// must already be canonical: nothing is resolved here.
inline bool path_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) return true;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace qv::files
