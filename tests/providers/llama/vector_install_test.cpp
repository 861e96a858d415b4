/*
 * Installs the vector matching files from HTTPS servers inside the test process and checks the
 * published statuses, the files on disk and the run permit. The fixture pins three files whose
 * first address is a closed port and whose fallback is hub_, so a plain run exercises the
 * fallback. install() calls the installer directly and returns its outcome. start_vector_install()
 * returns while the work goes on, so those tests wait for a final status in events_ or for the
 * permit to come back. Uninstalling needs the same permit, which the last test holds to provoke
 * refusals.
 */
#include "providers/llama/vector_install.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>

#include "common/digest.h"
#include "common/generation_host.h"
#include "common/scratch_dir.h"
#include "core/local_classification/local_classifier.h"
#include "core/local_classification/vector/vector_install.h"
#include "core/local_classification/vector/vector_session.h"
#include "fakes/https_server.h"
#include "fakes/llama_server/archive.h"
#include "providers/llama/model_pack.h"
#include "support/json_write.h"
#include "support/runtime.h"

namespace qv::providers::llama {
namespace {

namespace fs = std::filesystem;
namespace lc = core::local_classification;
using namespace std::chrono_literals;

constexpr std::string_view kHint =
    "。请检查系统代理是否可用，以及当前网络能否访问 Hugging Face 镜像 / GitHub。";
// The one archive entry that gets installed, under the shorter name libonnxruntime.so.
constexpr std::string_view kMember = "onnxruntime-linux-x64-1.28.0/lib/libonnxruntime.so.1.28.0";

// Every published status, in order.
class Statuses final : public lc::ClassifierEvents {
 public:
  void emit(std::string_view, const nlohmann::ordered_json& payload) override {
    // A payload may carry finished JSON text wrapped as a binary value. Parsing it here lets the
    // tests read fields the same way in both cases.
    const auto v =
        payload.is_binary() ? nlohmann::ordered_json::parse(json::raw_json_text(payload)) : payload;
    std::lock_guard lock(mu_);
    all_.push_back(v);
    cv_.notify_all();
  }
  // Returns a copy, so a test can examine the list while more statuses are being published.
  std::vector<nlohmann::ordered_json> all() {
    std::lock_guard lock(mu_);
    return all_;
  }
  // Drops only neighbouring repeats, so A A B A becomes A B A. It must not hold mu_ itself,
  // because all() locks it.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& s : all()) {
      const auto m = s.at("message").get<std::string>();
      if (out.empty() || out.back() != m) out.push_back(m);
    }
    return out;
  }
  // The publication that ended the installation.
  std::optional<nlohmann::ordered_json> wait_done() {
    // Looks at the newest status only, so it returns at once if an earlier installation has
    // already ended. Gives nothing when no final status arrives within 120 s.
    std::unique_lock lock(mu_);
    const bool ok = cv_.wait_for(
        lock, 120s, [&] { return !all_.empty() && !all_.back().at("busy").get<bool>(); });
    if (!ok) return std::nullopt;
    return all_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::ordered_json> all_;
};

class VectorInstallTest : public ::testing::Test {
 protected:
  Runtime runtime_{2, 2};
  test::ScratchDir dir_;
  std::optional<test::FakeHttpsServer> mirror_;
  std::optional<test::FakeHttpsServer> hub_;
  // The paths and classifier_ build on members declared above them, so the declaration order has
  // to be kept.
  fs::path models_ = dir_ / "models";
  fs::path vector_ = models_ / "vector";
  ModelPins pins_;
  std::string model_ = std::string(90'000, 'm');
  std::string tokenizer_ = R"({"model": {"type": "Unigram", "vocab": []}})";
  std::string library_ = std::string(20'000, 'L');
  std::shared_ptr<lc::LocalClassifier> classifier_ = lc::new_local_classifier(models_);
  std::shared_ptr<Statuses> events_ = std::make_shared<Statuses>();

  VectorInstallTest() {
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "key.pem");
    mirror_.emplace(dir_ / "cert.pem", dir_ / "key.pem");
    hub_.emplace(dir_ / "cert.pem", dir_ / "key.pem");
    // Both servers use this certificate, so the one extra authority covers them both.
    pins_.extra_ca_file = dir_ / "cert.pem";
    // The header is there to show that unpacking takes the library alone and leaves the other
    // entries out.
    test::write_archive(dir_ / "ort.tgz", test::ArchiveFormat::kTarGz,
                        {{.path = std::string(kMember), .content = library_},
                         {.path = "onnxruntime-linux-x64-1.28.0/include/x.h", .content = "h"}});
    // The archive is read back from disk because its pin describes the compressed file, not the
    // library inside it.
    add("model_int8.onnx", model_);
    add("tokenizer.json", tokenizer_);
    add("onnxruntime-linux-x64-1.28.0.tgz", test::read_file(dir_ / "ort.tgz"),
        std::string(kMember));
  }

  // The hub serves every file; the mirror, unless told, answers nothing at all (a closed port
  // stands in for a mirror that refuses the connection).
  void add(std::string name, const std::string& content, std::string member = {}) {
    hub_->set("/hub/" + name, {.body = content});
    pins_.entries.push_back({.name = name,
                             .url = "https://127.0.0.1:1/mirror/" + name,
                             .size = content.size(),
                             .sha256 = test::sha256_hex(content),
                             .fallback_urls = {hub_->base_url() + "/hub/" + name},
                             .member = std::move(member)});
  }
  // Lets a test alter a pin before installing. find() gives const access only, and the cast is
  // allowed because pins_ itself is not const. The name must be one that was added.
  PinEntry& entry(std::string_view name) { return const_cast<PinEntry&>(*pins_.find(name)); }

  // Bypasses the command, so neither the permit nor the events take part. The local stop flag
  // stays valid because get() blocks until the installation is over.
  Outcome install() {
    std::atomic<bool> stop{false};
    return boost::asio::co_spawn(runtime_.executor(),
                                 install_vector_files(models_, pins_, stop, {}),
                                 boost::asio::use_future)
        .get();
  }

  // Built anew for each command, while classifier_ and events_ are shared, so the permit and the
  // list of statuses carry over from one command to the next.
  lc::ClassificationEngine engine() {
    return {.env = {.classifier = classifier_, .events = events_},
            .peers = {.pack = std::make_shared<LlamaModelPack>(pins_, GpuProbe{})},
            .runtime = &runtime_};
  }

  std::size_t hub_requests(std::string_view name) {
    std::size_t n = 0;
    // The comparison adds 0 or 1. Only the exact hub path counts, so attempts at the closed port
    // do not show up here.
    for (const auto& t : hub_->requests()) n += t == "/hub/" + std::string(name);
    return n;
  }
};

TEST_F(VectorInstallTest, CommandInstallsFromTheHubWhenTheMirrorRefuses) {
  // The call returns an error text when it refuses, so an empty result means that the installation
  // was started.
  EXPECT_FALSE(lc::vector::start_vector_install(engine()));
  const auto done = events_->wait_done();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("phase"), "complete");
  EXPECT_EQ(done->at("message"), "向量匹配模型已安装，重新扫描后将由向量模型判断标签");
  EXPECT_EQ(done->at("vector_installed"), true);

