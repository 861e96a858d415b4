// Looking for ComfyUI's models in a folder tree at the search's bounds: 64 folders of 64
// folders below "models", three model names that are nowhere, so every search spends its whole
// folder budget. Reports the time of one installation check and the folders it looked at.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/comfy/discovery.h"

namespace {

namespace fs = std::filesystem;

// The installation with its model tree, made once and removed when the program ends.
struct Tree {
  Tree() : root(fs::temp_directory_path() / ("qv-bench-comfy-tree-" + std::to_string(::getpid()))) {
    const auto app = root / "ComfyUI";
    for (std::size_t a = 0; a < 64; ++a) {
      for (std::size_t b = 0; b < 64; ++b) {
        fs::create_directories(app / "models" / ("d" + std::to_string(a)) /
                               ("e" + std::to_string(b)));
      }
    }
    std::ofstream(app / "main.py") << "# main\n";
    std::ofstream(app / "folder_paths.py") << "# paths\n";
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

const Tree& tree() {
  static const Tree t;
  return t;
}

constexpr std::string_view kMissing[] = {"a.safetensors", "b.safetensors", "c.safetensors"};

void BM_FindComfyInTreeAtBounds(benchmark::State& state) {
  const auto& root = tree().root;
  for (auto _ : state) {
    auto found = qv::core::comfy::find_comfy_python(root, {}, std::nullopt, kMissing);
    if (!found || found->models_found != 0) return state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(found);
  }
  state.counters["folders"] = static_cast<double>(qv::core::comfy::kModelSearchBudget * 3);
}
BENCHMARK(BM_FindComfyInTreeAtBounds)->Unit(benchmark::kMillisecond)->UseRealTime();

// One name's search alone, to see the budget, not the tree, bounds it.
void BM_FindModelFileBudget(benchmark::State& state) {
  const auto models = tree().root / "ComfyUI" / "models";
  std::uint32_t visited = 0;
  for (auto _ : state) {
    std::uint32_t budget = qv::core::comfy::kModelSearchBudget;
    const bool hit = qv::core::comfy::find_model_file(models, kMissing[0],
                                                      qv::core::comfy::kModelSearchDepth, budget);
    if (hit) return state.SkipWithError("found a missing file");
    visited = qv::core::comfy::kModelSearchBudget - budget;
  }
  state.counters["visited"] = visited;
}
BENCHMARK(BM_FindModelFileBudget)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
