// Cost of the bound every command argument passes before it is parsed, on the largest arguments
// a user waits for: a pasted 50 MiB picture as a data URL (about 70 MB of text) and a selection
// of 100,000 asset ids; each next to the parse that follows it, for scale.
#include "lib/call_args_bound.h"

#include <benchmark/benchmark.h>

#include <string>

#include "support/json_parse.h"

namespace {

std::string data_url_args() {
  return R"({"dataUrl":"data:image/png;base64,)" + std::string(69'905'068, 'A') +
         R"(","fileName":"粘贴.png","projectId":null,"source":"clipboard"})";
}

std::string id_list_args() {
  std::string text = R"({"assetIds":[)";
  for (int i = 0; i < 100'000; ++i) {
    if (i > 0) text += ',';
    const std::string n = std::to_string(i);
    text += "\"01J" + std::string(23 - n.size(), '0') + n + "\"";
  }
  return text + R"(],"folderId":"f"})";
}

void BM_BoundDataUrl(benchmark::State& state) {
  const std::string text = data_url_args();
  for (auto _ : state) benchmark::DoNotOptimize(qv::lib::refuse_call_args_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoundDataUrl)->Unit(benchmark::kMillisecond);

void BM_ParseDataUrl(benchmark::State& state) {
  const std::string text = data_url_args();
  for (auto _ : state) benchmark::DoNotOptimize(qv::json::parse_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDataUrl)->Unit(benchmark::kMillisecond);

void BM_BoundIdList(benchmark::State& state) {
  const std::string text = id_list_args();
  for (auto _ : state) benchmark::DoNotOptimize(qv::lib::refuse_call_args_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoundIdList)->Unit(benchmark::kMillisecond);

void BM_ParseIdList(benchmark::State& state) {
  const std::string text = id_list_args();
  for (auto _ : state) benchmark::DoNotOptimize(qv::json::parse_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseIdList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
