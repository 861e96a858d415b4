// The local model pack's install through qv-test-host with test pins (--model-pins) served by a
// loopback HTTPS fake, including a host killed in the middle of a download.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/digest.h"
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
    add("runtime.zip", test::read_file(dir_ / "cpu.tar.gz"));
    entries.back()["folder"] = "runtime";
    entries.back()["executable"] = "llama-server";
    test::write_file(
        dir_ / "pins.json",
        nlohmann::json{{"entries", entries}, {"extra_ca_file", (dir_ / "cert.pem").string()}}
            .dump());
  }

  std::unique_ptr<test::TestHost> host() {
    return std::make_unique<test::TestHost>(
        dir_.path(), std::map<std::string, std::optional<std::string>>{},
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

}  // namespace
}  // namespace qv::shell
