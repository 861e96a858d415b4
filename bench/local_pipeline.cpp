// The local pipeline's own costs: the picture the model sees (a 480-px JPEG thumbnail made into
// a 512-px data URL), the judge body for one label with three example pictures, and the asset
// loop against a stand-in server that answers at once, with and without the tiny vector model.
// The loop runs over 10 and over 40 assets; the difference over 30 is the per-asset overhead
// beyond model time (the server start of each run cancels out).
#include "core/local_classification/local_pipeline.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "common/build_paths.h"
#include "common/digest.h"
#include "common/pictures.h"
#include "common/scoped_env.h"
#include "common/test_library.h"
#include "core/labels/asset_tags.h"
#include "core/labels/labels.h"
#include "core/local_classification/local_model_chat.h"
#include "core/local_classification/local_model_image.h"
#include "fakes/onnxruntime/ort_fixture.h"
#include "providers/llama/local_runtime.h"
#include "support/runtime.h"

namespace {

namespace fs = std::filesystem;
namespace lc = qv::core::local_classification;
using nlohmann::json;

// The photo is written before the loop, so the timing covers the encoding call on one and the same
// file and leaves out the making of the JPEG.
void BM_EncodeThumbnailDataUrl(benchmark::State& state) {
  qv::test::TestLibrary lib;
  const fs::path thumb = qv::test::write_photo(lib.root() / "thumbnails/t.jpg", 480, 360, 4);
  for (auto _ : state) {
    auto url = lc::encode_thumbnail_data_url(thumb, lib.root());
    if (!url) state.SkipWithError(url.error().c_str());
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_EncodeThumbnailDataUrl)->Unit(benchmark::kMillisecond);

void BM_JudgeBodyOneLabelThreeExamples(benchmark::State& state) {
  qv::test::TestLibrary lib;
  // Writes a photo named after its seed and encodes it, so the target and the three examples come
  // from four separate files. All of this happens before the loop; no picture work is timed.
  const auto url = [&](int seed) {
    const fs::path p = qv::test::write_photo(
        lib.root() / "thumbnails" / (std::to_string(seed) + ".jpg"), 480, 360, seed);
    return *lc::encode_thumbnail_data_url(p, lib.root());
  };
  lc::ChatQuestion q;
  q.target = url(1);
  qv::core::labels::Label label;
  label.id = "01JLABEL";
  label.name = "产品海报";
  label.description = "带有产品主体与文字排版的宣传海报";
  q.labels = {label};
  q.examples = {{url(2), true}, {url(3), true}, {url(4), false}};
  for (auto _ : state) {
    // Built from the same unchanged question on every iteration, so what is timed is putting the
    // body together around data URLs that already exist.
    auto body = lc::chat_request_body(q);
    benchmark::DoNotOptimize(body);
  }
  // The body is built once more, after timing has ended, because those made in the loop are gone
  // by now and only the size is wanted.
  state.counters["body_bytes"] = static_cast<double>(lc::chat_request_body(q).size());
}
BENCHMARK(BM_JudgeBodyOneLabelThreeExamples)->Unit(benchmark::kMicrosecond);

// Drops every event it is given, so the asset loop is measured without the cost of delivering or
// storing them.
class Events final : public lc::ClassifierEvents {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// A full run over `assets` pictures with two labels, one with an example; arg 1: the tiny vector
// model is installed.
void BM_AssetLoop(benchmark::State& state) {
  const auto assets = static_cast<int>(state.range(0));
  const bool with_vector = state.range(1) != 0;
  qv::test::TestLibrary lib;
  const fs::path models = lib.dir() / "models";
  fs::create_directories(models / "runtime");
  fs::copy_file(QV_FAKE_LLAMA_SERVER_BIN, models / "runtime/llama-server");
  qv::providers::llama::ModelPins pins;
  // Each file's content is its own name, which lets the pin be worked out from the name alone:
  // "model.gguf" is a 10-byte file, "mmproj.gguf" an 11-byte one, each with the digest of that
  // text. Content, size and digest must stay in step if this is changed.
  for (const char* name : {"model.gguf", "mmproj.gguf"}) {
    qv::test::write_file(models / name, name);
    pins.entries.push_back({.name = name,
                            .url = "https://127.0.0.1:1/x",
                            .size = std::string(name).size(),
                            .sha256 = qv::test::sha256_hex(name)});
  }
  if (with_vector) {
    const fs::path v = models / "vector";
    fs::create_directories(v);
    // The test is in this order so that no models are made when there is no ONNX Runtime library
    // to run them. Returning here reports the case as skipped before anything is timed.
    if (qv::test::ort_library().empty() || !qv::test::make_tiny_models(lib.dir() / "m")) {
      state.SkipWithError("tests/ort is not installed");
      return;
    }
    fs::copy_file(lib.dir() / "m/vector.onnx", v / "model_int8.onnx");
    fs::copy_file(fs::path(QV_SOURCE_DIR) / "tests/fixtures/tokenizer/spm_unigram.json",
                  v / "tokenizer.json");
    fs::copy_file(qv::test::ort_library(), v / "libonnxruntime.so");
    qv::test::write_file(v / "ready.json", "{}");
  }
  // Only this label's id is kept, because the example picture is attached to it further down.
  const std::string logo = *qv::core::labels::save_label(lib.db(), std::nullopt, "标志", "", true);
  (void)qv::core::labels::save_label(lib.db(), std::nullopt, "海报", "", true);
  // One asset more than the argument: a1000 becomes the label's example, and the rest are the
  // pictures counted. For 10 that makes eleven rows, a1000 to a1010. Starting at 1000 keeps all
  // ids the same length, so their text order matches created_at.
  for (int i = 0; i < assets + 1; ++i) {
    const std::string id = "a" + std::to_string(1000 + i);
    const fs::path thumb = lib.thumb_path(id);
    qv::test::write_photo(thumb, 480, 360, i + 1, qv::test::ImageFormat::Jpeg);
    lib.add_asset_row({.id = id, .thumb_path = thumb.string(), .created_at = 100 + i});
  }
  (void)qv::core::labels::set_label_examples(lib.db(), logo, {"a1000"}, true);
  // One scripted answer for each kind of question, told apart by the "when" text. The first names
  // 海报, a saved label, and 新, which is not one saved here; the second decides on 标志, the label
  // with the example. The inner dump() turns each answer into a string, as chat content is text.
  const json script = json::array(
      {{{"when", "tags为分类名称数组"},
        {"content", json{{"description", "图"}, {"tags", {"海报", "新"}}}.dump()}},
       {{"when", "decisions"},
        {"content",
         json{{"decisions", {{{"name", "标志"}, {"evidence", "e"}, {"match", true}}}}}.dump()}}});
  qv::test::write_file(lib.dir() / "chat.json", script.dump());
  // Set before the runtime and pipelines exist and, being declared earlier, restored only after
  // they are destroyed, so it holds whenever a run starts the server.
  qv::test::ScopedEnv chat("QV_FAKE_LLAMA_CHAT", (lib.dir() / "chat.json").c_str());

  qv::Runtime runtime(2, 2);
  auto classifier = lc::new_local_classifier(models);
  // Short polling intervals keep the waits for the server's start and stop from swamping the small
  // costs measured here.
  auto rt = std::make_shared<qv::providers::llama::LlamaLocalRuntime>(
      pins, qv::providers::llama::LocalRuntimeOptions{
                .timings = {.stop_poll = std::chrono::milliseconds(20),
                            .ready_poll = std::chrono::milliseconds(5)}});
  lc::ClassificationPipelines pipelines{.qiv = nullptr,
                                        .local = lc::make_local_pipeline({.runtime = rt})};
  lc::RunEnv env{.classifier = classifier,
                 .events = std::make_shared<Events>(),
                 .db = lib.shared(),
                 .paths = std::make_shared<qv::core::assets::LibraryPaths>(lib.paths())};
  for (auto _ : state) {
    // get() blocks this thread until the coroutine has finished on the runtime's threads, so one
    // iteration is one whole run.
    auto ended =
        boost::asio::co_spawn(runtime.executor(), lc::run_local_classification(env, pipelines, {}),
                              boost::asio::use_future)
            .get();
    // A value here is the error that ended the run; an empty result means it went through.
    if (ended) state.SkipWithError(ended->c_str());
    // A run can end without an error and still have failed on single assets, which would make the
    // time meaningless, so the failure count is checked as well.
    if (classifier->status().copy().failed != 0) {
      state.SkipWithError(classifier->status().copy().last_error.c_str());
    }
  }
  state.counters["assets"] = assets;
}
// Compare rows with the same second argument: if 10 assets took 130 ms and 40 took 190 ms, the
// overhead would be (190 - 130) / 30 = 2 ms per asset.
BENCHMARK(BM_AssetLoop)
    ->Args({10, 0})
    ->Args({40, 0})
    ->Args({10, 1})
    ->Args({40, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
