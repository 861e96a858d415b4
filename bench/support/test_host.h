// qv-test-host in its own process, started over a scratch data folder and called as the page
// calls it, for benchmarks measured from outside.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process.h"

namespace qv::bench {

using nlohmann::json;

// The kB figure of one line ("VmHWM:", "VmRSS:") of /proc/<pid>/status, in MB.
inline double status_mb(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::atof(line.c_str() + key.size()) / 1024.0;
  }
  return 0;
}

// A qv-test-host over a scratch data folder, read until it says where it listens.
struct Host {
  platform::ChildProcess child;
  std::string url, token;
};

inline Host start_host(const std::filesystem::path& dir, std::vector<std::string> extra_args = {}) {
  const char* other = std::getenv("QV_BENCH_HOST");
  platform::ProcessOptions o;
  o.program = other != nullptr ? other : QV_TEST_HOST_BIN;
  o.args = {"--port", "0"};
  o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
  o.env = {{"QUORVELLE_APP_DATA_DIR", (dir / "data").string()},
           {"HOME", (dir / "home").string()},
           {"XDG_CONFIG_HOME", (dir / "config").string()},
           {"NO_COLOR", "1"}};
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_file = "/dev/null";
  auto child = platform::ChildProcess::spawn(o);
  if (!child) std::abort();
  std::string out;
  char c;
  while (::read(child->stdout_fd(), &c, 1) == 1) {
    if (c != '\n') {
      out.push_back(c);
      continue;
    }
    if (out.starts_with("{\"url\"")) break;
    out.clear();
  }
  const json ready = json::parse(out);
  return {std::move(*child), ready["url"], ready["token"]};
}

// The reply text of one call; anything but 200 aborts the run.
inline std::string invoke_text(const Host& host, const std::string& name, const json& args) {
  platform::ProcessOptions o;
  o.program = "curl";
  o.args = {"-s",
            "-f",
            "-X",
            "POST",
            "--data-binary",
            args.dump(),
            "-H",
            "Content-Type: application/json",
            "-H",
            "Authorization: Bearer " + host.token,
            host.url + "invoke/" + name};
  o.stdout_mode = platform::Stdio::Pipe;
  auto r = platform::run_process(o, {.timeout = std::chrono::minutes(10), .output_cap = 256 << 20});
  if (!r || !r->status.success()) std::abort();
  return std::move(r->out);
}

inline json invoke(const Host& host, const std::string& name, const json& args) {
  return json::parse(invoke_text(host, name, args));
}

}  // namespace qv::bench
