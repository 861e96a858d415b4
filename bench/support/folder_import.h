// The folder-import measurement shared by the import and project benchmarks: one command over a
// tree of full-size photos, each iteration into a fresh library, reported as files per second,
// so the figures of different commands compare one for one.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "bench/support/dispatch_library.h"
#include "bench/support/photos.h"

namespace qv::bench {

// Calls `command` with the arguments `args_for(folder)` built for the photo tree; `accepted`
// tells a reply that imported all `files` photos from one that did not.
inline void time_photo_tree_command(
    benchmark::State& state, const std::string& command,
    const std::function<nlohmann::json(const std::filesystem::path&)>& args_for,
    const std::function<bool(const std::string& reply, int files)>& accepted) {
  spdlog::set_level(spdlog::level::warn);
  const int n = photo_count();
  const std::filesystem::path folder = photo_tree(n);
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path root = scratch_root() / fmt::format("{}-{}", command, run++);
    auto lib = open_dispatch_library(root);
    state.ResumeTiming();

    auto [ok, text] = call(*lib.dispatcher, command, args_for(folder));

    state.PauseTiming();
    if (!ok || !accepted(text, n)) {
      state.SkipWithError((command + " replied " + text.substr(0, 200)).c_str());
    }
    lib.runtime->shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    state.ResumeTiming();
  }
  state.counters["files"] = n;
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace qv::bench
