// Local agent card runs: the event pump's line handler over 50 MB of JSON lines with 10,000
// progress changes, the progress reply at its 4,000,000-byte limit, the image attachments of one
// request at the 64 MiB limit, a card start up to the hand-over to the CLI, and the check of four
// delivered 16 MiB images before their import beside a bare decode of the same files.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/local_agents/virid_od/attachments.h"
#include "core/local_agents/virid_od/card_images.h"
#include "core/local_agents/virid_od/card_replies.h"
#include "core/local_agents/virid_od/card_start.h"
#include "core/local_agents/virid_od/codex/card_progress.h"
#include "core/local_agents/virid_od/folders.h"
#include "generation/provider_table.h"
#include "media/image.h"
#include "providers/codex/card_pump.h"
#include "support/files.h"

namespace {
namespace fs = std::filesystem;
using namespace qv;
namespace vod = qv::core::local_agents::virid_od;

// Thirteen digits, a dash and a UUID, the same shape that BM_CardStartPrepare builds. It serves as
// a folder name and as a file name below.
constexpr const char* kId = "1734300000000-0f8fad5b-d9cb-469f-a165-70867728950e";

// The process id keeps parallel runs apart, but all Scratch objects of one process share the same
// folder, and the first to be destroyed empties it for the others.
struct Scratch {
  fs::path dir;
  Scratch() {
    dir = fs::temp_directory_path() / ("qv-bench-local-agents-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~Scratch() {
    // The error_code overload does not throw on a failed removal; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes can be read back as soon
  // as write returns.
  std::ofstream(p, std::ios::binary) << bytes;
}

// 50 MB of lines: 10,000 progress changes (started/completed tool steps and messages), the
// rest agent reasoning and plain text that give no public event.
std::vector<std::string> pump_lines() {
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  std::string filler(4000, 'r');
  int changes = 0;
  // Changes take the even positions until 10,000 are used, so the first 20,000 lines alternate.
  // With reasoning lines of just over 4,000 bytes these come to about 41 MB, so all changes fit
  // before the limit; a much longer filler would cut them off.
  while (bytes < 50'000'000) {
    std::string line;
    if (changes < 10'000 && lines.size() % 2 == 0) {
      // Two successive numbers make one step: 6 starts c3 and 7 completes it.
      int n = changes++;
      line = n % 2 == 0 ? R"({"type":"item.started","item":{"id":"c)" + std::to_string(n / 2) +
                              R"(","type":"command_execution","command":"ls"}})"
                        : R"({"type":"item.completed","item":{"id":"c)" + std::to_string(n / 2) +
                              R"(","type":"command_execution","exit_code":0}})";
    } else {
      line = R"({"type":"item.completed","item":{"type":"reasoning","text":")" + filler + "\"}}";
    }
    // The extra byte stands for the newline, which the stored line does not carry.
    bytes += line.size() + 1;
    lines.push_back(std::move(line));
  }
  return lines;
}

