/*
 * Checks label matching by vectors, from picture geometry up to the yes or no for a label. Plain
 * functions are called with known answers; the fixture tests install a tiny model in a scratch
 * folder, load it through ONNX Runtime and compare its embeddings with the same sums worked out by
 * hand. A loaded model carries two caches, images by asset key and texts by label id. Matching
 * takes example pictures from the image cache, so these must be embedded first. The last test runs
 * the same model file under Node for comparison.
 */
#include "core/local_classification/vector/embeddings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/build_paths.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "core/local_classification/vector/dot_product.h"
#include "core/local_classification/vector/vector_session.h"
#include "fakes/onnxruntime/ort_fixture.h"
#include "fakes/onnxruntime/tokenizer_fixture.h"

namespace qv::core::local_classification::vector {
namespace {

namespace fs = std::filesystem;

// The short side becomes 512, up or down, and the long side follows, rounded: 1024 * 512 / 768 =
// 682.67 gives 683. The crop then starts at half the surplus, rounded down: (683 - 512) / 2 = 85.
TEST(VectorGeometry, ScaleAndCentreCrop) {
  struct Case {
    std::uint32_t w, h;
    Size scaled;
    Crop crop;
  };
  for (const Case& c : {
           Case{1024, 768, {683, 512}, {85, 0, 512, 512}},   // columns 85 to 596
           Case{300, 900, {512, 1536}, {0, 512, 512, 512}},  // rows 512 to 1023
           Case{512, 700, {512, 700}, {0, 94, 512, 512}},    // only cropped
           Case{480, 360, {683, 512}, {85, 0, 512, 512}},
           Case{1, 1, {512, 512}, {0, 0, 512, 512}},
           Case{5000, 2, {1280000, 512}, {639744, 0, 512, 512}},
       }) {
    EXPECT_EQ(scaled_size(c.w, c.h), c.scaled) << c.w << "x" << c.h;
    EXPECT_EQ(centre_crop(c.scaled), c.crop) << c.w << "x" << c.h;
  }
}

// Catmull-Rom has negative weights, so weights that do not sum to one, or careless rounding, would
// shift a flat colour. Resizing to the same size has to return the very same bytes.
TEST(VectorGeometry, ResizeKeepsSameSizeAndFlatColour) {
  Rgb in{7, 5, {}};
  for (int i = 0; i < 7 * 5; ++i) {
    in.pixels.insert(in.pixels.end(), {static_cast<std::uint8_t>(i * 7), 40, 200});
  }
  EXPECT_EQ(resize_catmull_rom(in, {7, 5}).pixels, in.pixels);

  Rgb flat{9, 4, {}};
  for (int i = 0; i < 9 * 4; ++i) flat.pixels.insert(flat.pixels.end(), {10, 128, 250});
  for (Size to : {Size{20, 11}, Size{3, 2}, Size{1, 1}, Size{9, 30}}) {
    const Rgb out = resize_catmull_rom(flat, to);
    ASSERT_EQ(out.pixels.size(), std::size_t{to.width} * to.height * 3);
    for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
      ASSERT_EQ(out.pixels[i], 10);
      ASSERT_EQ(out.pixels[i + 1], 128);
      ASSERT_EQ(out.pixels[i + 2], 250);
    }
  }
}

// The ideographic space U+3000 is trimmed like a tab or newline, and a description that is blank
// after trimming adds no "；" either.
TEST(VectorLabels, TextIsNameAndTrimmedDescription) {
  EXPECT_EQ(label_text("城市", " \t夜景\u3000 "), "城市；夜景");
  EXPECT_EQ(label_text("城市", "\u3000 \n"), "城市");
  EXPECT_EQ(label_text("城市", ""), "城市");
  EXPECT_EQ(label_text(" 城市 ", "a b"), " 城市 ；a b");  // the name as stored
}

TEST(VectorScores, DotProductIsPlainFloatInIndexOrder) {
  EXPECT_TRUE(std::signbit(dot_product({}, {})));  // from -0.0
  // With a fused multiply-add the second term would keep its 2^-24.
  const float x = 1.0f + std::ldexp(1.0f, -12);
  // x * x is 1 + 2^-11 + 2^-24. Rounded to float, the last term is a tie and drops, so -1 plus the
  // product is exactly 2^-11; a result of 2^-11 + 2^-24 would mean the product was never rounded.
  const float a[] = {1.0f, x};
  const float b[] = {-1.0f, x};
  EXPECT_EQ(dot_product(a, b), std::ldexp(1.0f, -11));
}

// The positive score must reach a threshold that lies above 0.26 and not above 0.27, and must also
// be greater than the negative one: 0.40 against 0.40 is no match. Ordered comparisons with NaN
// are false, so a rule turned round to reject what is below the threshold would let NaN through.
TEST(VectorScores, MatchRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float positive, negative;
    bool match;
  };
  for (const Case& c : {Case{0.30f, 0.0f, true}, Case{0.26f, 0.0f, false}, Case{0.27f, 0.0f, true},
                        Case{0.40f, 0.40f, false}, Case{0.40f, 0.39f, true}, Case{nan, 0.0f, false},
                        Case{0.0f, 0.0f, false}, Case{-0.5f, 0.0f, false}}) {
    EXPECT_EQ(label_matches(c.positive, c.negative), c.match) << c.positive << " " << c.negative;
  }
}

