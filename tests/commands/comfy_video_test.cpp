/*
 * Drives the comfy_video_check command through the dispatcher against a fake ComfyUI server and
 * pins its reply texts. The test swaps the catalogue served at /object_info between calls, and the
 * server's request count shows which calls led to a request.
 */
#include <gtest/gtest.h>

#include "commands/register.h"
#include "common/test_app.h"
#include "fakes/comfy_server/comfy_server.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

using nlohmann::json;

class ComfyVideoCommands : public ::testing::Test {
 protected:
  ComfyVideoCommands() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_).has_value());
  }
  // The body runs before any member is destroyed, so the runtime stops while the dispatcher, app
  // and fake server still exist; by member order alone it would go last.
  ~ComfyVideoCommands() override { runtime_.shutdown(); }

  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
  test::FakeComfyServer comfy_;
};

TEST_F(ComfyVideoCommands, CheckAnswersWithTheReadyLineOrTheFirstProblem) {
  comfy_.set("GET", "/object_info", {.body = test::h3_catalogue().dump()});
  // The endpoint is normalised first: a trailing slash never doubles the path.
  auto ready =
      test::call(dispatcher_, "comfy_video_check",
                 json{{"endpoint", "HTTP://127.0.0.1:" + std::to_string(comfy_.port()) + "/"}});
  ASSERT_TRUE(ready.ok) << ready.text;
  EXPECT_EQ(ready.value(), "已连接 · 10_H3_768p_Turbo8_Review_First 所需节点与模型可用");

  auto catalogue = test::h3_catalogue();
  // The server still answers, so losing one node is refused as an unsupported workflow, not as a
  // failed connection.
  catalogue.erase("MiniMaxH3SigmaShift");
  comfy_.set("GET", "/object_info", {.body = catalogue.dump()});
  auto unsupported =
      test::call(dispatcher_, "comfy_video_check", json{{"endpoint", comfy_.endpoint()}});
  EXPECT_FALSE(unsupported.ok);
  EXPECT_EQ(unsupported.text, R"("本机 ComfyUI 尚不支持此 H3 工作流，需要准备兼容版本")");
  // One request per check: the earlier ready answer is not reused.
  EXPECT_EQ(comfy_.count("GET", "/object_info"), 2);

  const struct {
    json args;
    const char* text;
  } refused[] = {
      {json{{"endpoint", "http://192.168.0.2:8188"}},
       R"("ComfyUI 仅支持本机 HTTP 地址（127.0.0.1、localhost 或 [::1]），不能包含路径或凭据")"},
      {json{{"endpoint", "127.0.0.1:8188"}},
       R"("请输入本机 ComfyUI 地址，例如 http://127.0.0.1:8000")"},
  };
  for (const auto& r : refused) {
    auto got = test::call(dispatcher_, "comfy_video_check", r.args);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, r.text);
  }
  auto missing = test::call(dispatcher_, "comfy_video_check", json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("invalid args `endpoint` for command `comfy_video_check`"),
            std::string::npos)
      << missing.text;
  // Still two: neither the refused endpoints nor the missing argument led to a request.
  EXPECT_EQ(comfy_.count("GET", "/object_info"), 2);
}

}  // namespace
}  // namespace qv::commands
