// A 200 MiB reference video put into an upload slot of the loopback HTTPS fake, streamed from
// its file. Reports MB/s and how far the peak resident memory rose above what the process held
// before (the file must not be read into memory).
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <future>
#include <random>

#include "bench/support/peak_rss.h"
#include "common/scratch_dir.h"
#include "fakes/cloud_backend/cloud_backend.h"
#include "fakes/https_server.h"
#include "providers/cloud/cloud_video.h"
#include "support/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::providers::cloud;

void BM_CloudReferenceUpload200MiB(benchmark::State& state) {
  qv::test::ScratchDir dir;
  qv::test::make_self_signed_certificate(dir / "cert.pem", dir / "cert.key");
  qv::test::FakeCloudBackend backend(dir / "cert.pem", dir / "cert.key");
  const std::uint64_t size = 200u << 20;
  {
    std::ofstream out(dir / "ref.mp4", std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<char> block(1u << 20);
    for (std::uint64_t done = 0; done < size; done += block.size()) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        auto v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  GenerateProxyClient client;
  client.extra_ca_file = dir / "cert.pem";
  const std::string path = (dir / "ref.mp4").string();
  const long before = qv::bench::peak_rss_kib();
  qv::Runtime rt(2, 2);
  for (auto _ : state) {
    std::promise<qv::Result<void>> done;
    auto future = done.get_future();
    rt.spawn([&]() -> boost::asio::awaitable<void> {
      done.set_value(co_await upload_reference_video(client, backend.upload_url("bench"), path,
                                                     size, "video/mp4"));
    });
    auto got = future.get();
    if (!got) {
      state.SkipWithError(qv::format_app_error(got.error()).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_rss_rise_MiB"] = double(qv::bench::peak_rss_kib() - before) / 1024.0;
}
BENCHMARK(BM_CloudReferenceUpload200MiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
