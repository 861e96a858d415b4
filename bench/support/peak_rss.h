// Resident memory figures: this process's peak so far, for measurements that must not grow
// with the size of what they move, and another process's lines of /proc/<pid>/status.
#pragma once

#include <sys/types.h>

#include <cstdlib>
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

// The kB figure of one line ("VmHWM:", "VmRSS:") of /proc/<pid>/status, in MB.
inline double status_mb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::atof(line.c_str() + key.size()) / 1024.0;
  }
  return 0;
}

}  // namespace qv::bench