  // The reset: phase "downloading", busy, and nothing of an earlier run.
  const auto first = events_->all().front();
  EXPECT_EQ(first.at("phase"), "downloading");
  EXPECT_EQ(first.at("busy"), true);
  EXPECT_EQ(first.at("run_id"), "");
  EXPECT_EQ(first.at("model"), "");
  const auto m = events_->messages();
  // Checks that each text was published, not in which order.
  for (const char* text :
       {"正在下载向量匹配模型（约 834 MB）", "正在下载向量分词器", "正在下载向量运行组件"}) {
    EXPECT_NE(std::find(m.begin(), m.end(), text), m.end()) << text;
  }

  EXPECT_TRUE(lc::vector::vector_model_installed(models_));
  EXPECT_EQ(test::read_file(vector_ / "model_int8.onnx"), model_);
  EXPECT_EQ(test::read_file(vector_ / "tokenizer.json"), tokenizer_);
  EXPECT_EQ(test::read_file(vector_ / "libonnxruntime.so"), library_);
  EXPECT_EQ(test::read_file(vector_ / "ready.json"),
            R"({"pack":"jina-clip-v2-int8-onnxruntime128-v1"})");
  // Only the library came out of the archive, and the archive is gone.
  EXPECT_EQ(test::names_in(vector_),
            (std::vector<std::string>{"libonnxruntime.so", "model_int8.onnx", "ready.json",
                                      "tokenizer.json"}));
  // The permit went back after the last publication.
  EXPECT_TRUE(test::eventually([&] { return classifier_->run_permit().available() == 1; }));

