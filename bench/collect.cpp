// The collect server as the extension sees it: saves per second of 200 KB JPEGs on one
// connection, one batch of 100 items, and one 50 MiB blob (time and the process's peak memory,
// which should grow by about one frame, not several copies of it).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "collect/ws_server/collect_save.h"
#include "collect/ws_server/collect_server.h"
#include "common/pictures.h"
#include "common/test_library.h"
#include "fakes/image_host/image_host.h"
#include "platform/allocator.h"

namespace {

using namespace qv;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Initialised before main runs, so the tuning is in place before any benchmark allocates; the
// comma expression only gives the call a value to store.
const bool kAllocatorTuned = (platform::tune_allocator_for_pictures(), true);

// Discards events and naming requests, so the timings hold the server's own work and no host's.
class NullHost final : public collect::CollectHost {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  void schedule_auto_name(const core::assets::Asset&) override {}
};

// A fresh library, the picture host and the server; one extension connection.
struct Rig {
  test::TestLibrary lib;
  test::ImageHost images;
  // Declared after the library and the picture host, so it is destroyed before them; tasks on it
  // may use both.
  Runtime rt{4, 8};
  // Never run: the client side uses blocking calls only, and the context is there because the
  // socket needs one.
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  Rig() {
    collect::CollectState state;
    state.host = std::make_shared<NullHost>();
    state.paths = std::make_shared<core::assets::LibraryPaths>(lib.paths());
    state.db = lib.shared();
    auto client = std::make_shared<collect::CollectDownloadClient>(
        collect::default_collect_download_client());
    client->uses_proxy = [](std::string_view) { return false; };
    // Any host name resolves to one fixed address from a documentation range, so the made-up image
    // host needs no DNS. The hook below then sends the connection to the loopback picture host.
    client->resolve = [](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"203.0.113.5"};
    };
    client->test_connect_to = [port = images.port()](const std::string&, std::uint16_t) {
      return std::optional<std::string>(fmt::format("127.0.0.1:{}", port));
    };
    state.client = client;
    state.extension = std::make_shared<collect::ExtensionStatus>();
    state.active_project = std::make_shared<core::projects::ActiveProjectState>();
    std::promise<std::optional<std::uint16_t>> started;
    auto f = started.get_future();
    collect::CollectServerOptions options;
    options.port = 0;
    // The callback refers to a local promise, which is alive for as long as it is needed because
    // the constructor waits on its future before going on. With port 0 the system picks a free
    // port, and this is how the client learns it.
    options.on_started = [&started](std::optional<std::uint16_t> p) { started.set_value(p); };
    rt.spawn(collect::start_collect_ws_server(rt, state, options));
    const auto port = f.get();
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), *port));
    ws.handshake(fmt::format("127.0.0.1:{}", *port), "/ws");
    // Zero lifts Beast's limit on the size of an incoming message.
    ws.read_message_max(0);
  }
  // Stops the runtime while the library, the picture host and the socket still exist; members are
  // destroyed only after this body.
  ~Rig() { rt.shutdown(); }

  // Sends one text message and blocks until one whole message comes back, so it suits only
  // requests that are answered exactly once.
  std::string send(const std::string& text) {
    ws.text(true);
    ws.write(boost::asio::buffer(text));
    boost::beast::flat_buffer b;
    ws.read(b);
    return boost::beast::buffers_to_string(b.data());
  }
};

// Distinct 200 KB-class JPEGs, made once.
const std::vector<std::string>& jpegs() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    // 120 pictures, each with its own seed, are more than the 100 saves or batch items any
    // benchmark here asks for, so none repeats within a library.
    for (int i = 0; i < 120; ++i)
      out.push_back(test::photo_bytes(480, 360, 1000 + i, test::ImageFormat::Jpeg));
    return out;
  }();
  return all;
}

void BM_SavePerMessage(benchmark::State& state) {
  Rig rig;
  const auto& pics = jpegs();
  for (std::size_t i = 0; i < pics.size(); ++i)
    rig.images.serve(fmt::format("{}.jpg", i), "image/jpeg", pics[i]);
  std::size_t i = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    const std::string reply = rig.send(
        nlohmann::json{{"type", "save"},
                       {"url", fmt::format("http://img.example.test/file/{}.jpg", i % pics.size())}}
            .dump());
    if (reply.find("\"ok\":true") == std::string::npos) state.SkipWithError(reply.c_str());
    bytes += static_cast<std::int64_t>(pics[i % pics.size()].size());
    ++i;
  }
  state.SetBytesProcessed(bytes);
  // The rate divides the number of saves by the elapsed time, which is wall time here because of
  // UseRealTime. The server works on other threads, so the CPU time of this one would miss most of
  // it.
  state.counters["saves/s"] =
      benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
  state.counters["jpeg_kb"] = static_cast<double>(pics[0].size()) / 1024.0;
}
BENCHMARK(BM_SavePerMessage)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Batch100(benchmark::State& state) {
  for (auto _ : state) {
    // A new library for each batch keeps its pictures from being there already. Building it is not
    // counted, since only the time passed to SetIterationTime is.
    Rig rig;
    const auto& pics = jpegs();
    nlohmann::json items = nlohmann::json::array();
    for (std::size_t i = 0; i < 100; ++i) {
      rig.images.serve(fmt::format("{}.jpg", i), "image/jpeg", pics[i]);
      items.push_back(
          {{"media_url", fmt::format("http://img.example.test/file/{}.jpg", i)}, {"index", i}});
    }
    const std::string msg = nlohmann::json{{"type", "save_batch"}, {"items", items}}.dump();
    const auto start = std::chrono::steady_clock::now();
    const auto reply = nlohmann::json::parse(rig.send(msg));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // A batch can be answered with some items unsaved, so the count is compared with the full 100.
    if (reply["saved"] != 100) state.SkipWithError(reply.dump().c_str());
  }
}
BENCHMARK(BM_Batch100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux gives this in KiB. It is a high-water mark that never falls, so a difference shows only
  // growth beyond the earlier peak.
  return u.ru_maxrss;
}

void BM_Blob50MiB(benchmark::State& state) {
  // A noise PNG just under 50 MiB: it does not compress, so the frame is the whole limit.
  static const std::string png = [] {
    std::string p = test::photo_bytes(4100, 4100, 77, test::ImageFormat::Png);
    return p;
  }();
  // Taken after the PNG exists, so the client's own copy of the picture is not counted as growth.
  const long before = peak_rss_kb();
  for (auto _ : state) {
    Rig rig;
    const auto start = std::chrono::steady_clock::now();
    rig.ws.text(true);
    // The text message announces the blob and the binary message carries it; the single reply is
    // read only after both.
    rig.ws.write(boost::asio::buffer(
        std::string(R"({"type":"save_blob","url":"https://x.example/big.png"})")));
    rig.ws.binary(true);
    rig.ws.auto_fragment(true);
    // With automatic fragmenting the picture leaves in pieces bounded by this 8 MiB buffer. Client
    // and server share the process, so the buffer counts towards the reported growth.
    rig.ws.write_buffer_bytes(8 << 20);
    rig.ws.write(boost::asio::buffer(png));
    boost::beast::flat_buffer b;
    rig.ws.read(b);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const std::string reply = boost::beast::buffers_to_string(b.data());
    if (reply.find("\"ok\":true") == std::string::npos) state.SkipWithError(reply.c_str());
  }
  state.counters["blob_mib"] = static_cast<double>(png.size()) / (1 << 20);
  state.counters["peak_rss_growth_mib"] = static_cast<double>(peak_rss_kb() - before) / 1024.0;
}
BENCHMARK(BM_Blob50MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
