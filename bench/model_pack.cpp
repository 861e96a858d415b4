// The local model pack's pinned download of 1 GiB from the loopback HTTPS fake (digest in the
// same pass, then the rename), next to `curl -o` plus `sha256sum` of the same file; the digest
// check of a 1 GiB file next to `sha256sum`; and how long a stop takes to come back while the
// headers are held and while the body stalls. Reports MB/s and the CPU seconds of the whole
// process (the fake's TLS included) per run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <random>
#include <thread>

#include "common/digest.h"
#include "common/scratch_dir.h"
#include "fakes/https_server.h"
#include "platform/process.h"
#include "providers/llama/pinned_download.h"
#include "support/runtime.h"

namespace {

namespace fs = std::filesystem;
using qv::providers::llama::PinnedFile;
// 1,073,741,824 bytes, used alike for the served body, the pin's size and the throughput figures.
constexpr std::size_t kSize = std::size_t{1} << 30;

// The fixed seed gives the same bytes, and so the same digest, each time the program runs.
std::string random_bytes(std::size_t size) {
  std::string body(size, '\0');
  std::mt19937_64 rng(7);
  // Fills eight bytes at a time and leaves a shorter tail as zeros: for size 20 it writes at 0 and
  // 8, and bytes 16 to 19 stay zero. kSize is a multiple of eight, so it has no such tail.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    auto v = rng();
    std::memcpy(body.data() + i, &v, 8);
  }
  return body;
}

// User plus system time as one number: 1.5 s and 2.25 s give 3.75. The totals only ever grow, so
// callers take the difference of two readings. RUSAGE_CHILDREN counts only children that have
// ended and been waited for.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The server is optional because it can start only once the certificate files exist, which is in
// the constructor's body. The folder is declared first and therefore outlives the server.
struct Fixture {
  qv::test::ScratchDir dir;
  std::optional<qv::test::FakeHttpsServer> server;
  PinnedFile pin;
  Fixture() {
    qv::test::make_self_signed_certificate(dir / "cert.pem", dir / "key.pem");
    server.emplace(dir / "cert.pem", dir / "key.pem");
    std::string body = random_bytes(kSize);
    // The digest and the reference copy must be taken before the body is moved into the server,
    // which leaves this string without its content.
    pin = {server->base_url() + "/model.gguf", "model.gguf", qv::test::sha256_hex(body), kSize};
    qv::test::write_file(dir / "reference", body);
    server->set("/model.gguf", {.body = std::move(body), .piece_bytes = 1u << 20});
    fs::create_directories(dir / "models");
  }
};

