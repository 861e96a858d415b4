// A pinned ComfyUI file fetched from the loopback HTTPS fake (as the model hub, through
// connect-to) into its partial file, verified and moved into place; and the digest alone over
// a file on disk. Reports MB/s, and how far the peak resident memory rose during the download
// (the server's in-memory copy is already there before).
#include "comfy/comfy_download.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <fstream>
#include <random>

#include "common/digest.h"
#include "common/scratch_dir.h"
#include "fakes/comfy_download/account.h"
#include "fakes/https_server.h"
#include "platform/process.h"
#include "support/runtime.h"

namespace {

namespace stdfs = std::filesystem;
// Runs a whole download through the program's own clients, and the file digest by itself. The
// download case derives the pinned row's size and digest from the random body it then serves,
// starts the coroutine on a runtime and blocks on its future. The digest cases go straight to
// sha256_file_hex, over random bytes and over a sparse file. Each case has its own scratch
// directory, so no files pass from one to another.
constexpr std::size_t kSize = std::size_t{256} << 20;

// Takes the first status line that starts with field and parses the rest: stol skips the blanks
// and stops at the unit, so "VmHWM:   1234 kB" gives 1234. Without a match the result is -1.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// The fixed seed gives the same bytes on every run. They are filled eight at a time, so a size
// that is no multiple of 8 would end in up to seven zero bytes.
std::string random_bytes(std::size_t size) {
  std::string body(size, '\0');
  std::mt19937_64 rng(11);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    auto v = rng();
    std::memcpy(body.data() + i, &v, 8);
  }
  return body;
}

void BM_PinnedDownloadFromHub256MiB(benchmark::State& state) {
  qv::test::ScratchDir dir;
  qv::test::make_self_signed_certificate(dir / "cert.pem", dir / "key.pem", {"hub.test"});
  qv::test::FakeHttpsServer server(dir / "cert.pem", dir / "key.pem");
  std::string body = random_bytes(kSize);
  // Size and digest must be settled before the body is moved into the server's response below.
  qv::core::comfy::PinnedFile row{"models/vae/bench_video_vae.safetensors", kSize,
                                  qv::test::sha256_hex(body),
                                  qv::core::comfy::HubSource{"o/r", "1"}};
  const auto hub_url = qv::core::comfy::pinned_hub_url(row, "https://hub.test").value();
  // The response is registered by path alone, so the 16 characters of the origin are cut off.
  server.set(hub_url.substr(std::string("https://hub.test").size()),
             qv::test::FakeResponse{.body = std::move(body), .piece_bytes = 1u << 20});
  const std::string port = server.base_url().substr(server.base_url().rfind(':') + 1);
  // Connections meant for hub.test:443 go to the local port instead, while the URL keeps the host
  // name the certificate was made for.
  qv::comfy::DownloadNetOptions net{dir / "cert.pem", {"hub.test:443:127.0.0.1:" + port}};

  qv::Runtime runtime(2, 2);
  auto job = std::make_shared<qv::core::comfy::ComfySetupJob>();
  job->try_start("user-1", {});
  // VmHWM is a high-water mark that does not fall, so it is read once the body and server exist;
  // the later difference is what the passes added to that peak.
  const long before = status_kib("VmHWM:");
  for (auto _ : state) {
    // Each pass must begin without the file the one before it installed.
    stdfs::remove_all(dir / "install");
    qv::comfy::ComfyDownloadArgs a;
    a.install_dir = dir / "install";
    a.row = row;
    a.package_id = "bench";
    a.cancel = std::make_shared<std::atomic<bool>>(false);
    a.account_id = "user-1";
    a.account = std::make_shared<qv::test::SwitchableAccount>("user-1");
    a.job = job;
    a.storage = qv::comfy::build_storage_client(net);
    a.hub_url = hub_url;
    a.download = qv::comfy::build_download_client("hub.test", net);
    // The arguments move into the coroutine, so they are built anew in every pass.
    auto f = boost::asio::co_spawn(runtime.executor(), qv::comfy::download_comfy_file(std::move(a)),
                                   boost::asio::use_future);
    auto got = f.get();
    if (!got) {
      state.SkipWithError(qv::format_app_error(got.error()).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_rise_MiB"] = double(status_kib("VmHWM:") - before) / 1024.0;
}
// Wall time is the measure because the benchmark's thread mostly waits in f.get() while the
// runtime does the work.
BENCHMARK(BM_PinnedDownloadFromHub256MiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_Sha256FileHex1GiB(benchmark::State& state) {
  qv::test::ScratchDir dir;
  const std::size_t size = std::size_t{1} << 30;
  {
    // The enclosing block closes the stream, so the last buffered bytes are in the file before it
    // is hashed.
    std::ofstream out(dir / "f.bin", std::ios::binary);
    const std::string piece = random_bytes(std::size_t{64} << 20);
    // Sixteen writes of the same 64 MiB piece make 1 GiB; the size has to stay a multiple of the
    // piece, or the file would overshoot it.
    for (std::size_t n = 0; n < size; n += piece.size()) out.write(piece.data(), piece.size());
  }
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    auto digest = qv::comfy::sha256_file_hex(dir / "f.bin", cancel);
    if (!digest) {
      state.SkipWithError(qv::format_app_error(digest.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Sha256FileHex1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A 4 GiB sparse file: reading it costs no disk, so this is the hashing and read loop alone,
// digested by the program (arg 0) and by coreutils' sha256sum (arg 1) for comparison.
void BM_Sha256Sparse4GiB(benchmark::State& state) {
  qv::test::ScratchDir dir;
  const std::uintmax_t size = std::uintmax_t{4} << 30;
  const auto file = dir / "sparse.bin";
  // resize_file needs an existing file, so an empty one is made first; the grown part reads as
  // zeros.
  std::ofstream(file, std::ios::binary).close();
  stdfs::resize_file(file, size);
  std::atomic<bool> cancel{false};
  std::string digest;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      auto own = qv::comfy::sha256_file_hex(file, cancel);
      if (!own) return state.SkipWithError(qv::format_app_error(own.error()).c_str());
      digest = *own;
    } else {
      qv::platform::ProcessOptions o{.program = "sha256sum", .args = {file.string()}};
      o.stdout_mode = qv::platform::Stdio::Pipe;
      auto r = qv::platform::run_process(o, {.timeout = std::chrono::minutes(5)});
      if (!r || !r->status.success()) return state.SkipWithError("sha256sum failed");
      // sha256sum prints the 64 hex digits first, then the file name.
      digest = r->out.substr(0, 64);
    }
  }
  // The label shows both sides agree on the digest.
  state.SetLabel(digest.substr(0, 16));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Sha256Sparse4GiB)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
