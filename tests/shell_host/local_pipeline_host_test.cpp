// The local pipeline through qv-test-host: a pack laid out by hand from test pins (the stand-in
// llama-server as the CPU server), six pictures of which the model's answer for one is cut off,
// the results read back with the sqlite3 program; and a host killed with SIGKILL in the middle
// of a model call leaves no server behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/build_paths.h"
#include "common/digest.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_host.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The command goes through the shell with the SQL in double quotes. Single quotes in it are fine,
// but a double quote, a backtick or a $ before a name would be changed by the shell; '$.kind'
// survives because a dot cannot start a variable name.
std::string sqlite(const fs::path& db, const std::string& sql) {
  const std::string command = "sqlite3 '" + db.string() + "' \"" + sql + "\"";
  // The pipe is closed on every way out. If popen fails the pointer is null, the loop does not run
  // and the result is empty.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}

// Running, not a zombie waiting to be reaped by whoever adopted it.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name stands in parentheses and may itself contain spaces or a closing one, so the
  // search runs from the end. In "123 (llama-server) S 1" the state letter is two characters after
  // it. For a process that is gone the file does not open, the text is empty and the answer is
  // false.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The constructor lays out an installed pack before any host starts, so a test only writes
// chat.json, calls host() and imports its pictures.
class LocalPipelineHostTest : public ::testing::Test {
 protected:
  test::ScratchDir dir_;
  // Initialised from dir_, which therefore has to be declared first. The folder name is the pack
  // name that ready.json repeats.
  fs::path models_ = dir_ / "data/local-classification/qwen35-08b-b10809-v1";
  fs::path requests_ = dir_ / "requests";

  LocalPipelineHostTest() {
    fs::create_directories(models_ / "runtime");
    fs::create_directories(requests_);
    // copy_file carries the permission bits along, so the copy can be executed.
    fs::copy_file(QV_FAKE_LLAMA_SERVER_BIN, models_ / "runtime/llama-server");
    json entries = json::array();
    // File and pin come from the same string, so size and digest agree by construction; change the
    // content here and the pin follows.
    const auto add = [&](const std::string& name, const std::string& content) {
      test::write_file(models_ / name, content);
      entries.push_back({{"name", name},
                         {"url", "https://127.0.0.1:1/" + name},
                         {"size", content.size()},
                         {"sha256", test::sha256_hex(content)}});
    };
    add("model.gguf", std::string(4096, 'm'));
    add("mmproj.gguf", std::string(1024, 'p'));
    // No archive is written. The unpacked runtime folder takes its place, and this size and digest
    // describe no real file. The executable name must match the file copied above.
    entries.push_back({{"name", "runtime.zip"},
                       {"url", "https://127.0.0.1:1/runtime.zip"},
                       {"size", 10},
                       {"sha256", test::sha256_hex("not used")},
                       {"folder", "runtime"},
                       {"executable", "llama-server"}});
    test::write_file(models_ / "ready.json", R"({"pack":"qwen35-08b-b10809-v1"})");
    test::write_file(dir_ / "pins.json", json{{"entries", entries}}.dump());
  }

  // Write chat.json before calling this, as the tests do. The pointer lets a test end the host
  // before the fixture goes away.
  std::unique_ptr<test::TestHost> host() {
    return std::make_unique<test::TestHost>(
        dir_.path(),
        std::map<std::string, std::optional<std::string>>{
            {"QV_FAKE_LLAMA_CHAT", (dir_ / "chat.json").string()},
            {"QV_FAKE_LLAMA_REQUESTS", requests_.string()},
            {"QV_FAKE_LLAMA_RECORD", (dir_ / "server").string()}},
        std::vector<std::string>{"--model-pins", (dir_ / "pins.json").string()});
  }

  // Returns void because ASSERT_EQ needs it; a failure there leaves only this helper, not the test
  // that called it.
  void import_pictures(test::TestHost& h, int n) {
    std::vector<std::string> sources;
    for (int i = 0; i < n; ++i) {
      sources.push_back(
          test::write_photo(dir_ / "in" / ("p" + std::to_string(i) + ".jpg"), 64, 48, i + 1)
              .string());
    }
    const json imported = h.invoke("import_files", {{"sources", sources}});
    ASSERT_EQ(imported.size(), static_cast<std::size_t>(n)) << imported;
  }

  // After two minutes it gives back the last status even if still busy, so the caller has to check
  // "busy" itself.
  static json settled_status(test::TestHost& h) {
    const auto limit = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      auto s = h.invoke("local_classification_status", json::object());
      if (!s["busy"].get<bool>() || std::chrono::steady_clock::now() > limit) return s;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The record holds a word and then the process id. Without a record the result is 0, for which
  // alive() is false.
  pid_t server_pid() const {
    std::ifstream in(dir_ / "server");
    std::string word;
    pid_t pid = 0;
    in >> word >> pid;
    return pid;
  }
};

TEST_F(LocalPipelineHostTest, SixPicturesOneCutOff) {
  // The content is itself JSON turned into text, since a model's answer arrives as a string.
  const json proposal = {{"content", json{{"description", "测试图片"}, {"tags", {"风景"}}}.dump()}};
  // The third answer carries a whole proposal but is marked as cut off by length, so the mark
  // alone must keep its tags out.
  test::write_file(dir_ / "chat.json",
                   json::array({proposal,
                                proposal,
                                {{"finish_reason", "length"}, {"content", proposal["content"]}},
                                proposal})
                       .dump());
  auto h = host();
  import_pictures(*h, 6);
  h->invoke("local_classification_start", {{"install", false}, {"pendingOnly", false}});
  const json status = settled_status(*h);
  EXPECT_FALSE(status["busy"].get<bool>()) << status;
  EXPECT_EQ(status["message"], "处理完成，1 张未完成；可重试未识别素材") << status;
  EXPECT_EQ(status["failed"], 1);
  // The failed picture counts as done too: 6 done includes the 1 failed.
  EXPECT_EQ(status["done"], 6);
  EXPECT_EQ(status["last_error"], "本地分类输出被截断，此图未写入标签");
  EXPECT_EQ(status["acceleration"], "CPU · 未安装 NVIDIA CUDA 组件，已回退 CPU");

  const fs::path db = test::library_db(*h);
  EXPECT_EQ(sqlite(db, "SELECT DISTINCT origin FROM asset_tags"), "local\n");
  // Five of the six pictures were tagged, with one tag each.
  EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM asset_tags"), "5\n");
  // The sqlite3 program puts | between columns, so this is one row: the model's name and 5
  // observations.
  EXPECT_EQ(sqlite(db, "SELECT model, COUNT(*) FROM local_visual_observations GROUP BY model"),
            "qwen3.5-0.8b-q4km-f16/b10809/v1|5\n");
  EXPECT_EQ(sqlite(db,
                   "SELECT name, json_extract(classification_provenance,'$.kind') FROM tags "
                   "WHERE name='风景'"),
            "风景|local\n");
  // The server ended with the run.
  EXPECT_FALSE(alive(server_pid()));
}

TEST_F(LocalPipelineHostTest, AKilledHostLeavesNoServerRunning) {
  // The held answer keeps the model call open, so the kill below falls in the middle of it.
  test::write_file(dir_ / "chat.json", json::array({{{"hold", true}}}).dump());
  auto h = host();
  import_pictures(*h, 1);
  h->invoke("local_classification_start", {{"install", false}, {"pendingOnly", false}});
  // The server has the question: it is running and the host waits on it.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(requests_ / "1.body") && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(requests_ / "1.body")) << h->output();
  // Read before the kill and checked at once. Without that check a missing record, which gives 0,
  // would pass the final test as a server that had ended.
  const pid_t server = server_pid();
  ASSERT_TRUE(alive(server));
  ::kill(h->pid(), SIGKILL);
  h.reset();
  // The kernel ends the server with its parent; wait for it to be gone (reaped by init).
  const auto gone_limit = std::chrono::steady_clock::now() + 30s;
  // A zombie counts as gone in alive(), so the wait does not depend on when the process is reaped.
  while (alive(server) && std::chrono::steady_clock::now() < gone_limit) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(alive(server)) << "llama-server " << server << " outlived its host";
}

}  // namespace
}  // namespace qv::shell
