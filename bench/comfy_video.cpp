// What a local video job's user waits for besides ComfyUI itself: turning a full-size photo
// into the PNG frame that is uploaded, and one status round trip against a ComfyUI whose
// history holds 500 entries (the job's prompt id known, or looked up by its request id).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "comfy/comfy_http.h"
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

}  // namespace

BENCHMARK_MAIN();
