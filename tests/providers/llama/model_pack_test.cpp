/*
 * Installs a small model pack from a local HTTPS server and checks what ends up on disk, which
 * messages are shown and how a GPU is looked for. The fixture publishes each package and pins its
 * size and digest in one step, so a pin matches the served bytes until a test changes one of them.
 * Installs run through the same pack interface the classification task uses, and the server's
 * request log shows what was fetched. The installed checks and the GPU probe are also tested
 * alone, with hand-written files and fake tools.
 */
#include "providers/llama/model_pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "common/build_paths.h"
#include "common/digest.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "core/local_classification/local_classifier.h"
#include "fakes/https_server.h"
#include "fakes/llama_server/archive.h"
#include "support/json_write.h"
#include "support/runtime.h"

namespace qv::providers::llama {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ArchiveFormat;

const fs::path kFakeNvidiaSmi = fs::path(QV_SOURCE_DIR) / "tests/fakes/nvidia_smi/nvidia-smi";

// Keeps a message only when it differs from the one before, so the many progress events of one
// download count once. at() throws for an event without a message, so such an event does not go
// unnoticed.
class Messages final : public core::local_classification::ClassifierEvents {
 public:
  void emit(std::string_view, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    // The progress record comes as its written text.
    const auto values =
        payload.is_binary() ? nlohmann::ordered_json::parse(json::raw_json_text(payload)) : payload;
    const std::string m = values.at("message").get<std::string>();
    if (seen.empty() || seen.back() != m) seen.push_back(m);
  }
  std::vector<std::string> seen;

 private:
  std::mutex mu_;
};

// server_ is optional because it needs the certificate files, which the constructor body writes
// first. stop_ serves the direct probe calls only; installs use the stop flag of their own
// classifier.
class ModelPackTest : public ::testing::Test {
 protected:
  Runtime runtime_{2, 2};
  test::ScratchDir dir_;
  std::optional<test::FakeHttpsServer> server_;
  std::atomic<bool> stop_{false};
  fs::path models_ = dir_ / "models";
  ModelPins pins_;

