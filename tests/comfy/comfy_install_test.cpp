/*
 * Checks the answers of check_nvidia_driver with a fake nvidia-smi placed first on PATH.
 * Environment variables set the fake's output, exit code or hang, and it leaves its arguments and
 * process id in files that the tests read. An empty answer means that the driver is accepted;
 * otherwise the answer is an error text.
 */
#include "comfy/comfy_install.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/generation_host.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"

namespace qv::comfy {
namespace {

using namespace std::chrono_literals;

// The number before the first dot decides, so 580.0 passes and 579.99 does not. Surrounding spaces
// and a plus sign are allowed, a minus sign or a letter is not.
TEST(ComfyDriverCheck, ADriverLineNeedsMajorVersion580) {
  struct Case {
    const char* line;
    bool passes;
  } cases[] = {
      {"581.15", true},        {"580.0", true},      {" 580 ", true},   {"+580.95.05", true},
      {"1000", true},          {"575.64.05", false}, {"579.99", false}, {"", false},
      {"N/A", false},          {"-581.1", false},    {"+", false},      {"58a.1", false},
      {"4294967296.1", false},  // past 32 bits
      {".581", false},
  };
  for (const auto& c : cases) EXPECT_EQ(driver_line_passes(c.line), c.passes) << c.line;
}

class ComfyDriverCheckTools : public ::testing::Test {
 protected:
  std::optional<std::string> check() { return check_nvidia_driver(package_, tools_); }

  test::ScratchDir dir_;
  // The former PATH stays behind the fake's directory, so other tools are still found.
  test::ScopedEnv path_{
      "PATH",
      (std::string(QV_SOURCE_DIR) + "/tests/fakes/nvidia_smi:" + std::getenv("PATH")).c_str()};
  test::ScopedEnv args_{"QV_FAKE_NVIDIA_SMI_ARGS", (dir_ / "args").c_str()};
  test::ScopedEnv pid_{"QV_FAKE_NVIDIA_SMI_PID", (dir_ / "pid").c_str()};
  ComfyPackageOptions package_{.runs_here = true};
  ComfyToolOptions tools_;
};

// The doubled backslashes hand the escapes to the fake as text. A nonzero exit outweighs a good
// version, as the last case shows.
TEST_F(ComfyDriverCheckTools, AnswersFromTheDriverToolOnPath) {
  struct Case {
    const char* output;
    const char* exit;
    std::optional<std::string_view> answer;
  } cases[] = {
      {"581.15\\n", "0", std::nullopt},
      {"550.1\\r\\n580.0\\r\\n", "0", std::nullopt},  // one GPU is enough
      {"575.64.05\\n", "0", kDriverTooOldText},
      {"\\nN/A\\n", "0", kDriverTooOldText},
      {"", "0", kDriverTooOldText},
      {"\\xff\\xfe\\n", "0", kDriverTooOldText},
      {"581.15\\n", "9", kDriverBrokenText},
  };
  for (const auto& c : cases) {
    test::ScopedEnv output("QV_FAKE_NVIDIA_SMI_OUTPUT", c.output);
    test::ScopedEnv exit("QV_FAKE_NVIDIA_SMI_EXIT", c.exit);
    const auto answer = check();
    EXPECT_EQ(answer, c.answer ? std::optional<std::string>(*c.answer) : std::nullopt)
        << c.output << " exit " << c.exit;
  }
  EXPECT_EQ(test::read_file(dir_ / "args"), "--query-gpu=driver_version\n--format=csv,noheader\n");
}

TEST_F(ComfyDriverCheckTools, AWedgedDriverToolIsBoundedAndKilled) {
  test::ScopedEnv hang("QV_FAKE_NVIDIA_SMI_HANG", "1");
  tools_.limit = 500ms;
  EXPECT_EQ(check(), kDriverBrokenText);
  // The answer alone would not tell whether the process was stopped, so the test waits until its
  // id is gone.
  const pid_t pid = std::stoi(test::read_file(dir_ / "pid"));
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(pid); }));
}

TEST_F(ComfyDriverCheckTools, MissingToolsAndAForeignPackageHaveTheirTexts) {
  // The built-in package is answered before any tool runs.
  EXPECT_EQ(check_nvidia_driver({}, tools_), kWindowsOnlyText);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "args"));

  ComfyToolOptions no_smi = tools_;
  no_smi.nvidia_smi = dir_ / "no-such-nvidia-smi";
  EXPECT_EQ(check_nvidia_driver(package_, no_smi), kNoDriverText);
  // The first program does not exist and the second starts but exits with a failure; both count as
  // having no usable tar.
  for (const char* tar : {"/nonexistent/bsdtar", "false"}) {
    ComfyToolOptions bad_tar = tools_;
    bad_tar.tar = tar;
    EXPECT_EQ(check_nvidia_driver(package_, bad_tar), kNoTarText) << tar;
  }
}

}  // namespace
}  // namespace qv::comfy