// A vector folder with ONNX Runtime 1.30, a tiny model and the spm tokenizer.
class VectorModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::ort_library().empty() || !test::have_sentencepiece()) {
      GTEST_SKIP() << "tests/ort or sentencepiece is not installed";
    }
    ASSERT_TRUE(test::make_tiny_models(dir_ / "models"));
    ASSERT_TRUE(test::make_spm_tokenizer(dir_ / "spm"));
    install("vector.onnx");
  }

  // Lays out the folder for load_vector_session. Calling it again swaps the model; an empty
  // tokenizer copies the working one, while other text is written as it stands, which lets a test
  // plant a broken file.
  void install(const std::string& model, const std::string& tokenizer = {}) {
    const fs::path v = model_dir_ / "vector";
    fs::create_directories(v);
    fs::copy_file(dir_ / "models" / model, v / "model_int8.onnx",
                  fs::copy_options::overwrite_existing);
    if (tokenizer.empty()) {
      fs::copy_file(dir_ / "spm/tokenizer.json", v / "tokenizer.json",
                    fs::copy_options::overwrite_existing);
    } else {
      test::write_file(v / "tokenizer.json", tokenizer);
    }
    // Never rewritten in place: this process may have it loaded.
    if (!fs::exists(v / "libonnxruntime.so"))
      fs::copy_file(test::ort_library(), v / "libonnxruntime.so");
    test::write_file(v / "ready.json", R"({"pack":"jina-clip-v2-int8-onnxruntime128-v1"})");
  }

  // A failed load is reported with its text here, but an EXPECT does not leave the calling test,
  // so the caller still has to assert on the optional.
  std::optional<VectorModel> load() {
    auto m = load_vector_session(model_dir_);
    EXPECT_TRUE(m) << m.error();
    if (!m) return std::nullopt;
    return std::move(*m);
  }

  // The tiny model's text embedding of these ids.
  static Embedding text_of(const std::vector<std::uint32_t>& ids) {
    // The rows are summed, not averaged: dividing by the count would only scale the vector, and
    // the normalising below cancels any scale.
    float sum[3] = {0, 0, 0};
    for (auto id : ids) {
      float row[3];
      test::tiny_embedding_row(id, row);
      for (int k = 0; k < 3; ++k) sum[k] += row[k];
    }
    const float n = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
    return {sum[0] / n, sum[1] / n, sum[2] / n};
  }

  // The tiny model's image embedding of pixel values: normalised channel means.
  static Embedding image_of(const std::vector<float>& px) {
    // Pixel values lie channel after channel, so with 12 values a plane is 4 long and channel 2
    // starts at index 8. The sums are kept in double to hold rounding far below the tolerance.
    double m[3] = {0, 0, 0};
    const std::size_t plane = px.size() / 3;
    for (int c = 0; c < 3; ++c) {
      for (std::size_t i = 0; i < plane; ++i) m[c] += px[c * plane + i];
      m[c] /= static_cast<double>(plane);
    }
    const double n = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
    return {static_cast<float>(m[0] / n), static_cast<float>(m[1] / n),
            static_cast<float>(m[2] / n)};
  }

  static void expect_near(const Embedding& a, const Embedding& b, double tol = 1e-5) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol) << i;
  }

  test::ScratchDir dir_;
  // Must stay below dir_: members are initialised in order of declaration, and this one reads
  // dir_.
  fs::path model_dir_ = dir_ / "model";
};

