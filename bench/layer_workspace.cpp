// What the layer editor waits for: the check, save and load of a heavy workspace (17 layers of
// 4000 x 3000 PNG pictures, 30 history documents with 60 further pictures), the flattened export
// of a 6000 x 6000 picture into the library, the font list, and the PSD check and atomic write
// of 200 MB.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/assets/asset.h"
#include "core/layers/document.h"
#include "core/layers/export_files.h"
#include "core/layers/flattened_export.h"
#include "core/layers/storage.h"
#include "db/database.h"
#include "db/search_index_rows.h"
#include "media/image.h"
#include "platform/fonts.h"
#include "support/base64.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qv;

// A PNG of the given size whose pixels vary, so that it compresses like a real layer.
std::string layer_png(std::uint32_t w, std::uint32_t h, int seed) {
  // Rows are addressed through row_bytes instead of w * 3, so the fill stays right if the builder
  // pads them.
  auto picture = media::Picture::build(w, h, 3, 8, [&](std::uint8_t* px, std::size_t row_bytes) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          // Only the low byte is kept: seed 2, x = 14, y = 10 and c = 1 give 14 / 7 * 2 + 10 / 5 *
          // 3 + 34 = 44. The seed shifts every value, so pictures of one size differ from each
          // other.
          px[y * row_bytes + x * 3 + c] =
              static_cast<std::uint8_t>((x / 7 * (c + 1) + y / 5 * 3 + seed * 17) & 0xFF);
        }
      }
    }
  });
  return *media::encode_png(*picture);
}

// The first comma ends the header, and base64 text has none of its own, so the base64 benchmark
// can cut there.
std::string url(const std::string& png) { return "data:image/png;base64," + b64::encode(png); }

json heavy_workspace() {
  std::vector<std::string> current;
  for (int i = 0; i < 17; ++i) current.push_back(url(layer_png(4000, 3000, i)));
  json doc = {{"schemaVersion", 1}, {"width", 4000}, {"height", 3000}, {"layers", json::array()}};
  for (int i = 0; i < 17; ++i) {
    doc["layers"].push_back({{"id", "L" + std::to_string(i)},
                             {"background", i == 0},
                             {"visible", true},
                             {"x", 0},
                             {"y", 0},
                             {"width", 4000},
                             {"height", 3000},
                             {"opacity", 1},
                             {"dataUrl", current[i]}});
  }
  json images = json::array();
  for (int i = 0; i < 60; ++i) images.push_back(url(layer_png(1000, 750, 100 + i)));
  json documents = json::array();
  for (int d = 0; d < 30; ++d) {
    // A full copy, data URLs included, which the loop below trims; ids and geometry stay those of
    // the current document.
    json past = doc;
    for (std::size_t i = 0; i < past["layers"].size(); ++i) {
      past["layers"][i].erase("dataUrl");
      // The two lowest layers take an index into images: d = 4, i = 1 gives 9, and the 30
      // documents use each of the 60 pictures once. The other layers get -i - 1, from -3 to -17,
      // which cannot be mistaken for an index and adds no picture.
      past["layers"][i]["image"] =
          i < 2 ? json((d * 2 + static_cast<int>(i)) % 60) : json(-static_cast<int>(i) - 1);
    }
    documents.push_back(past);
  }
  return {{"document", doc}, {"history", {{"images", images}, {"documents", documents}}}};
}

// Made once: encoding its pictures takes longer than the measurements.
const json& workspace() {
  static const json made = heavy_workspace();
  return made;
}

// A scratch library with the one asset, A1, that the benchmarks save to and export from. The
// folder name is fixed, so only one may exist at a time: a second would delete the folder under
// the first.
struct Library {
  fs::path root = fs::temp_directory_path() / "qv-bench-layers";
  std::shared_ptr<db::Database> db;
  Library() {
    // An interrupted run may have left its folder, with a library.db that already holds A1.
    fs::remove_all(root);
    fs::create_directories(root / "images");
    fs::create_directories(root / "thumbnails");
    db = *db::open_library_database(root / "library.db");
    auto conn = db->lock();
    (void)conn.execute(
        "INSERT INTO assets (id,name,ext,store_path,created_at) VALUES ('A1','a','png','x',1)");
  }
  ~Library() { fs::remove_all(root); }
};

