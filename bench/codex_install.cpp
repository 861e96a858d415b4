// A 100 MB standalone install of the Codex CLI from a loopback registry: download, digest,
// unpack, swap and the check of the installed CLI. Reports how far the peak resident memory rose
// above what the process held before the install (the registry's copy of the tarball included
// there), and how many progress events the install sent.
#include <benchmark/benchmark.h>

#include <fstream>
#include <future>
#include <mutex>

#include "common/build_paths.h"
#include "fakes/codex/codex_sandbox.h"
#include "fakes/npm/npm_registry.h"
#include "platform/process.h"
#include "providers/codex/codex_installer.h"
#include "support/runtime.h"

namespace {

namespace fs = std::filesystem;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// A tarball of the fake CLI and `bytes` of incompressible data, written by Python's tarfile.
std::string big_package(const fs::path& dir, std::size_t bytes) {
  const fs::path out = dir / "big.tgz";
  qv::platform::ProcessOptions o;
  o.program = "python3";
  o.args = {"-c", R"(
import io, os, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz", compresslevel=1) as tar:
    cli = open(sys.argv[2], "rb").read()
    info = tarfile.TarInfo("package/vendor/x86_64-unknown-linux-musl/bin/codex")
    info.mode, info.size = 0o755, len(cli)
    tar.addfile(info, io.BytesIO(cli))
    info = tarfile.TarInfo("package/vendor/blob.bin")
    info.size = int(sys.argv[3])
    tar.addfile(info, io.BytesIO(os.urandom(info.size)))
)",
            out.string(), (fs::path(QV_SOURCE_DIR) / "tests/fakes/codex/codex").string(),
            std::to_string(bytes)};
  qv::platform::RunLimits limits;
  limits.timeout = std::chrono::minutes(5);
  (void)qv::platform::run_process(o, limits);
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_Install100MB(benchmark::State& state) {
  qv::test::CodexSandbox box;
  box.set_env("QUORVELLE_CODEX_BINARY", nullptr);
  qv::test::FakeNpmRegistry registry(box.scratch().path());
  {
    std::string tgz = big_package(box.scratch().path(), 100u << 20);
    registry.serve_release("", "1.2.3", {.body = std::move(tgz), .piece_bytes = 1u << 20});
  }
  qv::providers::codex::CodexInstallConfig config;
  config.registries = {registry.base()};
  config.extra_ca_file = registry.ca_file();
  qv::providers::codex::CodexSetup setup;
  qv::Runtime rt(2, 2);
  std::mutex mu;
  int events = 0;
  int percent_lines = 0;
  auto emit = [&](std::string_view name, nlohmann::json payload) {
    std::lock_guard lock(mu);
    if (name != "codex://setup-progress") return;
    ++events;
    if (payload["line"].get<std::string>().starts_with("下载中")) ++percent_lines;
  };
  long rise = 0;
  bool ok = false;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak at the current size
    const long before = status_kib("VmRSS:");
    std::promise<bool> done;
    rt.spawn([&]() -> boost::asio::awaitable<void> {
      auto run = qv::providers::codex::codex_install(setup, emit, config);
      auto r = co_await std::move(run);
      done.set_value(r && r->ok);
    });
    ok = done.get_future().get();
    rise = status_kib("VmHWM:") - before;
  }
  rt.shutdown();
  state.counters["ok"] = ok;
  state.counters["peak_rise_MiB"] = static_cast<double>(rise) / 1024.0;
  state.counters["progress_events"] = events;
  state.counters["percent_lines"] = percent_lines;
}
BENCHMARK(BM_Install100MB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