TEST_F(VectorModelTest, InstalledNeedsAllFourRegularFiles) {
  EXPECT_TRUE(vector_model_installed(model_dir_));
  const fs::path v = model_dir_ / "vector";
  for (const char* name :
       {"model_int8.onnx", "tokenizer.json", "libonnxruntime.so", "ready.json"}) {
    // The file is kept aside in the same folder, to serve as the link's target and to be put back,
    // so each name is tried with the other three in place.
    fs::rename(v / name, v / "aside");
    EXPECT_FALSE(vector_model_installed(model_dir_)) << name;
    fs::create_directory(v / name);  // a folder of that name does not count either
    EXPECT_FALSE(vector_model_installed(model_dir_)) << name;
    fs::remove(v / name);
    fs::create_symlink(v / "aside", v / name);  // links are followed
    EXPECT_TRUE(vector_model_installed(model_dir_)) << name;
    fs::remove(v / name);
    fs::rename(v / "aside", v / name);
  }
}

TEST_F(VectorModelTest, ImageEmbeddingIsComputedOncePerKey) {
  auto loaded = load();
  ASSERT_TRUE(loaded);
  VectorModel& model = *loaded;
  const fs::path photo = test::write_photo(dir_ / "a.jpg", 480, 360, 3);
  auto px = pixel_values(photo);
  ASSERT_TRUE(px) << px.error();
  auto e = image_embedding(model, "asset-1", photo);
  ASSERT_TRUE(e) << e.error();
  expect_near(**e, image_of(*px));

  // Same key, another (missing) path: the first embedding, the file is not read.
  auto again = image_embedding(model, "asset-1", dir_ / "missing.jpg");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *e);

  auto bad = image_embedding(model, "asset-2", dir_ / "missing.jpg");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("示例图读取失败：")) << bad.error();
  test::write_file(dir_ / "junk.png", "not a picture");
  auto junk = image_embedding(model, "asset-2", dir_ / "junk.png");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("示例图读取失败：")) << junk.error();
  // Both failures used the key asset-2 and neither left an entry, so a later call can still fill
  // it.
  EXPECT_EQ(model.image_cache.count("asset-2"), 0u);
}

