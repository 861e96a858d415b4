// The local model pack's install through qv-test-host with test pins (--model-pins) served by a
// loopback HTTPS fake, including a host killed in the middle of a download.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/build_paths.h"
#include "common/digest.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_host.h"
#include "fakes/https_server.h"
#include "fakes/llama_server/archive.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ModelPackHostTest : public ::testing::Test {
 protected:
  test::ScratchDir dir_;
  std::optional<test::FakeHttpsServer> server_;
  std::string model_ = std::string(300'000, 'm');
  fs::path models_ = dir_ / "data/local-classification/qwen35-08b-b10809-v1";

  ModelPackHostTest() {
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "key.pem");
    server_.emplace(dir_ / "cert.pem", dir_ / "key.pem");
    test::write_archive(dir_ / "cpu.tar.gz", test::ArchiveFormat::kTarGz,
                        {{.path = "llama-server", .content = "#!/bin/sh\n", .mode = 0755}});
    write_pins(test::read_file(dir_ / "cpu.tar.gz"), "llama-server");
  }

  // Serves the pack with this CPU server archive, whose server is `executable` in "runtime".
  void write_pins(const std::string& runtime, const std::string& executable) {
    nlohmann::json entries = nlohmann::json::array();
    const auto add = [&](const std::string& name, const std::string& content) {
      server_->set("/d/" + name, {.body = content});
      entries.push_back({{"name", name},
                         {"url", server_->base_url() + "/d/" + name},
                         {"size", content.size()},
                         {"sha256", test::sha256_hex(content)}});
    };
    add("model.gguf", model_);
    add("mmproj.gguf", "projector");
    add("runtime.zip", runtime);
    entries.back()["folder"] = "runtime";
    entries.back()["executable"] = executable;
    test::write_file(
        dir_ / "pins.json",
        nlohmann::json{{"entries", entries}, {"extra_ca_file", (dir_ / "cert.pem").string()}}
            .dump());
  }

  std::unique_ptr<test::TestHost> host(std::map<std::string, std::optional<std::string>> env = {}) {
    return std::make_unique<test::TestHost>(
        dir_.path(), std::move(env),
        std::vector<std::string>{"--model-pins", (dir_ / "pins.json").string()});
  }

  // The status once the task has ended (busy false), within 60 s.
  static nlohmann::json settled_status(test::TestHost& h) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto s = h.invoke("local_classification_status", nlohmann::json::object());
      if (!s["busy"].get<bool>() || std::chrono::steady_clock::now() > limit) return s;
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_F(ModelPackHostTest, InstallsFromTestPinsAndRecoversFromAKilledHost) {
  // The first host is killed while the model's body trickles in (the fake serves one connection
  // at a time, so the body must end for the second host to be served).
  server_->set(
      "/d/model.gguf",
      {.body = model_, .piece_bytes = 10'000, .piece_delay = std::chrono::milliseconds(50)});
  {
    auto h = host();
    auto before = h->invoke("local_classification_status", nlohmann::json::object());
    EXPECT_TRUE(before["supported"].get<bool>());
    EXPECT_FALSE(before["installed"].get<bool>());
    h->invoke("local_classification_start", {{"install", true}, {"pendingOnly", false}});
    const auto limit = std::chrono::steady_clock::now() + 30s;
    std::error_code ec;
    while (fs::file_size(models_ / "model.gguf.part", ec) < 100'000 || ec) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(::kill(h->pid(), SIGKILL), 0);
  }
  EXPECT_TRUE(fs::exists(models_ / "model.gguf.part"));
  EXPECT_FALSE(fs::exists(models_ / "model.gguf"));

  server_->set("/d/model.gguf", {.body = model_});
  auto h = host();
  h->invoke("local_classification_start", {{"install", true}, {"pendingOnly", false}});
  auto after = settled_status(*h);
  EXPECT_EQ(after["phase"], "complete") << after;
  EXPECT_EQ(after["message"], "本地模型已安装");
  EXPECT_TRUE(after["installed"].get<bool>());
  EXPECT_TRUE(test::read_file(models_ / "model.gguf") == model_);
  EXPECT_FALSE(fs::exists(models_ / "model.gguf.part"));
  EXPECT_TRUE(fs::exists(models_ / "runtime/llama-server"));
}

// The archive as llama.cpp's Linux release lays it out, the server under "build/bin" beside its
// libraries: once installed, a classification run starts that server and reaches it.
TEST_F(ModelPackHostTest, ARunStartsTheServerOfTheReleaseLayout) {
  test::write_archive(dir_ / "release.zip", test::ArchiveFormat::kZip,
                      {{.path = "build/bin/llama-server",
                        .content = test::read_file(QV_FAKE_LLAMA_SERVER_BIN),
                        .mode = 0755},
                       {.path = "build/bin/libllama.so", .content = "not loaded here"},
                       {.path = "LICENSE", .content = "MIT"}});
  write_pins(test::read_file(dir_ / "release.zip"), "build/bin/llama-server");
  const nlohmann::json proposal = {
      {"content", nlohmann::json{{"description", "测试图片"}, {"tags", {"风景"}}}.dump()}};
  test::write_file(dir_ / "chat.json", nlohmann::json::array({proposal}).dump());
  fs::create_directories(dir_ / "requests");
  auto h = host({{"QV_FAKE_LLAMA_CHAT", (dir_ / "chat.json").string()},
                 {"QV_FAKE_LLAMA_REQUESTS", (dir_ / "requests").string()},
                 {"QV_FAKE_LLAMA_RECORD", (dir_ / "server").string()}});

  h->invoke("local_classification_start", {{"install", true}, {"pendingOnly", false}});
  auto installed = settled_status(*h);
  ASSERT_EQ(installed["phase"], "complete") << installed;
  ASSERT_TRUE(installed["installed"].get<bool>());
  EXPECT_TRUE(fs::is_regular_file(models_ / "runtime/build/bin/llama-server"));

  const auto picture = test::write_photo(dir_ / "in/p.jpg", 64, 48, 1);
  ASSERT_EQ(h->invoke("import_files", {{"sources", {picture.string()}}}).size(), 1u);
  h->invoke("local_classification_start", {{"install", false}, {"pendingOnly", false}});
  auto ran = settled_status(*h);
  EXPECT_EQ(ran["phase"], "complete") << ran;
  EXPECT_EQ(ran["message"], "处理完成") << ran;
  EXPECT_EQ(ran["done"], 1) << ran;
  // The model was asked, by the server the archive brought, running in its own folder.
  EXPECT_TRUE(fs::exists(dir_ / "requests/1.body"));
  const std::string record = test::read_file(dir_ / "server");
  EXPECT_NE(record.find("\ncwd " + fs::canonical(models_ / "runtime/build/bin").string() + "\n"),
            std::string::npos)
      << record;
}

}  // namespace
}  // namespace qv::shell