  // Again: only the package is fetched; the pinned files on disk are kept.
  EXPECT_FALSE(lc::vector::start_vector_install(engine()));
  // Waits for the permit and not with wait_done(), which could return the final status of the
  // first installation.
  ASSERT_TRUE(test::eventually([&] { return classifier_->run_permit().available() == 1; }));
  EXPECT_EQ(events_->all().back().at("phase"), "complete");
  EXPECT_EQ(hub_requests("model_int8.onnx"), 1u);
  EXPECT_EQ(hub_requests("tokenizer.json"), 1u);
  // The archive was deleted after the first unpacking, so there is nothing on disk to keep and it
  // is requested once per run. The other two files still match their pins.
  EXPECT_EQ(hub_requests("onnxruntime-linux-x64-1.28.0.tgz"), 2u);
}

TEST_F(VectorInstallTest, EveryAddressFailingNamesTheLastAttempt) {
  // Both servers accept the connection here but have no reply set for these paths, so the error is
  // an HTTP status and not a refused connection.
  entry("tokenizer.json").url = mirror_->base_url() + "/mirror/tokenizer.json";
  entry("tokenizer.json").fallback_urls = {hub_->base_url() + "/missing/tokenizer.json"};
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "下载 tokenizer.json 失败：服务器返回 404 Not Found" + std::string(kHint));
  // The first address was asked exactly once before the installer gave up on it.
  EXPECT_EQ(mirror_->requests(), std::vector<std::string>{"/mirror/tokenizer.json"});
  EXPECT_EQ(test::read_file(vector_ / "model_int8.onnx"), model_);  // kept for the next try
  EXPECT_FALSE(fs::exists(vector_ / "ready.json"));
}

TEST_F(VectorInstallTest, FailuresOfTheFilesAndTheArchive) {
  // An unpinned file fails before any request.
  entry("tokenizer.json").sha256.reset();
  auto unpinned = install();
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error(), "下载文件校验失败，请重试安装");
  EXPECT_EQ(hub_requests("tokenizer.json"), 0u);
  entry("tokenizer.json").sha256 = test::sha256_hex(tokenizer_);

  // A damaged model on disk is fetched again.
  test::write_file(vector_ / "model_int8.onnx", "damaged");
  // A body broken off is a receive error of the file.
  hub_->set("/hub/tokenizer.json",
            {.body = tokenizer_, .piece_bytes = 8, .break_after = std::size_t{16}});
  auto broken = install();
  ASSERT_FALSE(broken);
  // Sixteen bytes arrive in two pieces before the break, so the transfer fails in the body. That
  // has its own wording, distinct from a request that never succeeds.
  EXPECT_TRUE(broken.error().starts_with("下载 tokenizer.json 中断：")) << broken.error();
  // The model was repaired in the same run, although that run then failed on the tokenizer.
  EXPECT_EQ(test::read_file(vector_ / "model_int8.onnx"), model_);
  hub_->set("/hub/tokenizer.json", {.body = tokenizer_});

  // A package without the library: the unpacker names the member; nothing else is unpacked.
  test::write_archive(dir_ / "empty.tgz", test::ArchiveFormat::kTarGz,
                      {{.path = "onnxruntime-linux-x64-1.28.0/lib/other.so", .content = "x"}});
  const std::string empty = test::read_file(dir_ / "empty.tgz");
  hub_->set("/hub/onnxruntime-linux-x64-1.28.0.tgz", {.body = empty});
  // The pin must describe the new archive, or the run would end at the size or digest check and
  // never reach the unpacker.
  entry("onnxruntime-linux-x64-1.28.0.tgz").size = empty.size();
  entry("onnxruntime-linux-x64-1.28.0.tgz").sha256 = test::sha256_hex(empty);
  auto no_member = install();
  ASSERT_FALSE(no_member);
  EXPECT_EQ(no_member.error(), std::string(kMember) + ": Not found in archive");
  // A failed unpacking leaves neither the archive's own folder nor the library, and without
  // ready.json the installation does not count as finished.
  EXPECT_FALSE(fs::exists(vector_ / "onnxruntime-linux-x64-1.28.0"));
  EXPECT_FALSE(fs::exists(vector_ / "libonnxruntime.so"));
  EXPECT_FALSE(fs::exists(vector_ / "ready.json"));
}

