// Classification through qv-test-host, the real back end in its own process: the status bytes
// before any run, the refusal texts, a start and `reclassify_all` through to their ends with the
// events as the pages receive them; the automatic loop picks up an imported picture on its own
// (after the real 15 s wait) and, signed out, ends asking for the sign-in; a global run registers
// the data folder's pictures before it classifies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/classification_status.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_host.h"
#include "db/database.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kProgress = "local-classification://progress";

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::int64_t count(const fs::path& db_file, const std::string& sql) {
  auto db = db::open_database(db_file);
  EXPECT_TRUE(db) << format_app_error(db.error());
  auto conn = db->lock();
  return conn.query_value<std::int64_t>(sql).value_or(-1);
}

void switch_qiv_on(test::TestHost& host) {
  json settings = host.invoke("get_settings", json::object());
  settings["qiv_image_classification_enabled"] = true;
  host.invoke("update_settings", {{"settings", settings}});
}

// The progress events' messages, in order.
std::vector<std::string> messages(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e["event"] == kProgress) out.push_back(e["payload"]["message"]);
  }
  return out;
}

TEST(ClassificationHostTest, AnImportedPictureIsClassifiedByTheLoopOnItsOwn) {
  test::ScratchDir dir;
  test::TestHost host(dir.path());
  test::HostEvents events(host);
  switch_qiv_on(host);

  host.invoke("local_classification_enable", {{"enabled", true}});
  const fs::path photo = test::write_photo(dir / "in" / "photo.jpg", 64, 48, 1);
  const json imported = host.invoke("import_files", {{"sources", {photo.string()}}});
  ASSERT_EQ(imported.size(), 1u) << imported;
  EXPECT_EQ(count(test::library_db(host), "SELECT COUNT(*) FROM local_auto_classification_pending"),
            1);

  // Nobody starts a run: the loop's next turn does, and the run ends paused. The Qiv judge is not
  // part of this build, so the run ends on the pipeline's own text.
  const auto ended = [](const std::vector<json>& seen) {
    for (const auto& e : seen) {
      if (e["event"] == kProgress && e["payload"]["busy"] == false &&
          e["payload"]["phase"] == "error") {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(events.read_until(ended)) << events.events().size();
  json last;
  for (const auto& e : events.events()) {
    if (e["event"] == kProgress) last = e["payload"];
  }
  EXPECT_EQ(last["message"], "请先登录 Quorvelle 账号再使用云端分类；自动处理已暂停");
  EXPECT_EQ(last["model"], "qiv-choice-flat-top3-42/cloud-discovery-v8");
  EXPECT_EQ(last["global_scope"], false);
  EXPECT_TRUE(last["project_id"].is_null());
  const json status = host.invoke("local_classification_status", json::object());
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(count(test::library_db(host), "SELECT enabled FROM local_classification_state"), 0);
  EXPECT_EQ(count(test::library_db(host), "SELECT COUNT(*) FROM local_auto_classification_pending"),
            0);
}

TEST(ClassificationHostTest, AGlobalRunRegistersTheDataFolderPicturesFirst) {
  test::ScratchDir dir;
  const fs::path data = fs::canonical(dir.path()) / "folder";
  constexpr int kPictures = 40;
  const std::string picture = test::photo_bytes(48, 36, 3, test::ImageFormat::Jpeg);
  for (int i = 0; i < kPictures; ++i) {
    // Distinct bytes per file: a trailing byte after the end of the JPEG.
    write_text(data / ("roll-" + std::to_string(i % 4)) / ("p" + std::to_string(i) + ".jpg"),
               picture + std::string(1, static_cast<char>(i)));
  }
  for (int i = 0; i < 5; ++i) write_text(data / ("clip" + std::to_string(i) + ".mp4"), "video");
  write_text(dir / "data" / "file-workspace.json",
             json{{"root", data.string()},
                  {"places", {(data.parent_path() / "gone").string()}},
                  {"projects", json::object()}}
                 .dump());
  test::TestHost host(dir.path());
  test::HostEvents events(host);
  switch_qiv_on(host);

  host.invoke("global_classification_start", {{"pendingOnly", true}});
  ASSERT_TRUE(events.read_until([](const std::vector<json>& seen) {
    for (const auto& e : seen) {
      if (e["event"] == kProgress && e["payload"]["busy"] == false) return true;
    }
    return false;
  })) << host.output();

  const auto said = messages(events.events());
  std::vector<std::string> prepared;
  for (const auto& m : said) {
    if (m.starts_with("正在准备全局素材 ")) prepared.push_back(m);
  }
  ASSERT_EQ(prepared.size(), static_cast<std::size_t>(kPictures));
  EXPECT_TRUE(prepared.front().starts_with("正在准备全局素材 1/40：")) << prepared.front();
  EXPECT_TRUE(prepared.back().starts_with("正在准备全局素材 40/40：")) << prepared.back();
  EXPECT_LT(std::ranges::find(said, "正在读取全局素材位置") - said.begin(),
            std::ranges::find(said, prepared.front()) - said.begin());

  const fs::path db = test::library_db(host);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM assets WHERE source='external' AND library_hidden=1"),
            kPictures);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM assets WHERE lower(ext)='mp4'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM assets"), kPictures);
}

// The events of one run: every progress record, then the library announcement.
bool run_ended(const std::vector<json>& seen) {
  return !seen.empty() && seen.back()["event"] == "library://assets-changed";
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
  switch_qiv_on(host);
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
