// A program killed with SIGKILL after it started a ComfyUI: the ComfyUI is not tied to it, keeps
// answering and is found again by the next probe. The test program re-runs itself as the child.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "comfy/comfy_start.h"
#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/generation_host.h"
#include "common/scratch_dir.h"
#include "fakes/comfy_download/account.h"
#include "fakes/comfy_server/fake_comfy.h"
#include "platform/process.h"
#include "support/runtime.h"

namespace qv::comfy {
namespace {

namespace fs = std::filesystem;

constexpr char kRootEnv[] = "QV_COMFY_CRASH_ROOT";
constexpr char kPortEnv[] = "QV_COMFY_CRASH_PORT";
constexpr char kStartedMarker[] = "QV-COMFY-STARTED";

// Child side: starts the checkout at the root, says so, and waits to be killed.
TEST(ComfyStartCrashChild, Run) {
  const char* root = std::getenv(kRootEnv);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  const auto port = static_cast<unsigned short>(std::atoi(std::getenv(kPortEnv)));
  Runtime rt(2, 2);
  ComfyLaunch launch;
  launch.process.program = fs::path(root) / "comfy" / ".venv" / "bin" / "python";
  launch.process.cwd = fs::path(root) / "comfy";
  launch.process.args = {"--port", std::to_string(port)};
  launch.log = fs::path(root) / "startup.log";
  launch.endpoint = loopback_endpoint(port);
  launch.cancel = std::make_shared<std::atomic<bool>>(false);
  launch.account_id = "user-1";
  launch.account = std::make_shared<test::SwitchableAccount>();
  auto started = test::run_task(rt, launch_comfy_and_wait(std::move(launch), {}));
  ASSERT_TRUE(started) << format_app_error(started.error());
  std::printf("%s\n", kStartedMarker);
  std::fflush(stdout);
  for (;;) ::pause();
}

TEST(ComfyStartCrash, AStartedComfyUiOutlivesTheProgramAndIsFoundAgain) {
  test::ScratchDir dir;
  const auto port = test::closed_port();
  test::make_comfy_checkout(dir / "comfy", QV_FAKE_COMFYUI_BIN);
  const auto self = platform::current_executable();
  ASSERT_TRUE(self);
  test::ChildOutput child(*self, {"--gtest_filter=ComfyStartCrashChild.Run"},
                          {{kRootEnv, dir.path().string()}, {kPortEnv, std::to_string(port)}});
  ASSERT_TRUE(child.wait_for_line([](const std::string& l) { return l == kStartedMarker; }))
      << child.output();
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  EXPECT_EQ(child.wait_exit(), -1);

  const ComfyHttpClient client(
      {.connect = std::chrono::seconds(2), .request = std::chrono::seconds(10)});
  EXPECT_EQ(probe_comfy_service(client, loopback_endpoint(port)).kind, ComfyProbe::kReady);
  EXPECT_TRUE(test::stop_fake_comfy(loopback_endpoint(port)));
}

}  // namespace
}  // namespace qv::comfy
