/*
 * Checks the loading of ONNX Runtime and the running of models through it. The runtime is loaded
 * once per process and the first outcome sticks, so the loading tests each run in a child process
 * and report through stderr, while the session tests share the runtime loaded in their own
 * process. Version and thread rules are tested as plain functions. The tests that need the real
 * library skip when it is not installed.
 */
#include "platform/onnxruntime/onnx_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/build_paths.h"
#include "common/scratch_dir.h"
#include "fakes/onnxruntime/ort_fixture.h"

namespace qv::platform::onnxruntime {
namespace {

// The parts compare as numbers: 1.9.0 is older than 1.17 although it sorts after it as text. A
// major version alone, with or without its dot, is refused, whereas a missing patch number is
// fine.
TEST(OnnxRuntimeVersion, ComparedNumberByNumber) {
  struct Case {
    const char* version;
    bool ok;
  };
  for (const Case& c :
       {Case{"1.17.0", true}, Case{"1.30.0", true}, Case{"1.28.0", true}, Case{"1.9.0", false},
        Case{"1.16.3", false}, Case{"2.0", true}, Case{"0.99", false}, Case{"1.17", true},
        Case{"", false}, Case{"abc", false}, Case{"1", false}, Case{"1.", false}}) {
    EXPECT_EQ(version_supported(c.version), c.ok) << c.version;
  }
}

// The argument is the number of processors, with zero standing for an unknown count: 16 is cut to
// 8, 2 stays 2, and 0 gives 4.
TEST(OnnxRuntimeThreads, CappedAtEightAndFourWhenUnknown) {
  EXPECT_EQ(intra_op_threads(16), 8);
  EXPECT_EQ(intra_op_threads(8), 8);
  EXPECT_EQ(intra_op_threads(2), 2);
  EXPECT_EQ(intra_op_threads(1), 1);
  EXPECT_EQ(intra_op_threads(0), 4);
}

// Each first load runs in a process of its own (the death test re-runs this program), so the
// once-per-process cell starts empty; a second load there must repeat the first outcome
// exactly, even for a library that would load.
void first_load_then_again(const std::filesystem::path& first,
                           const std::filesystem::path& second) {
  auto a = init_runtime_once(first);
  auto b = init_runtime_once(second);
  const std::string ta = a ? "LOADED " + runtime_version(**a) : "FAILED " + a.error();
  const std::string tb = b ? "LOADED " + runtime_version(**b) : "FAILED " + b.error();
  // EXPECT_EXIT matches its pattern against stderr, so the outcome has to be printed there.
  std::fprintf(stderr, "%s\n%s\n", ta.c_str(), ta == tb ? "SAME" : "DIFFERENT");
  std::fflush(stderr);
  // _Exit ends the process without running destructors of static objects or exit handlers, so
  // unloading the runtime cannot change the exit code.
  std::_Exit(0);
}

class OnnxRuntimeFirstLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style starts the test program anew for the child, where a plain fork would
    // inherit a runtime already loaded by an earlier test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (test::ort_library().empty()) GTEST_SKIP() << "tests/ort is not installed";
  }
};

TEST_F(OnnxRuntimeFirstLoad, MissingLibraryNamesPathAndStaysFailed) {
  // A fixed path: the death test's own process would make another scratch folder.
  const std::filesystem::path missing = "/nonexistent-quorvelle-test/libonnxruntime.so";
  // The second path is the real library, yet the child must print SAME: a failed first load is
  // remembered and not tried again.
  EXPECT_EXIT(first_load_then_again(missing, test::ort_library()), ::testing::ExitedWithCode(0),
              "FAILED .*" + missing.string() + ".*No such file.*\nSAME");
}

TEST_F(OnnxRuntimeFirstLoad, LibraryWithoutEntryPoint) {
  EXPECT_EXIT(first_load_then_again(QV_FAKE_ORT_NO_ENTRY, test::ort_library()),
              ::testing::ExitedWithCode(0), "FAILED .*fake-ort-no-entry.*OrtGetApiBase.*\nSAME");
}

TEST_F(OnnxRuntimeFirstLoad, RuntimeOlderThan117IsRefused) {
  EXPECT_EXIT(first_load_then_again(QV_FAKE_ORT_OLD, test::ort_library()),
              ::testing::ExitedWithCode(0), "FAILED .*fake-ort-old.*1\\.16\\.0.*1\\.17.*\nSAME");
}

