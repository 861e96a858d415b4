// Reading a Codex run's JSON-line output: 50 MB of events (thread start, agent messages, errors,
// item updates) with other lines among them, as one long image run might print.
#include "providers/codex/codex_events.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string output_of_size(std::size_t bytes) {
  std::string out =
      R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})"
      "\n";
  const std::string lines[] = {
      R"({"type":"item.started","item":{"id":"item_1","type":"command_execution","command":"ls"}})",
      R"({"type":"item.completed","item":{"id":"item_2","type":"agent_message","text":"我已经把图片保存到 generated_images 文件夹，这是一只坐在窗台上的橘猫。"}})",
      "2026-12-14T10:00:00Z INFO codex_core: turn started",
      R"({"type":"error","message":"stream disconnected before completion; retrying 1/5"})",
      R"({"type":"turn.completed","usage":{"input_tokens":1200,"output_tokens":340}})",
  };
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += lines[i % 5];
    out += '\n';
  }
  return out;
}

void BM_ReadCodexOutput(benchmark::State& state) {
  const std::string output = output_of_size(50u << 20);
  for (auto _ : state) {
    qv::providers::codex::CodexEventReader reader;
    reader.read_all(output);
    benchmark::DoNotOptimize(reader.messages().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_ReadCodexOutput)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