  ModelPackTest() {
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "key.pem");
    server_.emplace(dir_ / "cert.pem", dir_ / "key.pem");
    // The certificate is self-signed, so the downloads must be told to accept it or each of them
    // would fail in the TLS handshake.
    pins_.extra_ca_file = dir_ / "cert.pem";
    add("model.gguf", std::string(70'000, 'm'));
    add("mmproj.gguf", std::string(30'000, 'p'));
    const std::string server = test::read_file(QV_FAKE_LLAMA_SERVER_BIN);
    test::write_archive(dir_ / "cpu.zip", ArchiveFormat::kZip,
                        {{.path = "build/bin/llama-server", .content = server, .mode = 0755},
                         {.path = "build/bin/libggml.so", .content = "lib"}});
    // The pin covers the archive's bytes, while the last argument is the path the executable has
    // inside it, below the runtime folder.
    add("runtime.zip", test::read_file(dir_ / "cpu.zip"), "runtime", "build/bin/llama-server");
  }

  void add(std::string name, const std::string& content, std::string folder = {},
           std::string executable = {}) {
    // The served body and the pin come from the same string. Tests that need a failing download
    // replace the answer later under the same path.
    server_->set("/d/" + name, {.body = content});
    pins_.entries.push_back({.name = name,
                             .url = server_->base_url() + "/d/" + name,
                             .size = content.size(),
                             .sha256 = test::sha256_hex(content),
                             .folder = std::move(folder),
                             .executable = std::move(executable)});
  }

  // The injected CUDA plan: the server package and the libraries package.
  void add_cuda() {
    test::write_archive(dir_ / "cuda.zip", ArchiveFormat::kZip,
                        {{.path = "llama-server", .content = "#!/bin/sh\n", .mode = 0755}});
    // A gzipped tar served under a .zip name, so the unpacking cannot go by the file name.
    test::write_archive(dir_ / "cudart.zip", ArchiveFormat::kTarGz,
                        {{.path = "libcudart.so.12", .content = "rt"}});
    add("runtime-cuda.zip", test::read_file(dir_ / "cuda.zip"), "runtime-cuda", "llama-server");
    // back() is still the server package here. The line has to stay between the two add calls, or
    // the required files would land on the libraries entry.
    pins_.entries.back().required = {"runtime-cuda/llama-server", "runtime-cuda/libcudart.so.12"};
    add("runtime-cuda-libs.zip", test::read_file(dir_ / "cudart.zip"));
  }

  // The short limit matters for the hanging tool, which would otherwise hold the test up for the
  // default ten seconds.
  GpuProbe probe(std::vector<fs::path> candidates = {}) {
    return {.candidates = std::move(candidates), .limit = 300ms, .timings = {.stop_poll = 20ms}};
  }

  // Installs through the engine's seam, as the classification task does.
  std::pair<std::optional<std::string>, std::vector<std::string>> install(GpuProbe p) {
    // Each install gets a new classifier and event list, so what carries over between two installs
    // is the model folder. An empty optional as the result means success.
    auto classifier = core::local_classification::new_local_classifier(models_);
    auto events = std::make_shared<Messages>();
    LlamaModelPack pack(pins_, std::move(p));
    core::local_classification::RunEnv env{.classifier = classifier, .events = events};
    auto r = boost::asio::co_spawn(runtime_.executor(), pack.install(env), boost::asio::use_future)
                 .get();
    return {r, events->seen};
  }

  bool probe_says(GpuProbe p) {
    return boost::asio::co_spawn(runtime_.executor(), probe_nvidia_gpu(stop_, p),
                                 boost::asio::use_future)
        .get();
  }
};

TEST_F(ModelPackTest, InstallWithoutGpuPlanSucceedsOnTheCpu) {
  // The fake tool writes its arguments to this file when it is run, so the missing file below
  // shows that it was not started.
  test::ScopedEnv gpu("QV_FAKE_NVIDIA_SMI_ARGS", (dir_ / "smi-args").c_str());
  auto [error, messages] = install(probe({kFakeNvidiaSmi}));
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(messages, (std::vector<std::string>{"正在下载图像识别模型", "正在下载视觉组件",
                                                "正在下载运行组件"}));
  EXPECT_EQ(test::read_file(models_ / "ready.json"), R"({"pack":"qwen35-08b-b10809-v1"})");
  EXPECT_EQ(test::read_file(models_ / "THIRD-PARTY-NOTICES.txt"), third_party_notices());
  struct stat st {};
  ASSERT_EQ(::stat((models_ / "runtime/build/bin/llama-server").c_str(), &st), 0);
  // The mode stored in the archive has to reach the disk, or the server could not be started.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::exists(models_ / "runtime.zip"));
  EXPECT_TRUE(local_pack_installed(models_, pins_));
  // No CUDA plan: the GPU is not looked for.
  EXPECT_FALSE(fs::exists(dir_ / "smi-args"));

  // A second install reuses every verified file.
  const auto asked = server_->requests().size();
  auto [again, _] = install(probe());
  ASSERT_FALSE(again) << *again;
  // The downloaded archives stay in the folder, so the second run can verify them and sends no
  // request.
  EXPECT_EQ(server_->requests().size(), asked);
}

TEST_F(ModelPackTest, GpuInstallsTheCudaRuntimeAndItsFailureKeepsThePack) {
  add_cuda();
  test::ScopedEnv gpu("QV_FAKE_NVIDIA_SMI_OUTPUT", "NVIDIA GeForce RTX 4090\\n");
  auto [error, messages] = install(probe({kFakeNvidiaSmi}));
  ASSERT_FALSE(error) << *error;
  const auto cuda = pins_.cuda_plan();
  ASSERT_TRUE(cuda);
  // The marker holds the digest of the server package, which ties the unpacked folder to one
  // pinned archive.
  EXPECT_EQ(test::read_file(models_ / "runtime-cuda/ready.txt"), cuda->server.sha256);
  EXPECT_TRUE(cuda_runtime_installed(models_, cuda));

  // Starts over from an empty folder. With the files of the first install in place, the 404 would
  // not be met.
  fs::remove_all(models_);
  server_->set("/d/runtime-cuda-libs.zip", {.status = 404});
  auto [failed, _] = install(probe({kFakeNvidiaSmi}));
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->starts_with("下载失败：")) << *failed;
  // The failed CUDA download is reported as an error, yet the CPU pack installed before it stays
  // complete and usable.
  EXPECT_TRUE(local_pack_installed(models_, pins_));
  EXPECT_FALSE(cuda_runtime_installed(models_, cuda));
}

TEST_F(ModelPackTest, UnpinnedEntriesAreNeverFetched) {
  for (auto& e : pins_.entries) {
    // Only one entry loses its digest, but the two model files are not requested either: the whole
    // plan is checked before the first download.
    if (e.name == "runtime.zip") e.sha256.reset();
  }
  auto [error, _] = install(probe());
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "本地分类暂不可用");
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(LlamaModelPack(pins_, probe()).runtime_cpu_plan());
  // The program's own Linux table pins nothing it could run yet.
  EXPECT_FALSE(builtin_model_pins().runtime_cpu_plan());
  EXPECT_FALSE(builtin_model_pins().cuda_plan());
  EXPECT_FALSE(builtin_model_pins().model());
}

TEST_F(ModelPackTest, InstalledChecks) {
  add_cuda();
  const auto cuda = pins_.cuda_plan();
  fs::create_directories(models_ / "runtime/build/bin");
  fs::create_directories(models_ / "runtime-cuda");
  for (const char* f : {"ready.json", "model.gguf", "mmproj.gguf", "runtime/build/bin/llama-server",
                        "runtime-cuda/llama-server", "runtime-cuda/libcudart.so.12"}) {
    // The content is arbitrary because the installed checks look at the presence of these files
    // and do not hash them.
    test::write_file(models_ / f, "any");
  }
  EXPECT_TRUE(local_pack_installed(models_, pins_));
  fs::remove(models_ / "runtime/build/bin/llama-server");
  // A folder with the executable's name must not pass for the file.
  fs::create_directories(models_ / "runtime/build/bin/llama-server");
  EXPECT_FALSE(local_pack_installed(models_, pins_));

  const std::string pin = cuda->server.sha256;
  std::string upper = pin;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string marker;
    bool installed;
  };
  // The marker must equal the pin byte for byte: a trailing line feed or upper-case hex digits
  // make the runtime count as not installed.
  for (const auto& c : std::vector<Case>{{pin, true}, {pin + "\n", false}, {upper, false}}) {
    test::write_file(models_ / "runtime-cuda/ready.txt", c.marker);
    EXPECT_EQ(cuda_runtime_installed(models_, cuda), c.installed) << c.marker;
  }
  fs::remove(models_ / "runtime-cuda/libcudart.so.12");
  // The marker is correct again, so the missing library alone decides the result.
  test::write_file(models_ / "runtime-cuda/ready.txt", pin);
  EXPECT_FALSE(cuda_runtime_installed(models_, cuda));
  EXPECT_FALSE(cuda_runtime_installed(models_, std::nullopt));
}

TEST_F(ModelPackTest, GpuProbe) {
  // The script writes its process id and then replaces itself with sleep through exec, so the id
  // in the file is that of the hanging process.
  test::write_file(dir_ / "hangs", "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 1000\n");
  fs::permissions(dir_ / "hangs", fs::perms::owner_all);
  // A candidate that does not exist is passed over and the next one is asked.
  EXPECT_TRUE(probe_says(probe({dir_ / "absent", kFakeNvidiaSmi})));
  // A hanging tool is given up (and ended) and the next one asked.
  EXPECT_TRUE(probe_says(probe({dir_ / "hangs", kFakeNvidiaSmi})));
  const pid_t hung = std::stoi(test::read_file(dir_ / "hangs.pid"));
  // Signal 0 is not delivered and only tests whether the process exists. An ended child that
  // nobody has waited for would still be found, so this also shows that it was reaped.
  EXPECT_NE(::kill(hung, 0), 0);
  {
    // The tool ends normally but prints only blanks, which counts as no GPU.
    test::ScopedEnv empty("QV_FAKE_NVIDIA_SMI_OUTPUT", "  \\n");
    EXPECT_FALSE(probe_says(probe({kFakeNvidiaSmi})));
  }
  {
    // The exit code alone is enough for a no, whatever the tool printed.
    test::ScopedEnv failing("QV_FAKE_NVIDIA_SMI_EXIT", "9");
    EXPECT_FALSE(probe_says(probe({kFakeNvidiaSmi})));
  }
  EXPECT_FALSE(probe_says(probe({})));
  // With the stop set, even a tool that would report a GPU gives false.
  stop_ = true;
  EXPECT_FALSE(probe_says(probe({kFakeNvidiaSmi})));
  EXPECT_EQ(GpuProbe{}.limit, 10s);
  EXPECT_EQ(nvidia_smi_candidates().front(), fs::path("/usr/bin/nvidia-smi"));
}

TEST(ThirdPartyNotices, EveryLineEndsWithCrlf) {
  const std::string text = third_party_notices();
  EXPECT_TRUE(
      text.starts_with("Quorvelle local classification model pack\r\n"
                       "Qwen3.5-0.8B (Alibaba Qwen), Unsloth GGUF conversion: Apache-2.0\r\n"));
  EXPECT_TRUE(text.ends_with("SOFTWARE.\r\n"));
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The i > 0 test comes first so that a line feed at the very start fails the check instead of
    // reading before the text. ASSERT ends the test at the first bare line feed, so one mistake
    // does not flood the output.
    if (text[i] == '\n') ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at " << i;
  }
  // Two blank lines have to survive here, so the conversion to CRLF must not merge empty lines.
  EXPECT_NE(text.find("index.html\r\n\r\n\r\n"), std::string::npos);
  EXPECT_NE(text.find("Apache License\r\n"), std::string::npos);
  EXPECT_NE(text.find("Copyright (c) 2023-2026 The ggml authors"), std::string::npos);
}

}  // namespace
}  // namespace qv::providers::llama
