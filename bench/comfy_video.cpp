// What a local video job's user waits for besides ComfyUI itself: turning a full-size photo
// into the PNG frame that is uploaded, one status round trip against a ComfyUI whose history
// holds 500 entries (the job's prompt id known, or looked up by its request id), and the
// finished 500 MB video downloaded over loopback and imported (MB/s, and how far the peak
// resident memory rose beyond the fake's in-memory copy).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "comfy/comfy_http.h"
#include "comfy/comfy_video_job.h"
#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "core/comfy/job_record.h"
#include "fakes/comfy_server/comfy_server.h"
#include "media/image.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path& photo_24mp() {
  static const fs::path path = [] {
    auto p = fs::temp_directory_path() / "qv-bench-comfy-frame.jpg";
    if (!fs::exists(p)) {
      qv::platform::ProcessOptions o{
          .program = "ffmpeg",
          .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=6000x4000", "-frames:v",
                   "1", "-q:v", "3", p.string()}};
      (void)qv::platform::run_process(o, {.timeout = std::chrono::minutes(2)});
    }
    return p;
  }();
  return path;
}

void BM_FrameToPng(benchmark::State& state) {
  const auto& path = photo_24mp();
  for (auto _ : state) {
    auto picture = qv::media::decode_image_file(path);
    if (!picture) return state.SkipWithError("decode failed");
    auto png = qv::media::encode_png(*picture);
    if (!png) return state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(png->size());
  }
}
BENCHMARK(BM_FrameToPng)->Unit(benchmark::kMillisecond)->UseRealTime();

// One "status" worth of ComfyUI traffic: the queue, then the history by id or the last 500.
void BM_StatusRoundTrip(benchmark::State& state) {
  const bool known = state.range(0) == 1;
  qv::test::FakeComfyServer server;
  json history = json::object();
  for (int i = 0; i < 500; ++i) {
    const std::string id = "prompt-" + std::to_string(i);
    history[id] = {
        {"prompt",
         json::array(
             {i, id, json::object(), {{"quorvelle_request_id", "req-" + std::to_string(i)}}})},
        {"status", {{"status_str", "success"}, {"completed", true}}},
        {"outputs", {{"27", {{"images", json::array({{{"filename", "v.mp4"}}})}}}}}};
  }
  server.set("GET", "/queue", {.body = R"({"queue_running":[],"queue_pending":[]})"});
  server.set("GET", "/history?max_items=500", {.body = history.dump()});
  server.set("GET", "/history/prompt-499",
             {.body = json{{"prompt-499", history["prompt-499"]}}.dump()});
  auto client = *qv::comfy::build_comfy_http_client();
  for (auto _ : state) {
    (void)qv::comfy::send_comfy_request(client, {.url = server.endpoint() + "/queue"});
    auto h = qv::comfy::send_comfy_request(
        client,
        {.url = server.endpoint() + (known ? "/history/prompt-499" : "/history?max_items=500")});
    if (!h) return state.SkipWithError("request failed");
    bool found = false;
    for (const auto& [id, entry] : h->items()) {
      found = found || qv::core::comfy::read_comfy_request_id(entry["prompt"], "req-499");
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_StatusRoundTrip)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Starts the peak resident size over from the current one.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// A short real MP4 followed by a top-level "free" box that brings it to `size` bytes: players
// and the prober skip the box, and it costs no encoding time.
std::string padded_mp4(const fs::path& scratch, std::size_t size) {
  const auto small = scratch / "small.mp4";
  qv::platform::ProcessOptions o{
      .program = "ffmpeg",
      .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=24", "-t", "1",
               "-pix_fmt", "yuv420p", small.string()}};
  (void)qv::platform::run_process(o, {.timeout = std::chrono::minutes(2)});
  std::ifstream in(small, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty() || bytes.size() + 8 > size) return {};
  const auto box = static_cast<std::uint32_t>(size - bytes.size());
  bytes += {static_cast<char>(box >> 24), static_cast<char>(box >> 16), static_cast<char>(box >> 8),
            static_cast<char>(box)};
  bytes += "free";
  bytes.resize(size, '\0');
  return bytes;
}

// Serves the finished video from a child process, so the parent's memory is the program's
// alone; gives the child's pid and its endpoint, or no pid when the video could not be made.
std::pair<pid_t, std::string> serve_video(const fs::path& scratch, std::size_t size) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    qv::test::FakeComfyServer server;
    auto video = padded_mp4(scratch, size);
    if (video.size() != size) ::_exit(1);
    const json entry = {{"status", {{"status_str", "success"}, {"completed", true}}},
                        {"outputs",
                         {{"27",
                           {{"images", json::array({{{"filename", "Quorvelle_00001_.mp4"},
                                                     {"subfolder", "video/Quorvelle"},
                                                     {"type", "output"}}})}}}}}};
    server.set("GET", "/queue", {.body = R"({"queue_running":[],"queue_pending":[]})"});
    server.set("GET", "/history/p1", {.body = json{{"p1", entry}}.dump()});
    server.set("GET", "/view?filename=Quorvelle_00001_.mp4&subfolder=video%2FQuorvelle&type=output",
               {.body = std::move(video), .content_type = "video/mp4"});
    const std::string port = std::to_string(server.port());
    (void)!::write(fds[1], port.data(), port.size());
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char buf[16] = {};
  const auto n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  if (pid < 0 || n <= 0) return {-1, ""};
  return {pid, std::string("http://127.0.0.1:") + buf};
}

void BM_DownloadAndImport500MB(benchmark::State& state) {
  const std::size_t size = std::size_t{500} * 1000 * 1000;
  qv::test::ScratchDir scratch;
  const auto [pid, endpoint] = serve_video(scratch.path(), size);
  if (pid < 0) return state.SkipWithError("no server");
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  auto client = *qv::comfy::build_comfy_http_client();
  long rise = 0;
  for (auto _ : state) {
    state.PauseTiming();
    qv::test::TestLibrary lib;
    lib.add_project("proj");
    const std::string id = "0f8f1a2e-0000-4000-8000-00000000abcd";
    qv::comfy::ComfyJob job{.db = lib.db(),
                            .paths = lib.paths(),
                            .data_folder = nullptr,
                            .signed_in = [] { return std::optional<std::string>("user-1"); },
                            .client = client,
                            .request_id = id,
                            .account = "user-1",
                            .project_id = "proj",
                            .record_path = qv::core::comfy::comfy_job_record_path(lib.root(), id),
                            .record = {.account = "user-1",
                                       .project = "proj",
                                       .input = {.endpoint = endpoint},
                                       .prompt_id = "p1",
                                       .submitted = true}};
    fs::create_directories(job.record_path.parent_path());
    reset_peak_rss();
    const long before = peak_rss_kib();
    state.ResumeTiming();
    auto reply = qv::comfy::query_comfy_job(job);
    state.PauseTiming();
    if (!reply || reply->status != "done") {
      return state.SkipWithError(reply ? reply->message.c_str()
                                       : qv::format_app_error(reply.error()).c_str());
    }
    rise = std::max(rise, peak_rss_kib() - before);
    state.ResumeTiming();
  }
  state.counters["peak_rise_MiB"] = static_cast<double>(rise) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_DownloadAndImport500MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