TEST_F(VectorModelTest, LabelTextIsEmbeddedOnceWithItsFirst256Ids) {
  auto loaded = load();
  ASSERT_TRUE(loaded);
  VectorModel& model = *loaded;
  const fs::path photo = test::write_photo(dir_ / "a.png", 300, 900, 5, test::ImageFormat::Png);
  auto picture = image_embedding(model, "p", photo);
  ASSERT_TRUE(picture) << picture.error();

  const LabelForMatch city{"l1", "城市", "  夜景\u3000"};
  // Asserting on the result checks only that the call succeeded; whether the label matched is the
  // value inside.
  ASSERT_TRUE(match_label_by_vector(model, **picture, city, {}, {}));
  auto ids = model.tokenizer.encode("城市；夜景", true);
  ASSERT_TRUE(ids);
  expect_near(model.text_cache.at("l1"), text_of(*ids));

  // An edited label keeps its first embedding for the run.
  ASSERT_TRUE(match_label_by_vector(model, **picture, {"l1", "别的", ""}, {}, {}));
  expect_near(model.text_cache.at("l1"), text_of(*ids));

  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "city night 城市 ";
  auto long_ids = model.tokenizer.encode(long_name, true);
  ASSERT_TRUE(long_ids);
  ASSERT_GT(long_ids->size(), 256u);
  ASSERT_TRUE(match_label_by_vector(model, **picture, {"l2", long_name, ""}, {}, {}));
  // The expected vector uses the head of the list alone, so whatever the tokenizer puts at the end
  // is dropped with the rest.
  long_ids->resize(256);
  expect_near(model.text_cache.at("l2"), text_of(*long_ids));
}

TEST_F(VectorModelTest, ExamplesRaiseOrVetoTheMatch) {
  auto loaded = load();
  ASSERT_TRUE(loaded);
  VectorModel& model = *loaded;
  const fs::path red = dir_ / "red.png";
  const fs::path blue = dir_ / "blue.png";
  test::save_picture(test::solid(64, 48, 250, 10, 10), red, test::ImageFormat::Png);
  test::save_picture(test::solid(64, 48, 10, 10, 250), blue, test::ImageFormat::Png);
  auto p = image_embedding(model, "target", red);
  ASSERT_TRUE(p && image_embedding(model, "same", red) && image_embedding(model, "other", blue));
  const Embedding target = **p;

  // Find a label text whose own similarity stays below the threshold.
  LabelForMatch label{"far", "", ""};
  for (const char* name : {"cat", "dog", "城市", "river", "夜景", "ＡＢＣ", "light", "森林"}) {
    label.name = name;
    // The label id stays "far" for every name, so without clearing, the first name's embedding
    // would be reused.
    model.text_cache.clear();
    ASSERT_TRUE(match_label_by_vector(model, target, label, {}, {}));
    if (dot_product(target, model.text_cache.at("far")) < kMatchThreshold) break;
  }
  ASSERT_LT(dot_product(target, model.text_cache.at("far")), kMatchThreshold);

  EXPECT_EQ(match_label_by_vector(model, target, label, {}, {}).value(), false);
  // "same" is the target picture again and scores about 1. As a positive example it lifts the
  // label over the threshold; as a negative one it ties with the positive score, and a tie is no
  // match. The blue picture is less like the target, so it does not veto.
  EXPECT_EQ(match_label_by_vector(model, target, label, {"same"}, {}).value(), true);
  EXPECT_EQ(match_label_by_vector(model, target, label, {"same"}, {"same"}).value(), false);
  EXPECT_EQ(match_label_by_vector(model, target, label, {"same"}, {"other"}).value(), true);

  // The id "new" is not in the text cache, so its text is embedded in this call, before the lookup
  // of "never" fails.
  auto missing = match_label_by_vector(model, target, {"new", "x", ""}, {"same"}, {"never"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "示例向量未预加载");
  EXPECT_EQ(model.text_cache.count("new"), 1u);  // the text embedding is kept all the same
}

TEST_F(VectorModelTest, LoadAndRunFailuresKeepTheirTexts) {
  const fs::path photo = test::write_photo(dir_ / "a.jpg", 64, 64, 1);

  install("no_outputs.onnx");
  {
    // This model loads and fails only when run. The block ends its life before install() replaces
    // the model file.
    auto loaded = load();
    ASSERT_TRUE(loaded);
    VectorModel& model = *loaded;
    auto e = image_embedding(model, "a", photo);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().starts_with("图像向量计算失败：")) << e.error();
    auto t = match_label_by_vector(model, Embedding{1, 0, 0}, {"l", "x", ""}, {}, {});
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().starts_with("文本向量计算失败：")) << t.error();
    EXPECT_TRUE(model.image_cache.empty() && model.text_cache.empty());
  }
  install("int64_outputs.onnx");
  {
    auto loaded = load();
    ASSERT_TRUE(loaded);
    VectorModel& model = *loaded;
    auto e = image_embedding(model, "a", photo);
    ASSERT_FALSE(e);
    // The complaint here is about the type of the output, so it names float32 and lacks the prefix
    // for a failed computation.
    EXPECT_FALSE(e.error().starts_with("图像向量计算失败：")) << e.error();
    EXPECT_NE(e.error().find("float32"), std::string::npos) << e.error();
  }
  install("not_a_model.onnx");
  // load() expects success, so the loads that must fail call load_vector_session directly.
  auto bad_model = load_vector_session(model_dir_);
  ASSERT_FALSE(bad_model);
  EXPECT_TRUE(bad_model.error().starts_with("向量模型加载失败：")) << bad_model.error();

  fs::remove(model_dir_ / "vector/model_int8.onnx");
  auto no_model = load_vector_session(model_dir_);
  ASSERT_FALSE(no_model);
  EXPECT_TRUE(no_model.error().starts_with("向量模型加载失败：")) << no_model.error();
  EXPECT_NE(no_model.error().find("model_int8.onnx"), std::string::npos) << no_model.error();

  // Puts the good model back, so that only the tokenizer can be at fault.
  install("vector.onnx", "{ not json");
  auto bad_tok = load_vector_session(model_dir_);
  ASSERT_FALSE(bad_tok);
  EXPECT_TRUE(bad_tok.error().starts_with("分词器加载失败：")) << bad_tok.error();
  install("vector.onnx", R"({"model": {"type": "WordPiece", "vocab": {}}})");
  auto other_tok = load_vector_session(model_dir_);
  ASSERT_FALSE(other_tok);
  EXPECT_EQ(other_tok.error(), "分词器加载失败：不支持的分词模型类型：WordPiece");
}

