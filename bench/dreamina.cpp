// What users wait for around the Dreamina CLI: the diagnostics' log scan over its full budget
// (24 files x 512 KiB, 60 hits), the redaction of 12 MiB of log text, and the health check, in
// full (version and user_credit through the launcher and the fake CLI) and from the cache.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/generation_host.h"
#include "fakes/dreamina/dreamina_sandbox.h"
#include "providers/dreamina/dreamina_account.h"
#include "providers/dreamina/redact.h"
#include "providers/dreamina/task_diagnostics.h"
#include "support/runtime.h"

namespace {

namespace fs = std::filesystem;
namespace jm = qv::providers::dreamina;

// Log text of the CLI's kind: requests with links and ids, some credential lines.
std::string log_text(std::size_t bytes, int hits, const std::string& id) {
  std::string out;
  int line = 0;
  const std::size_t every = hits > 0 ? bytes / static_cast<std::size_t>(hits) : bytes + 1;
  std::size_t next_hit = every / 2;
  while (out.size() < bytes) {
    if (hits > 0 && out.size() >= next_hit) {
      out += fmt::format(
          "2026-12-14T10:00:{:02}Z INFO [QueryResult] submit_id={} history: "
          "{{\"gen_status\":\"querying\",\"image_url\":\"https://cdn.example/{}.png\"}}\n",
          line % 60, id, line);
      --hits;
      next_hit += every;
    } else if (line % 17 == 0) {
      out += "2026-12-14T10:00:00Z DEBUG header Authorization: Bearer abcdef0123456789\n";
    } else {
      out += fmt::format(
          "2026-12-14T10:00:{:02}Z INFO request GET https://api.example/v1/task?id={} "
          "status=200 elapsed={}ms submit_id=other{}\n",
          line % 60, line, line % 900, line);
    }
    ++line;
  }
  return out;
}

void BM_ReadDreaminaLogs(benchmark::State& state) {
  qv::test::ScratchDir dir;
  for (int f = 0; f < 24; ++f) {
    qv::test::write_file(dir / fmt::format("dreamina.log.2026-12-{:02}", f + 1),
                         log_text(jm::kLogTailBytes, f < 20 ? 3 : 0, "TASK42"));
  }
  std::size_t entries = 0;
  for (auto _ : state) {
    auto scan = jm::read_dreamina_logs(dir.path(), "TASK42");
    entries = scan["entries"].size();
    benchmark::DoNotOptimize(scan);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ReadDreaminaLogs)->Unit(benchmark::kMillisecond);

void BM_RedactText(benchmark::State& state) {
  const std::string text = log_text(12u << 20, 0, "");
  for (auto _ : state) benchmark::DoNotOptimize(jm::redact_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactText)->Unit(benchmark::kMillisecond);

void BM_DreaminaHealth(benchmark::State& state) {
  const bool cached = state.range(0) == 1;
  qv::test::DreaminaSandbox box;
  box.scenario({{"version", {nlohmann::json::object()}},
                {"user_credit", {{{"stdout", R"({"total_credit": 1})"}}}}});
  qv::Runtime rt(2, 2);
  jm::DreaminaHealthCache cache;
  (void)qv::test::run_task(rt, jm::dreamina_health(cache, true, {}));
  for (auto _ : state) {
    auto health = qv::test::run_task(rt, jm::dreamina_health(cache, !cached, {}));
    benchmark::DoNotOptimize(health);
  }
  rt.shutdown();
}
BENCHMARK(BM_DreaminaHealth)->Arg(0)->Arg(1)->ArgNames({"cached"})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
