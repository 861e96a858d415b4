// The classification run commands through qv-test-host, the real back end in its own process: the
// status bytes before any run, the refusal texts, and a start and `reclassify_all` through to
// their ends, with the events as the pages receive them.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "common/classification_status.h"
#include "common/scratch_dir.h"
#include "common/test_host.h"

namespace qv::shell {
namespace {

using nlohmann::json;

// The events of one run: every progress record, then the library announcement.
bool run_ended(const std::vector<json>& seen) {
  return !seen.empty() && seen.back()["event"] == "library://assets-changed";
}

void switch_qiv(test::TestHost& host, bool on) {
  json settings = host.invoke("get_settings", json::object());
  settings["qiv_image_classification_enabled"] = on;
  host.invoke("update_settings", {{"settings", settings}});
}

TEST(ClassificationHostTest, StatusRefusalsAndRunsAsThePagesSeeThem) {
  test::ScratchDir dir;
  test::TestHost host(dir.path());

  // No model pack for this platform: nothing supported or installed, no download planned.
  EXPECT_EQ(host.invoke_text("local_classification_status", json::object()),
            test::kIdleClassificationStatus);

  const json refusals[][3] = {
      {"local_classification_start",
       {{"install", false}, {"pendingOnly", false}},
       "本地模型包支持 Windows x64、macOS 13.3+（Intel / Apple Silicon）"},
      {"reclassify_all", json::object(),
       "本地模型包支持 Windows x64、macOS 13.3+（Intel / Apple Silicon）"},
  };
  for (const auto& [name, args, text] : refusals) {
    auto call = host.start_invoke(name, args);
    const auto [status, body] = test::TestHost::answer_of(call);
    EXPECT_NE(status, 200) << name;
    EXPECT_EQ(body, text.dump()) << name;
  }

  // A cloud run needs no local pack: accepted at once, it ends on its own (here without a
  // signed-in account), and its record goes out whole before the library is announced.
  switch_qiv(host, true);
  const std::pair<const char*, json> starts[] = {
      {"local_classification_start", {{"install", false}, {"pendingOnly", true}}},
      {"reclassify_all", json::object()}};
  for (const auto& [command, args] : starts) {
    SCOPED_TRACE(command);
    test::HostEvents events(host);
    // The permit goes back just after the last event of the run before: a start in between is
    // refused as busy.
    std::pair<int, std::string> answer;
    for (int attempt = 0; attempt < 200; ++attempt) {
      auto call = host.start_invoke(command, args);
      answer = test::TestHost::answer_of(call);
      if (answer.second != R"("已有本地分类或下载任务在运行")") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(answer, std::make_pair(200, std::string("null")));
    ASSERT_TRUE(events.read_until(run_ended));
    std::vector<json> progress;
    for (const auto& e : events.events()) {
      if (e["event"] == "local-classification://progress") progress.push_back(e["payload"]);
    }
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(events.events().size(), progress.size() + 1);
    EXPECT_EQ(progress.front()["busy"], true);
    EXPECT_EQ(progress.back()["busy"], false);
    EXPECT_EQ(progress.back()["phase"], "error");
    EXPECT_EQ(progress.back().size(), 27u);
    EXPECT_TRUE(events.texts().back().starts_with(R"({"event":"library://assets-changed")"));
    EXPECT_TRUE(events.texts().front().starts_with(
        R"({"event":"local-classification://progress","payload":{"run_id":")"))
        << events.texts().front();
  }
}

}  // namespace
}  // namespace qv::shell
