// The peak resident memory of this process so far, for measurements that must not grow with
// the size of what they move.
#pragma once

#include <fstream>
#include <string>

namespace qv::bench {

// VmHWM of /proc/self/status, in KiB; -1 when it cannot be read.
inline long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace qv::bench