void BM_PumpLineHandler50MB(benchmark::State& state) {
  Scratch s;
  auto lines = pump_lines();
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  for (auto _ : state) {
    // A fresh state for each iteration, so that no steps carry over from the one before.
    providers::codex::CardPumpState pump;
    pump.card_folder = s.dir;
    pump.session_file = s.dir / "session.json";
    pump.env = &files::real_file_env();
    // A clock that stands still gives every run the same times.
    pump.now_ms = [] { return std::uint64_t{1}; };
    for (const auto& l : lines) {
      auto r = providers::codex::handle_card_event_line(pump, l);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_PumpLineHandler50MB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ProgressReplyAtLimit(benchmark::State& state) {
  Scratch s;
  auto card = vod::agent_ds_inbox_dir(s.dir) / "codex" / kId;
  write(card / "request.json", "{}");
  std::vector<vod::PublicEvent> list;
  std::string text;
  // Each character takes three bytes in UTF-8, so one text has 12,000 bytes and the 200 events
  // carry 2,400,000, which leaves room for the padding.
  for (int i = 0; i < 4000; ++i) text += "汉";
  for (int i = 0; i < 200; ++i)
    list.push_back({"m" + std::to_string(i), "message", text, "done", 1});
  (void)vod::write_public_progress(files::real_file_env(), card, list);
  auto size = fs::file_size(card / "public-progress.json");
  // Padded with white space up to the limit.
  std::string bytes;
  {
    // The inner block closes the reading stream before the same file is written again.
    std::ifstream f(card / "public-progress.json", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  // White space after the JSON value keeps it valid. The size is unsigned, so the file must not
  // already exceed 4,000,000 bytes, or the subtraction would wrap to a huge count.
  bytes.append(4'000'000 - size, ' ');
  write(card / "public-progress.json", bytes);
  for (auto _ : state) {
    auto r = vod::card_progress_reply(s.dir, kId);
    if (!r) state.SkipWithError("progress reply failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(4'000'000 * state.iterations());
}
BENCHMARK(BM_ProgressReplyAtLimit)->Unit(benchmark::kMillisecond);

// The highest resident size since the process started, which Linux gives in KiB; it does not fall
// when memory is freed.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_ImageAttachmentParts64MiB(benchmark::State& state) {
  Scratch s;
  std::vector<vod::DeliveryImage> images;
  std::mt19937 rng(1);
  for (int i = 0; i < 4; ++i) {
    // 16 MiB each, so the four together make exactly 64 MiB.
    std::string bytes(16u << 20, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    // The signature replaces eight bytes, so the length stays the same. The rest is noise, not a
    // picture that could be decoded.
    bytes.replace(0, 8, "\x89PNG\r\n\x1a\n");
    auto p = s.dir / ("i" + std::to_string(i) + ".png");
    write(p, bytes);
    images.push_back({p.string(), "图片"});
  }
  long before = peak_rss_kib();
  for (auto _ : state) {
    auto parts = vod::image_attachment_parts(images);
    if (!parts) state.SkipWithError("attachments failed");
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(64u << 20) * state.iterations());
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  // Reads 0 if an earlier benchmark, or the setup above, already peaked higher; running this
  // benchmark alone gives the clearer figure.
  state.counters["peak_rise_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}
BENCHMARK(BM_ImageAttachmentParts64MiB)->Unit(benchmark::kMillisecond);

void BM_CardStartPrepare(benchmark::State& state) {
  Scratch s;
  vod::CardStartDeps deps;
  deps.app_data = s.dir;
  deps.env = &files::real_file_env();
  // The gate, the executable path and the time are fixed answers, so the figure does not depend on
  // how the machine is set up.
  deps.dev_gate = [] { return Result<void>{}; };
  deps.own_executable = [] { return Result<fs::path>(fs::path("/usr/bin/quorvelle")); };
  deps.now_text = [] { return std::string("2026-12-16T18:00:00+00:00"); };
  deps.providers =
      std::make_shared<const qv::core::ProviderTable>(qv::generation::provider_table());
  int n = 0;
  for (auto _ : state) {
    vod::CardStartArgs a;
    char id[64];
    // A new id for each iteration, so that each starts a card of its own: n = 7 gives
    // 0000000000007 and the UUID. That is 50 characters and the terminator, within the 64. If the
    // function is called again, n restarts at 0, but the old folder is gone by then.
    std::snprintf(id, sizeof id, "%013d-0f8fad5b-d9cb-469f-a165-70867728950e", n++);
    a.request_id = id;
    a.instruction = "改写";
    a.source = std::string(8000, 'x');
    a.purpose = "agent-text";
    a.transport = "codex-cli";
    a.image_provider = "codex";
    a.session_scope = vod::WorkflowSessionScope{"0f8fad5b-d9cb-469f-a165-70867728950e",
                                                "7c9e6679-7425-40de-944b-e07fc1f90ae7"};
    auto r = vod::prepare_card_start(deps, a);
    if (!r) state.SkipWithError("start failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CardStartPrepare)->Unit(benchmark::kMicrosecond);

// Four noise PNGs of just under 16 MiB each (64 MiB together, the request's limit).
struct DeliveredImages {
  Scratch scratch;
  std::vector<fs::path> files;
  DeliveredImages() {
    auto card = vod::agent_ds_inbox_dir(scratch.dir);
    auto artifacts = card / "artifacts" / kId;
    nlohmann::json names = nlohmann::json::array();
    std::mt19937 rng(7);
    for (int i = 0; i < 4; ++i) {
      // 2350 * 2350 * 3 is 16,567,500 bytes, and noise hardly compresses, so the PNG ends up a
      // little above that and below 16,777,216. A slightly larger side, such as 2370, would pass
      // 16 MiB.
      auto picture =
          media::Picture::build(2350, 2350, 3, 8, [&](std::uint8_t* px, std::size_t row) {
            for (std::size_t y = 0; y < 2350; ++y) {
              for (std::size_t x = 0; x < 2350 * 3; ++x)
                px[y * row + x] = static_cast<std::uint8_t>(rng());
            }
          });
      auto png = media::encode_png(*picture);
      auto name = "img" + std::to_string(i) + ".png";
      write(artifacts / name, *png);
      files.push_back(artifacts / name);
      names.push_back(name);
    }
    // The result lists bare file names; the request id ties it to the artifacts folder of the same
    // name.
    nlohmann::json result = {{"schemaVersion", 1}, {"requestId", kId}, {"images", names}};
    write(card / "results" / (std::string(kId) + ".json"), result.dump());
  }
};

// Built on first use and shared by the two benchmarks below, then removed at exit. Benchmarks with
// a Scratch of their own must run before these, because their clean-up would delete the images.
DeliveredImages& delivered() {
  static DeliveredImages d;
  return d;
}

void BM_IngestCheck4x16MiB(benchmark::State& state) {
  auto& d = delivered();
  std::uint64_t total = 0;
  for (const auto& f : d.files) total += fs::file_size(f);
  for (auto _ : state) {
    auto checked = vod::check_card_images(d.scratch.dir, kId);
    // The count is checked too, so that a run which drops an image is not timed as a success.
    if (!checked || checked->size() != 4) state.SkipWithError("check failed");
  }
  state.counters["MiB"] = static_cast<double>(total) / (1024.0 * 1024.0);
}
BENCHMARK(BM_IngestCheck4x16MiB)->Unit(benchmark::kMillisecond);

void BM_BareDecode4x16MiB(benchmark::State& state) {
  auto& d = delivered();
  for (auto _ : state) {
    for (const auto& f : d.files) {
      // Reading is part of this figure. The 32 MiB limit is well above the size of each file.
      auto bytes = files::read_file_bytes(f, 32u << 20);
      auto view = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
      if (!media::check_image_decodes(view)) state.SkipWithError("decode failed");
    }
  }
}
BENCHMARK(BM_BareDecode4x16MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
