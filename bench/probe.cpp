// Probing one video: the MP4 boxes read in process against the helper roads (the program's
// own probe worker and FFprobe), on a 1080p, 20 s H.264 file made with ffmpeg at start.
#include "media/probe.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "media/tools.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

// Builds the three clips once and owns the directory that holds them. The MP4 must come first,
// because the Matroska and fragmented files are made from it by stream copy, so all three carry
// the same encoded streams and differ in container layout.
struct Fixture {
  fs::path dir;
  fs::path mp4, mkv, fragmented;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "qv-bench-probe-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the template is a mutable string
    // and not a constant.
    dir = ::mkdtemp(tmpl.data());
    mp4 = dir / "clip.mp4";
    mkv = dir / "clip.mkv";
    fragmented = dir / "fragmented.mp4";
    run({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-f", "lavfi", "-i", "sine=d=20",
         "-t", "20", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", mp4.string()});
    run({"-i", mp4.string(), "-c", "copy", mkv.string()});
    // The fragment duration is in microseconds, so 1000000 asks for one second. With `empty_moov`
    // the leading moov describes no samples, and the sample data is described by the fragments
    // that follow.
    run({"-i", mp4.string(), "-c", "copy", "-movflags",
         "frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000",
         fragmented.string()});
    // The helper is looked up beside the benchmark's own executable. When that path can't be
    // determined, no helper is set here.
    auto exe = qv::platform::current_executable();
    if (exe) qv::media::set_helper_executable(exe->parent_path() / "quorvelle_desktop");
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Runs ffmpeg with the shared quiet, overwrite-output options put before the caller's. A run
  // that can't start, or that ends unsuccessfully, aborts the program, since there would be
  // nothing valid to probe.
  static void run(std::vector<std::string> args) {
    qv::platform::ProcessOptions o;
    o.program = "ffmpeg";
    o.args = {"-v", "error", "-y"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    qv::platform::RunLimits limits;
    limits.timeout = std::chrono::minutes(5);
    auto r = qv::platform::run_process(o, limits);
    if (!r || !r->status.success()) std::abort();
  }
};

// The clips are made on the first call and shared by all the benchmarks after it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The callers evaluate `fixture()` to pass the path, so the clips exist before the loop starts and
// encoding isn't timed. A failed probe marks the benchmark as failed and leaves the loop before
// `m` is dereferenced.
void probe_file(benchmark::State& state, const fs::path& file) {
  for (auto _ : state) {
    auto m = qv::media::probe_media(file);
    if (!m) {
      state.SkipWithError(qv::format_app_error(m.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(m->duration);
  }
}

void BM_Mp4InProcess(benchmark::State& state) { probe_file(state, fixture().mp4); }
void BM_FragmentedMp4InProcess(benchmark::State& state) { probe_file(state, fixture().fragmented); }
// Not an MP4 container: goes through the program's own probe worker.
void BM_MkvProbeWorker(benchmark::State& state) { probe_file(state, fixture().mkv); }

// The FFprobe road exactly as the last fallback runs it.
void BM_Mp4Ffprobe(benchmark::State& state) {
  // The tool is resolved once outside the loop, so the timing covers running FFprobe and not
  // finding it.
  auto ffprobe = qv::media::resolve_media_tool(qv::media::MediaTool::FFprobe);
  if (!ffprobe) {
    state.SkipWithError("ffprobe not found");
    return;
  }
  for (auto _ : state) {
    qv::platform::ProcessOptions cmd;
    cmd.program = *ffprobe;
    cmd.args = {
        "-v",  "error",         "-select_streams",
        "v:0", "-show_entries", "stream=width,height:stream_side_data=rotation:format=duration",
        "-of", "json",          fixture().mp4.string()};
    auto out = qv::media::run_probe_command(cmd);
    if (!out) {
      state.SkipWithError(qv::format_app_error(out.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(out->size());
  }
}

BENCHMARK(BM_Mp4InProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FragmentedMp4InProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MkvProbeWorker)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp4Ffprobe)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