// Built on the first call and shared by the four 1 GiB benchmarks. Each calls it ahead of its
// loop, so the costly setup is never timed, and a run filtered to the stop benchmark does without
// it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PinnedDownload1GiB(benchmark::State& state) {
  auto& f = fixture();
  qv::Runtime runtime(2, 2);
  std::atomic<bool> stop{false};
  // The fake's certificate is self-signed, so the client is given that same certificate to check
  // the server against.
  auto client = qv::providers::llama::build_model_download_client(f.dir / "cert.pem").value();
  double cpu = 0;
  for (auto _ : state) {
    // Clears the previous iteration's result, so that each one has the whole file to fetch. The
    // removal counts towards wall time but comes before the first CPU reading.
    fs::remove(f.dir / "models/model.gguf");
    const double before = cpu_seconds(RUSAGE_SELF);
    auto got = boost::asio::co_spawn(runtime.executor(),
                                     qv::providers::llama::download_pinned_file(
                                         f.dir / "models", f.pin, stop, {}, client),
                                     boost::asio::use_future)
                   .get();
    cpu += cpu_seconds(RUSAGE_SELF) - before;
    if (!got) state.SkipWithError(got.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["cpu_s_per_run"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PinnedDownload1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlThenSha256sum1GiB(benchmark::State& state) {
  auto& f = fixture();
  double cpu = 0;
  for (auto _ : state) {
    fs::remove(f.dir / "curl.out");
    // curl and sha256sum spend their time in child processes while the fake's TLS runs in this
    // one, so both totals are needed to compare with the pinned download. Children from earlier
    // iterations are in both readings and cancel out.
    const double before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    qv::platform::ProcessOptions curl{.program = "curl",
                                      .args = {"-sS", "--cacert", (f.dir / "cert.pem").string(),
                                               "-o", (f.dir / "curl.out").string(), f.pin.url}};
    auto c = qv::platform::run_process(curl, {.timeout = std::chrono::minutes(10)});
    qv::platform::ProcessOptions sum{.program = "sha256sum",
                                     .args = {(f.dir / "curl.out").string()}};
    // The digest is read from the command's output, so that has to be piped; curl writes to a file
    // and needs no pipe.
    sum.stdout_mode = qv::platform::Stdio::Pipe;
    auto s = qv::platform::run_process(sum, {.timeout = std::chrono::minutes(10)});
    cpu += cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - before;
    // sha256sum prints the digest followed by the file name, hence the comparison of the beginning
    // only.
    if (!c || !c->status.success() || !s || !s->out.starts_with(f.pin.sha256)) {
      state.SkipWithError("curl or sha256sum failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["cpu_s_per_run"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CurlThenSha256sum1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_VerifyFileSha256_1GiB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Reads the fixture's reference copy from disk, so neither network nor TLS is in this figure.
    auto r = qv::providers::llama::verify_file_sha256(f.dir / "reference", f.pin.sha256);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_VerifyFileSha256_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sha256sum1GiB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Starting the process is part of the time here, unlike in the in-process check it is compared
    // with.
    qv::platform::ProcessOptions sum{.program = "sha256sum",
                                     .args = {(f.dir / "reference").string()}};
    sum.stdout_mode = qv::platform::Stdio::Pipe;
    auto s = qv::platform::run_process(sum, {.timeout = std::chrono::minutes(10)});
    if (!s || !s->out.starts_with(f.pin.sha256)) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Sha256sum1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// From the stop flag to the download's return; arg 0: headers held, 1: body stalled. The fake
// serves one connection at a time and holds a stalled one until it goes, so each run has its own.
void BM_StopLatency(benchmark::State& state) {
  qv::test::ScratchDir dir;
  qv::test::make_self_signed_certificate(dir / "cert.pem", dir / "key.pem");
  const bool stalled = state.range(0) == 1;
  // Ten times the 100,000 bytes sent before the stall, so the download is still far from complete
  // when it is stopped.
  const std::string body(1'000'000, 'x');
  qv::Runtime runtime(2, 2);
  auto client = qv::providers::llama::build_model_download_client(dir / "cert.pem").value();
  for (auto _ : state) {
    qv::test::FakeHttpsServer server(dir / "cert.pem", dir / "key.pem");
    if (stalled) {
      server.set("/f", {.body = body, .stall_after = 100'000});
    } else {
      server.set("/f", {.hold = true});
    }
    PinnedFile pin{server.base_url() + "/f", "f", qv::test::sha256_hex(body), body.size()};
    // The flag lives for one iteration and is shared with the running download, so f.get() must
    // return before the iteration ends.
    std::atomic<bool> stop{false};
    // A partial file left by the run before could already have 100,000 bytes and would end the
    // wait below too early.
    fs::remove(dir / "f.part");
    auto f = boost::asio::co_spawn(
        runtime.executor(),
        qv::providers::llama::download_pinned_file(dir.path(), pin, stop, {}, client),
        boost::asio::use_future);
    std::error_code ec;
    // Waits until the download has reached the state to be measured: the partial file holds all
    // that was sent, or the request has arrived. For a file that does not exist yet, file_size
    // returns the largest possible value and sets ec, so the size test alone would end the wait;
    // the check of ec keeps it going.
    while (stalled ? fs::file_size(dir / "f.part", ec) < 100'000 || ec
                   : server.requests().empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Gives the download time to settle into waiting, so the stop does not meet it while it is
    // still handling the last bytes or the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(stalled ? 300 : 50));
    const auto t0 = std::chrono::steady_clock::now();
    stop = true;
    (void)f.get();
    // Only the span from setting the flag to the download's return is reported; starting the
    // server, polling and settling stay out. It takes effect through UseManualTime in the
    // registration.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_StopLatency)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
