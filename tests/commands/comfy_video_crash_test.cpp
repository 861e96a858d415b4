// A program killed with SIGKILL while ComfyUI holds the answer to its job's post: the record
// already says "submitted", so the next start only looks the job up by its request id and never
// posts it again. The test program re-runs itself as the child.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "comfy/comfy_progress.h"
#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/child_output.h"
#include "common/generation_host.h"
#include "common/pictures.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "core/comfy/job_record.h"
#include "fakes/comfy_download/account.h"
#include "fakes/comfy_server/comfy_server.h"
#include "net/cloud_access.h"
#include "platform/process.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kRootEnv[] = "QV_COMFY_VIDEO_CRASH_ROOT";
constexpr char kEndpointEnv[] = "QV_COMFY_VIDEO_CRASH_ENDPOINT";
const std::string kCrashRequestId = "0f8f1a2e-0000-4000-8000-00000000beef";

// One start of the program over the library at `root`, with the commands and a signed-in user.
struct Start {
  explicit Start(const fs::path& root) : lib(root), runtime(2, 2), dispatcher(runtime, app) {
    EXPECT_TRUE(register_all_commands(dispatcher, app.deps).has_value());
    app.deps->db = lib.shared();
    app.deps->paths = std::make_shared<core::assets::LibraryPaths>(lib.paths());
    app.deps->cloud = std::make_shared<test::SwitchableAccount>();
    app.deps->comfy_progress = std::make_shared<comfy::ComfyProgressRegistry>(runtime.executor());
  }
  ~Start() { runtime.shutdown(); }

  test::CallResult call(const std::string& action, std::optional<json> input = std::nullopt) {
    json args = {{"action", action}, {"projectId", "proj"}, {"requestId", kCrashRequestId}};
    if (input) args["input"] = *input;
    return test::call(dispatcher, "comfy_video", args);
  }

  test::TestLibrary lib;
  Runtime runtime;
  test::TestApp app;
  lib::Dispatcher dispatcher;
};

json video_input(const std::string& endpoint) {
  return {{"endpoint", endpoint},  {"seconds", 5},         {"ratio", "16:9"}, {"resolution", 0.8},
          {"firstFrame", "frame"}, {"lastFrame", nullptr}, {"prompt", "海浪"}};
}

// Child side: starts the job; the post never gets its answer, so the parent kills it.
TEST(ComfyVideoCrashChild, Run) {
  const char* root = std::getenv(kRootEnv);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  Start start{fs::path(root)};
  start.call("start", video_input(std::getenv(kEndpointEnv)));
}

std::string reply_line(const test::CallResult& r) {
  if (!r.ok) return r.text;
  const auto v = r.value();
  return v["status"].get<std::string>() + " " + v["message"].get<std::string>();
}

// A queue entry as ComfyUI lists it: number, prompt id, graph, extra data.
json queue_with(std::optional<std::string> pending) {
  json q = {{"queue_running", json::array()}, {"queue_pending", json::array()}};
  if (pending) {
    q["queue_pending"].push_back(
        json::array({1, *pending, json::object(), {{"quorvelle_request_id", kCrashRequestId}}}));
  }
  return q;
}

TEST(ComfyVideoCrash, AJobKilledDuringItsPostIsOnlyLookedUpAfterTheRestart) {
  struct Case {
    const char* name;
    bool reached_queue;  // whether ComfyUI kept the post the killed program never heard back on
    const char* status;
  };
  const Case cases[] = {
      {"queued before the kill", true, "queued 已加入本机队列"},
      {"never queued", false, "unknown 提交结果尚无法确认；继续只查找原任务，不会重复生成"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    const fs::path root = dir / "lib";
    test::FakeComfyServer comfy;
    comfy.set("GET", "/object_info", {.body = test::h3_catalogue().dump()});
    comfy.set(
        "POST", "/upload/image",
        {.body = R"({"name":")" + kCrashRequestId + R"(-first.png","subfolder":"quorvelle"})"});
    comfy.set("POST", "/prompt", {.hold = true});
    comfy.set("GET", "/queue", {.body = queue_with(std::nullopt).dump()});
    comfy.set("GET", "/history?max_items=500", {.body = "{}"});
    comfy.set("GET", "/history/p9", {.body = "{}"});
    {
      test::TestLibrary lib{root};
      lib.add_project("proj");
      lib.add_asset_at("frame", test::write_photo(dir / "frame.jpg", 320, 180, 1));
    }

    test::ChildOutput child(platform::current_executable().value(),
                            {"--gtest_filter=ComfyVideoCrashChild.Run"},
                            {{kRootEnv, root.string()}, {kEndpointEnv, comfy.endpoint()}});
    ASSERT_TRUE(test::eventually([&] { return comfy.count("POST", "/prompt") == 1; }))
        << child.output();
    const auto record_path = core::comfy::comfy_job_record_path(root, kCrashRequestId);
    const auto before = core::comfy::read_comfy_job_record(test::read_file(record_path));
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->submitted);
    EXPECT_FALSE(before->prompt_id);
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    EXPECT_EQ(child.wait_exit(), -1);

    if (c.reached_queue) comfy.set("GET", "/queue", {.body = queue_with("p9").dump()});
    Start again{root};
    EXPECT_EQ(reply_line(again.call("status")), c.status);
    // Starting it once more, as a user would, still posts nothing.
    EXPECT_EQ(reply_line(again.call("start", video_input(comfy.endpoint()))), c.status);
    EXPECT_EQ(comfy.count("POST", "/prompt"), 1);
    const auto after = core::comfy::read_comfy_job_record(test::read_file(record_path));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->prompt_id, c.reached_queue ? std::optional<std::string>("p9") : std::nullopt);
  }
}

}  // namespace
}  // namespace qv::commands