TEST_F(VectorInstallTest, StopDuringTheModelKeepsThePartFile) {
  // The body stops after 5000 of 90'000 bytes, so the download cannot finish before the stop is
  // raised.
  hub_->set("/hub/model_int8.onnx",
            {.body = model_, .piece_bytes = 1000, .stall_after = std::size_t{5000}});
  EXPECT_FALSE(lc::vector::start_vector_install(engine()));
  // Waits until those bytes are in the .part file, since a stop before that would leave no file to
  // keep. The error code rules out the huge size reported for a missing file.
  ASSERT_TRUE(test::eventually([&] {
    std::error_code ec;
    return fs::file_size(vector_ / "model_int8.onnx.part", ec) >= 5000 && !ec;
  }));
  classifier_->stop_requested = true;
  const auto done = events_->wait_done();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("phase"), "stopped");
  EXPECT_EQ(done->at("message"), "已停止，已下载的文件会保留");
  EXPECT_EQ(done->at("vector_installed"), false);
  EXPECT_TRUE(fs::exists(vector_ / "model_int8.onnx.part"));
}

TEST_F(VectorInstallTest, PermitRefusalsAndUninstall) {
  {
    // Holds the only permit until the end of this block. Leaving the block gives it back, which
    // the successful uninstall below depends on.
    auto held = classifier_->run_permit().try_acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(lc::vector::start_vector_install(engine()), "已有本地分类或下载任务在运行");
    EXPECT_TRUE(events_->all().empty());  // the status is unchanged
    fs::create_directories(vector_);
    test::write_file(vector_ / "model_int8.onnx", "m");
    EXPECT_EQ(lc::vector::uninstall_vector_model(*classifier_).error(),
              "已有本地分类或下载任务在运行，请先停止再卸载");
    // A refused uninstall must not have touched the folder.
    EXPECT_TRUE(fs::exists(vector_ / "model_int8.onnx"));
  }
  EXPECT_TRUE(lc::vector::uninstall_vector_model(*classifier_));
  EXPECT_FALSE(fs::exists(vector_));
  EXPECT_TRUE(lc::vector::uninstall_vector_model(*classifier_));  // nothing there: success
  EXPECT_TRUE(events_->all().empty());                            // and no event
  EXPECT_EQ(classifier_->run_permit().available(), 1u);

  // A folder that cannot be removed: the system's text after the prefix, permit given back.
  if (::geteuid() != 0) {
    fs::create_directories(vector_ / "sub");
    test::write_file(vector_ / "sub/f", "x");
    // Removing a file needs write permission on its folder, so "f" cannot be deleted now. The
    // superuser is exempt from this check, which is why root skips this part.
    fs::permissions(vector_ / "sub", fs::perms::owner_read | fs::perms::owner_exec);
    auto r = lc::vector::uninstall_vector_model(*classifier_);
    // Restored before the assertions, since a failed one leaves the test early and the scratch
    // directory could then not be cleaned up.
    fs::permissions(vector_ / "sub", fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("卸载向量模型失败：")) << r.error();
    EXPECT_EQ(classifier_->run_permit().available(), 1u);
  }
}

}  // namespace
}  // namespace qv::providers::llama