// Node's onnxruntime-node runs the same model on the same pixel values and ids.
TEST_F(VectorModelTest, NodeRuntimeAgreesOnTheSamePixels) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is missing";
  auto loaded = load();
  ASSERT_TRUE(loaded);
  VectorModel& model = *loaded;
  const fs::path photo = test::write_photo(dir_ / "n.jpg", 480, 320, 9);
  auto px = pixel_values(photo);
  ASSERT_TRUE(px);
  {
    // Raw floats in the machine's byte order. The block closes the stream, which flushes the file
    // before Node opens it.
    std::ofstream f(dir_ / "px.f32", std::ios::binary);
    f.write(reinterpret_cast<const char*>(px->data()),
            static_cast<std::streamsize>(px->size() * sizeof(float)));
  }
  auto e = image_embedding(model, "n", photo);
  ASSERT_TRUE(e) << e.error();
  auto ids = model.tokenizer.encode("", true);
  ASSERT_TRUE(ids);
  std::string id_list;
  for (auto id : *ids) id_list += std::to_string(id) + ",";
  // Each path is one quoted shell argument; the id list ends in a comma, ids 5 and 7 giving
  // "5,7,". The last argument names the output to compare.
  const std::string cmd = "node '" + std::string(QV_SOURCE_DIR) + "/tests/ort/run_model.js' '" +
                          (model_dir_ / "vector/model_int8.onnx").string() + "' '" +
                          (dir_ / "px.f32").string() + "' '" + id_list +
                          "' l2norm_image_embeddings";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[1024];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  const auto node = nlohmann::json::parse(out).get<std::vector<double>>();
  ASSERT_EQ(node.size(), (*e)->size());
  // Ten times tighter than the default of expect_near, as both sides run the same model file
  // instead of a sum redone by hand.
  for (std::size_t i = 0; i < node.size(); ++i) EXPECT_NEAR((**e)[i], node[i], 1e-6);
}

}  // namespace
}  // namespace qv::core::local_classification::vector