void BM_ValidateHeavyWorkspace(benchmark::State& state) {
  // Made before the loop: the first measured run would otherwise include encoding the pictures.
  const json& heavy = workspace();
  for (auto _ : state) benchmark::DoNotOptimize(core::layers::validate_layer_workspace(heavy));
}
BENCHMARK(BM_ValidateHeavyWorkspace)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the validation should cost: decoding every picture's base64 once, and nothing more.
void BM_Base64OfHeavyWorkspace(benchmark::State& state) {
  // The views point into the JSON kept by workspace(), which lives until the program ends, so no
  // text is copied.
  std::vector<std::string_view> texts;
  const json& heavy = workspace();
  for (const auto& layer : heavy["document"]["layers"]) {
    const auto& url = layer["dataUrl"].get_ref<const std::string&>();
    // The header's comma is at index 21, so the view starts at 22. Without a comma, npos + 1 wraps
    // to 0 and the whole text is taken.
    texts.push_back(std::string_view(url).substr(url.find(',') + 1));
  }
  // The history documents hold numbers in place of pictures, so these 60 and the 17 layers are all
  // the base64 there is.
  for (const auto& image : heavy["history"]["images"]) {
    const auto& url = image.get_ref<const std::string&>();
    texts.push_back(std::string_view(url).substr(url.find(',') + 1));
  }
  std::size_t bytes = 0;
  for (auto text : texts) bytes += text.size();
  for (auto _ : state) {
    for (auto text : texts) benchmark::DoNotOptimize(b64::decode(text));
  }
  state.counters["base64_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Base64OfHeavyWorkspace)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SaveAndLoadHeavyWorkspace(benchmark::State& state) {
  const json& heavy = workspace();
  Library lib;
  for (auto _ : state) {
    // From the second iteration on, the save meets the workspace that the previous one stored for
    // A1.
    auto saved = core::layers::store_layer_workspace(lib.root, *lib.db, "A1", heavy);
    auto loaded = core::layers::load_layer_workspace(lib.root, *lib.db, "A1");
    if (!saved || !loaded) state.SkipWithError("save or load failed");
  }
  // Serialising the whole workspace is slow, so it stays outside the timed loop.
  state.counters["bytes"] = static_cast<double>(heavy.dump().size());
}
BENCHMARK(BM_SaveAndLoadHeavyWorkspace)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FlattenedExport6000(benchmark::State& state) {
  Library lib;
  // Static, so that the picture is encoded once even if the library calls this function again.
  static const std::string picture = url(layer_png(6000, 6000, 7));
  auto paths = core::assets::LibraryPaths{lib.root, lib.root / "images", lib.root / "thumbnails",
                                          lib.root / "library.db", std::nullopt};
  // The export wants a mutex; nothing else here takes it, so no waiting enters the figure.
  std::mutex lock;
  for (auto _ : state) {
    auto asset = core::layers::export_flattened_layers(
        paths, nullptr, *lib.db, lock,
        {.asset_id = "A1", .document = nullptr, .data_url = picture, .project_id = std::nullopt});
    if (!asset) state.SkipWithError(format_app_error(asset.error()).c_str());
  }
}
BENCHMARK(BM_FlattenedExport6000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LayerFonts(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::enumerate_font_families());
}
BENCHMARK(BM_LayerFonts)->Unit(benchmark::kMillisecond);

void BM_PsdCheckAndAtomicWrite200MB(benchmark::State& state) {
  // Signature and big-endian version 1, six bytes in all. The zero is pushed separately because a
  // string built from a literal would end at it. The resize keeps these bytes and fills up to
  // exactly 200,000,000.
  std::string psd = "8BPS";
  psd.push_back('\0');
  psd.push_back('\1');
  psd.resize(200'000'000, 'x');
  // Four characters for every three bytes, rounded up: 266,666,668 characters, encoded before the
  // timing starts.
  const std::string text = b64::encode(psd);
  const fs::path dir = fs::temp_directory_path() / "qv-bench-psd";
  fs::create_directories(dir);
  for (auto _ : state) {
    // The path stays the same, so later iterations replace an existing file.
    auto r = core::layers::export_psd(files::real_file_env(), (dir / "out.psd").string(), text);
    if (!r) state.SkipWithError(format_app_error(r.error()).c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PsdCheckAndAtomicWrite200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
