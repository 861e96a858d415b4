// What the classification panel waits for: one progress publication with the status at its
// largest (64 recent results with three tags each, 64 cloud hand-offs, a judge's reply of about
// 100 KB in the Qiv progress), from the change under the lock to the event's text; and the status
// command with the same record, through the dispatcher as the page polls it. The allocator is
// tuned as the program tunes it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/dispatch_library.h"
#include "commands/command_deps.h"
#include "core/local_classification/local_classifier.h"
#include "platform/allocator.h"
#include "support/json_write.h"

namespace {

namespace fs = std::filesystem;
namespace lc = qv::core::local_classification;

// The program tunes the allocator at start; without it each 100 KB text is mapped afresh.
const bool kAllocatorTuned = (qv::platform::tune_allocator_for_pictures(), true);

lc::StatusAsset asset(std::uint64_t i) {
  return {.id = fmt::format("asset-{:04d}-0000-4000-8000-000000000000", i),
          .name = fmt::format("参考图片 {:04d}.png", i),
          .thumb_path = fmt::format("/home/user/Quorvelle/thumbs/{:04d}.webp", i),
          .position = i + 1};
}

// The record as a long Qiv run leaves it.
lc::ClassifierStatus full_status() {
  lc::ClassifierStatus s;
  s.run_id = "run-0000-4000-8000-000000000001";
  s.busy = true;
  s.phase = "classifying";
  s.total = 5'000;
  s.done = 4'000;
  s.failed = 12;
  s.qiv_done = 3'900;
  s.message = "正在分类 4000/5000";
  for (std::uint64_t i = 0; i < lc::kStatusListLimit; ++i) {
    lc::push_bounded(s.recent_results,
                     lc::RecentResult{.sequence = i + 1,
                                      .asset = asset(i),
                                      .tags = {"人物", "室内", fmt::format("标签{}", i)},
                                      .error = std::nullopt});
    lc::push_bounded(s.recent_cloud_handoffs, asset(i + 100));
  }
  s.current_asset = asset(4'000);
  lc::QivReport report;
  report.model = "qiv-judge";
  report.confidence = 0.87;
  report.no_match = false;
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  for (int i = 0; i < 250; ++i) {
    reply[fmt::format("label_{}", i)] = {{"probability", 0.01 * (i % 100)},
                                         {"reason", std::string(300, 'x')}};
  }
  report.response = std::move(reply);
  for (int i = 0; i < 20; ++i) {
    report.labels.push_back({.key = fmt::format("label_{}", i),
                             .name = fmt::format("标签{}", i),
                             .description = "画面中可见的主要内容",
                             .probability = 0.5,
                             .selected = i < 3});
  }
  s.qiv_progress =
      lc::QivProgress{.asset = asset(4'000), .report = std::move(report), .message = "云端判断中"};
  return s;
}

// Takes every payload's text, as the window shell does before it sends it.
class TextEvents final : public lc::ClassifierEvents {
 public:
  void emit(std::string_view, const nlohmann::ordered_json& payload) override {
    bytes = qv::json::raw_json_text(payload).size();
  }
  std::size_t bytes = 0;
};

void BM_PublishFullStatus(benchmark::State& state) {
  auto classifier = lc::new_local_classifier("/nonexistent/models");
  classifier->status().with([](lc::ClassifierStatus& s) { s = full_status(); });
  TextEvents events;
  std::uint64_t n = 0;
  for (auto _ : state) {
    lc::publish(*classifier, events, [&](lc::ClassifierStatus& s) { s.done = ++n; });
  }
  state.counters["payload_bytes"] = static_cast<double>(events.bytes);
}
BENCHMARK(BM_PublishFullStatus)->Unit(benchmark::kMicrosecond);

void BM_StatusCommand(benchmark::State& state) {
  const fs::path root = qv::bench::make_scratch_dir("qv-bench-classification-status-");
  auto app = std::make_unique<qv::bench::BenchApp>();
  app->deps->classifier = lc::new_local_classifier(root / "models");
  app->deps->classifier->status().with([](lc::ClassifierStatus& s) { s = full_status(); });
  auto lib = qv::bench::open_dispatch_library(root, std::move(app));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto [ok, text] =
        qv::bench::call(*lib.dispatcher, "local_classification_status", nlohmann::json::object());
    if (!ok) {
      state.SkipWithError(text.c_str());
      break;
    }
    bytes = text.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  lib.dispatcher.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_StatusCommand)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
