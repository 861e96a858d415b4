// The vector model's work per run: the picture pre-processing (decode a 480-px JPEG thumbnail,
// Catmull-Rom to 512 on the short side, crop, normalise), the tokenizer on 1,000 label texts with
// a real SentencePiece export, one run of the tiny stand-in model in ONNX Runtime 1.30 (the
// session overhead), and a run of 1,000 assets × 20 labels × 3 examples whose model runs must be
// the distinct images plus the labels, thanks to the caches.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "common/build_paths.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "core/local_classification/vector/embeddings.h"
#include "core/local_classification/vector/vector_session.h"
#include "fakes/onnxruntime/ort_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace vec = qv::core::local_classification::vector;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A vector folder with ONNX Runtime 1.30, the tiny model and the spm tokenizer fixture.
struct Folder {
  qv::test::ScratchDir dir;
  fs::path model_dir = dir / "model";
  bool ok = false;
  Folder() {
    const fs::path v = model_dir / "vector";
    fs::create_directories(v);
    if (qv::test::ort_library().empty() || !qv::test::make_tiny_models(dir / "m")) return;
    fs::copy_file(dir / "m/vector.onnx", v / "model_int8.onnx");
    fs::copy_file(fs::path(QV_SOURCE_DIR) / "tests/fixtures/tokenizer/spm_unigram.json",
                  v / "tokenizer.json");
    fs::copy_file(qv::test::ort_library(), v / "libonnxruntime.so");
    std::ofstream(v / "ready.json") << "{}";
    ok = true;
  }
};

void BM_ImagePreprocess(benchmark::State& state) {
  qv::test::ScratchDir dir;
  const fs::path thumb = qv::test::write_photo(dir / "t.jpg", 480, 360, 4);
  for (auto _ : state) {
    auto px = vec::pixel_values(thumb);
    if (!px) state.SkipWithError(px.error().c_str());
    benchmark::DoNotOptimize(px);
  }
}
BENCHMARK(BM_ImagePreprocess)->Unit(benchmark::kMillisecond);

void BM_Tokenizer1000Labels(benchmark::State& state) {
  auto tok = qv::tokenizer::Tokenizer::from_json(
      read_all(fs::path(QV_SOURCE_DIR) / "tests/fixtures/tokenizer/spm_unigram.json"));
  if (!tok) {
    state.SkipWithError(tok.error().c_str());
    return;
  }
  const char* names[] = {"城市", "夜景", "portrait", "Neon Tokyo", "森林", "ＡＢＣ", "日落"};
  const char* notes[] = {"", "  明亮的街道与灯光　", "old painting of a river",
                         "golden light over the mountain, 风景"};
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    texts.push_back(vec::label_text(std::string(names[i % 7]) + std::to_string(i), notes[i % 4]));
  }
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& t : texts) n += tok->encode(t, true)->size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Tokenizer1000Labels)->Unit(benchmark::kMillisecond);

void BM_SessionRunTinyModel(benchmark::State& state) {
  Folder f;
  if (!f.ok) {
    state.SkipWithError("tests/ort is not installed");
    return;
  }
  auto model = vec::load_vector_session(f.model_dir);
  if (!model) {
    state.SkipWithError(model.error().c_str());
    return;
  }
  const std::vector<float> ignored(3, 0.0f);
  int i = 0;
  for (auto _ : state) {
    auto r =
        vec::match_label_by_vector(*model, ignored, {std::to_string(i++), "城市", "夜景"}, {}, {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SessionRunTinyModel)->Unit(benchmark::kMillisecond);

void BM_RunOf1000Assets20Labels3Examples(benchmark::State& state) {
  Folder f;
  if (!f.ok) {
    state.SkipWithError("tests/ort is not installed");
    return;
  }
  std::vector<fs::path> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back(qv::test::write_photo(f.dir / ("p" + std::to_string(i) + ".jpg"), 480, 360, i));
  }
  std::size_t runs = 0;
  for (auto _ : state) {
    auto model = vec::load_vector_session(f.model_dir);
    if (!model) {
      state.SkipWithError(model.error().c_str());
      return;
    }
    // 60 example pictures shared by the labels: label l has examples 3l, 3l+1 (positive) and
    // 3l+2 (negative).
    for (int a = 0; a < 1000; ++a) {
      auto p = vec::image_embedding(*model, "asset-" + std::to_string(a), files[a % 8]);
      if (!p) {
        state.SkipWithError(p.error().c_str());
        return;
      }
      const vec::Embedding picture = **p;
      for (int l = 0; l < 20; ++l) {
        std::vector<std::string> ids;
        for (int k = 0; k < 3; ++k) {
          ids.push_back("example-" + std::to_string(3 * l + k));
          (void)vec::image_embedding(*model, ids.back(), files[(3 * l + k) % 8]);
        }
        auto m =
            vec::match_label_by_vector(*model, picture, {"label-" + std::to_string(l), "标签", ""},
                                       {ids[0], ids[1]}, {ids[2]});
        benchmark::DoNotOptimize(m);
      }
    }
    runs = model->image_cache.size() + model->text_cache.size();
  }
  // Distinct images (1,000 assets + 60 examples) plus 20 labels.
  state.counters["model_runs"] = static_cast<double>(runs);
}
BENCHMARK(BM_RunOf1000Assets20Labels3Examples)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