TEST_F(OnnxRuntimeFirstLoad, RealRuntimeLoadsOnceForEveryPath) {
  // The second path does not exist, so SAME shows that a successful load is remembered as well and
  // the later path is ignored.
  EXPECT_EXIT(first_load_then_again(test::ort_library(), "/nonexistent/libonnxruntime.so"),
              ::testing::ExitedWithCode(0), "LOADED 1\\.30\\.0\n.*SAME");
}

// Writes the small models into a scratch folder for each test and borrows the process-wide
// runtime. Later tests get the same runtime back, so rt_ is not owned here and must not be
// deleted.
class OnnxSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::ort_library().empty()) GTEST_SKIP() << "tests/ort is not installed";
    ASSERT_TRUE(test::make_tiny_models(models_.path()));
    auto rt = init_runtime_once(test::ort_library());
    ASSERT_TRUE(rt) << rt.error();
    rt_ = *rt;
  }
  test::ScratchDir models_;
  const Runtime* rt_ = nullptr;
};

TEST_F(OnnxSession, RunsBothInputsAndReadsEitherOutput) {
  auto session = Session::create(*rt_, models_ / "vector.onnx", intra_op_threads(2));
  ASSERT_TRUE(session) << session.error();
  const std::vector<std::int64_t> ids = {0, 5, 9};
  std::vector<float> pixels(3 * 512 * 512);
  // The shape is one picture of three planes of 512 by 512. The first plane is filled with ones
  // and the other two with zeros, which is why the image vector expected below is 1, 0, 0.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = i < 512 * 512 ? 1.0f : 0.0f;
  const Int64Input in{"input_ids", ids, {1, 3}};
  const FloatInput px{"pixel_values", pixels, {1, 3, 512, 512}};

  auto text = (*session)->run(in, px, "l2norm_text_embeddings");
  ASSERT_TRUE(text) << text.error().text;
  // The text output should be the sum of the rows for the three ids, divided by its length. It is
  // worked out here from the same rows and compared within 1e-6, as float rounding may differ.
  float sum[3] = {0, 0, 0};
  for (auto id : ids) {
    float row[3];
    test::tiny_embedding_row(id, row);
    for (int k = 0; k < 3; ++k) sum[k] += row[k];
  }
  const float norm = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
  ASSERT_EQ(text->size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR((*text)[k], sum[k] / norm, 1e-6);

  auto image = (*session)->run(in, px, "l2norm_image_embeddings");
  ASSERT_TRUE(image) << image.error().text;
  EXPECT_EQ(*image, (std::vector<float>{1.0f, 0.0f, 0.0f}));
}

TEST_F(OnnxSession, FailuresKeepTheRuntimeText) {
  auto missing = Session::create(*rt_, models_ / "absent.onnx", 1);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find((models_ / "absent.onnx").string()), std::string::npos)
      << missing.error();
  EXPECT_FALSE(Session::create(*rt_, models_ / "not_a_model.onnx", 1));

  const std::vector<std::int64_t> ids = {1};
  const std::vector<float> pixels(3 * 512 * 512, 0.5f);
  const Int64Input in{"input_ids", ids, {1, 1}};
  const FloatInput px{"pixel_values", pixels, {1, 3, 512, 512}};

  // Creating the session succeeds although the model lacks the wanted output; the lack shows only
  // when run() asks for it by name, and the error must carry that name.
  auto other = Session::create(*rt_, models_ / "no_outputs.onnx", 1);
  ASSERT_TRUE(other) << other.error();
  auto r = (*other)->run(in, px, "l2norm_image_embeddings");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunError::Kind::kRun);
  EXPECT_NE(r.error().text.find("l2norm_image_embeddings"), std::string::npos) << r.error().text;

  auto ints = Session::create(*rt_, models_ / "int64_outputs.onnx", 1);
  ASSERT_TRUE(ints) << ints.error();
  // The output exists but holds 64-bit integers, so the failure is of kind kTensor and not of kind
  // kRun.
  auto r2 = (*ints)->run(in, px, "l2norm_text_embeddings");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, RunError::Kind::kTensor);

  // A wrong pixel shape is the runtime's refusal of the run; the session stays usable.
  auto good = Session::create(*rt_, models_ / "vector.onnx", 1);
  ASSERT_TRUE(good);
  // The 48 values fit the shape 1, 3, 4, 4 exactly, so the input is consistent in itself and the
  // refusal comes from running the model.
  const FloatInput small{"pixel_values", std::span(pixels).first(3 * 4 * 4), {1, 3, 4, 4}};
  auto bad = (*good)->run(in, small, "l2norm_text_embeddings");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RunError::Kind::kRun);
  EXPECT_TRUE((*good)->run(in, px, "l2norm_text_embeddings"));
}

}  // namespace
}  // namespace qv::platform::onnxruntime
