// A 500 MiB cloud video result fetched over loopback HTTPS and verified (size and SHA-256)
// before it appears in its folder. Reports MB/s and how far the peak resident memory rose above
// what the process held before the download (the server's in-memory copy is already there).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <future>
#include <random>

#include "bench/support/peak_rss.h"
#include "common/digest.h"
#include "common/scratch_dir.h"
#include "fakes/https_server.h"
#include "providers/cloud/job_poll.h"
#include "support/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::providers::cloud;

void BM_CloudVideoDownload500MiB(benchmark::State& state) {
  qv::test::ScratchDir dir;
  qv::test::make_self_signed_certificate(dir / "cert.pem", dir / "cert.key");
  qv::test::FakeHttpsServer server(dir / "cert.pem", dir / "cert.key");
  const std::size_t size = 500u << 20;
  std::string body(size, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    auto v = rng();
    std::memcpy(body.data() + i, &v, 8);
  }
  const std::string hex = qv::test::sha256_hex(body);
  server.set("/v.mp4", qv::test::FakeResponse{.body = std::move(body), .piece_bytes = 1u << 20});

  GenerateProxyClient client;
  client.extra_ca_file = dir / "cert.pem";
  client.temp_root = dir.path();
  CloudArtifact artifact{server.base_url() + "/v.mp4", "video/mp4", size, hex};
  const long before = qv::bench::peak_rss_kib();
  qv::Runtime rt(2, 2);
  for (auto _ : state) {
    std::promise<qv::Result<CloudDownload>> done;
    auto future = done.get_future();
    rt.spawn([&]() -> boost::asio::awaitable<void> {
      done.set_value(co_await download_cloud_result(client, artifact, "bench"));
    });
    auto got = future.get();
    if (!got) {
      state.SkipWithError(qv::format_app_error(got.error()).c_str());
      break;
    }
    fs::remove_all(got->folder);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_rss_rise_MiB"] = double(qv::bench::peak_rss_kib() - before) / 1024.0;
}
BENCHMARK(BM_CloudVideoDownload500MiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
