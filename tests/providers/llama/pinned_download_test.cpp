/*
 * Downloads pinned files from an HTTPS server inside the test process and checks the error texts,
 * the files left behind and the progress reports. The fixture writes a self-signed certificate,
 * starts the server with it and gives the client the same certificate as its authority. A pin
 * describes content_, and a test sets what the server really answers. start() returns a future so
 * that a test can raise stop_ in mid-transfer, and download() simply waits for it. Progress
 * arrives on runtime threads, so reports_ is guarded by mu_. Digest checks and zip extraction are
 * tested without a server.
 */
#include "providers/llama/pinned_download.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/digest.h"
#include "common/scratch_dir.h"
#include "fakes/https_server.h"
#include "fakes/llama_server/archive.h"
#include "support/runtime.h"

namespace qv::providers::llama {
namespace {

namespace fs = std::filesystem;
using test::FakeResponse;

// Gives the same bytes on every run. The factor 131 alone would repeat every 256 bytes; the i /
// 251 term shifts the sequence, so byte 0 is 0 and byte 256 is 1. A block that is lost, doubled or
// misplaced therefore tends to change the content.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

struct Report {
  std::string name;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::chrono::steady_clock::time_point at;
};

// Waits for `ready`, polling; fails the test after 20 s.
template <class F>
void wait_until(F ready) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    // ASSERT_LT returns from this helper only, which is why the helper is void. The calling test
    // carries on after the failure.
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "condition never held";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class PinnedDownloadTest : public ::testing::Test {
 protected:
  Runtime runtime_{2, 2};
  test::ScratchDir dir_;
  // Optional because the server needs the certificate files, which the constructor body writes
  // first.
  std::optional<test::FakeHttpsServer> server_;
  std::string content_ = pattern_bytes(200'000);
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Report> reports_;

  PinnedDownloadTest() {
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "key.pem");
    server_.emplace(dir_ / "cert.pem", dir_ / "key.pem");
    fs::create_directories(dir_ / "models");
  }

  // Digest and size describe content_, so a test provokes a mismatch by changing the served body
  // and not the pin. The name serves both as the end of the URL and as the target file name.
  PinnedFile pin(std::string name = "model.gguf") {
    return {server_->base_url() + "/f/" + name, name, test::sha256_hex(content_), content_.size()};
  }

  // The callback captures the fixture and the transfer refers to stop_, so a test must wait for
  // the future before it ends.
  std::future<Outcome> start(PinnedFile file) {
    auto client = build_model_download_client(dir_ / "cert.pem");
    // The ASSERT macros return without a value, so a helper that returns a future has to use
    // EXPECT.
    EXPECT_TRUE(client.has_value());
    return boost::asio::co_spawn(
        runtime_.executor(),
        download_pinned_file(
            dir_ / "models", std::move(file), stop_,
            [this](std::string_view name, std::uint64_t done, std::uint64_t total) {
              // Runs while the test thread may be reading reports_. The name is only a view, so it
              // is copied into the report.
              std::lock_guard lock(mu_);
              reports_.push_back(
                  {std::string(name), done, total, std::chrono::steady_clock::now()});
            },
            *client),
        boost::asio::use_future);
  }

  Outcome download(PinnedFile file) { return start(std::move(file)).get(); }

  fs::path at(std::string_view name) { return dir_ / "models" / name; }
};

TEST_F(PinnedDownloadTest, OutcomesOfOneTransfer) {
  std::string changed = content_;
  // Flips one bit and keeps the length, so only the digest can tell the difference.
  changed[1234] ^= 1;
  struct Case {
    std::string what;
    FakeResponse reply;
    std::optional<std::string> error;  // none: success
    bool part_left;
  };
  const std::string hint = "。请检查网络及系统代理设置后重试";
  // A body that is too long is refused for its size, while one that ends properly a byte short
  // gets as far as the digest. The connection broken after 150'000 of 200'000 bytes leaves the
  // 50000 named in the error. An HTTP error status creates no .part file.
  std::vector<Case> cases = {
      {"whole file", {.body = content_}, std::nullopt, false},
      {"whole file chunked", {.body = content_, .chunked = true}, std::nullopt, false},
      {"one byte too many",
       {.body = content_ + "x", .piece_bytes = 1000},
       "下载文件大小与固定版本不符",
       true},
      {"cut short",
       {.body = content_, .break_after = 150'000},
       "transfer closed with 50000 bytes remaining to read" + hint,
       true},
      {"fewer bytes", {.body = content_.substr(1)}, "下载文件校验失败，请重试安装", true},
      {"one byte changed", {.body = changed}, "下载文件校验失败，请重试安装", true},
      {"not found",
       {.status = 404, .body = "no"},
       "下载失败：服务器返回 404 Not Found" + hint,
       false},
      {"server error",
       {.status = 500},
       "下载失败：服务器返回 500 Internal Server Error" + hint,
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A finished model.gguf from the case before would be kept without a request, and a leftover
    // .part would spoil the check at the end.
    fs::remove_all(dir_ / "models");
    fs::create_directories(dir_ / "models");
    server_->set("/f/model.gguf", c.reply);
    auto r = download(pin());
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(test::read_file(at("model.gguf")), content_);
      // The reports of earlier cases are still in the list, so only the last one is looked at.
      std::lock_guard lock(mu_);
      ASSERT_FALSE(reports_.empty());
      EXPECT_EQ(reports_.back().done, content_.size());
      EXPECT_EQ(reports_.back().total, content_.size());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_FALSE(fs::exists(at("model.gguf")));
    }
    EXPECT_EQ(fs::exists(at("model.gguf.part")), c.part_left);
    // The piece that crosses the size is never written.
    if (c.part_left) EXPECT_LE(fs::file_size(at("model.gguf.part")), content_.size());
  }
}

TEST_F(PinnedDownloadTest, RedirectIsFollowed) {
  server_->set("/f/model.gguf",
               {.status = 302, .headers = {{"Location", server_->base_url() + "/cdn/m"}}});
  server_->set("/cdn/m", {.body = content_});
  auto r = download(pin());
  ASSERT_TRUE(r.has_value()) << r.error();
  // The file takes its name from the pin, although the address that finally served it ends in "m".
  EXPECT_EQ(test::read_file(at("model.gguf")), content_);
}

TEST_F(PinnedDownloadTest, CompleteFileIsKeptAndAChangedOneFetchedAgain) {
  test::write_file(at("model.gguf"), content_);
  ASSERT_TRUE(download(pin()).has_value());
  // No reply was set for this path either: matching content on disk must be accepted without
  // contacting the server.
  EXPECT_TRUE(server_->requests().empty());
  {
    // The braces release the mutex before the next download. Its callback takes the same mutex, so
    // holding it here would block the transfer and the test for good.
    std::lock_guard lock(mu_);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].done, content_.size());
    EXPECT_EQ(reports_[0].total, content_.size());
  }

  std::string changed = content_;
  // The size still matches, so the file on disk has to be hashed for the change to be noticed.
  changed[0] ^= 1;
  test::write_file(at("model.gguf"), changed);
  // A stale .part from a killed attempt is truncated, not appended to.
  test::write_file(at("model.gguf.part"), std::string(5000, 'z'));
  server_->set("/f/model.gguf", {.body = content_});
  auto r = download(pin());
  ASSERT_TRUE(r.has_value()) << r.error();
  // The list covers the whole test, so one entry also confirms that the first download made no
  // request.
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(test::read_file(at("model.gguf")), content_);
  EXPECT_FALSE(fs::exists(at("model.gguf.part")));
}

TEST_F(PinnedDownloadTest, ProgressIsSpacedAndEndsWithTheSize) {
  // 200'000 bytes in pieces of 10'000 make 20 pieces, and at 60 ms each the body takes about 1.2
  // s. That is long enough for several reports spaced by more than 250 ms.
  server_->set(
      "/f/runtime.zip",
      {.body = content_, .piece_bytes = 10'000, .piece_delay = std::chrono::milliseconds(60)});
  ASSERT_TRUE(download(pin("runtime.zip")).has_value());
  std::lock_guard lock(mu_);
  ASSERT_GE(reports_.size(), 2u);
  // Starting at 1 gives each report a predecessor. The bound leaves out the last report, which
  // marks the end and may follow the one before it closely.
  for (std::size_t i = 1; i + 1 < reports_.size(); ++i) {
    EXPECT_GT(reports_[i].at - reports_[i - 1].at, std::chrono::milliseconds(250));
    EXPECT_LT(reports_[i].done, content_.size());
  }
  EXPECT_EQ(reports_.back().done, content_.size());
  EXPECT_EQ(reports_.back().name, "runtime.zip");
}

TEST_F(PinnedDownloadTest, StopWhileHeadersAreHeld) {
  server_->set("/f/model.gguf", {.hold = true});
  auto f = start(pin());
  // Once the request has been seen, the client is waiting for headers that do not come, which is
  // the state the stop has to interrupt.
  wait_until([&] { return !server_->requests().empty(); });
  stop_ = true;
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  // A stop before the headers is reported as a failed request with the proxy hint. A stop during
  // the body, in the next test, gives only the short stop text.
  EXPECT_EQ(
      r.error(),
      "下载 model.gguf 失败：已停止本地分类任务。请检查系统代理是否可用，以及当前网络能否访问 "
      "Hugging Face / GitHub。");
}

TEST_F(PinnedDownloadTest, StopWhileTheBodyStalls) {
  server_->set("/f/model.gguf", {.body = content_, .stall_after = 50'000});
  auto f = start(pin());
  // On error file_size returns the largest value of its type, which passes the comparison, so the
  // error code must be checked too. Until the .part file exists the condition is therefore false.
  wait_until([&] {
    std::error_code ec;
    return fs::file_size(at("model.gguf.part"), ec) >= 50'000 && !ec;
  });
  stop_ = true;
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "已停止下载");
  EXPECT_TRUE(fs::exists(at("model.gguf.part")));
  EXPECT_FALSE(fs::exists(at("model.gguf")));
}

TEST_F(PinnedDownloadTest, UnreachableHostCarriesBothHints) {
  PinnedFile f = pin();
  // Port 1 is expected to have no listener, so the connection is refused and no server reply is
  // involved.
  f.url = "https://127.0.0.1:1/f/model.gguf";
  auto r = download(f);
  ASSERT_FALSE(r.has_value());
  // The system's own wording in the middle is left open. The two hints, one from the transfer and
  // one from the file's download, must follow each other at the end.
  EXPECT_TRUE(r.error().starts_with("下载 model.gguf 失败：")) << r.error();
  EXPECT_TRUE(r.error().ends_with(
      "。请检查网络及系统代理设置后重试。请检查系统代理是否可用，以及当前网络能否访问 Hugging "
      "Face / GitHub。"))
      << r.error();
}

// The comparison is of text and not of values: the same digest in upper case is refused, as are a
// trailing newline and a missing first character.
TEST(VerifyFileSha256, ComparesLowerCaseDigestsExactly) {
  test::ScratchDir dir;
  test::write_file(dir / "f", std::string(300'000, 'q'));
  const std::string digest = test::sha256_hex(std::string(300'000, 'q'));
  std::string upper = digest;
  // toupper needs a value in the range of unsigned char, hence the inner cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_file_sha256(dir / "f", digest).has_value());
  for (const std::string& wrong : {upper, digest + "\n", digest.substr(1)}) {
    auto r = verify_file_sha256(dir / "f", wrong);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "下载文件校验失败，请重新安装本地模型");
  }
  EXPECT_FALSE(verify_file_sha256(dir / "missing", digest).has_value());
}

TEST(ExtractRuntimeZip, Outcomes) {
  using test::ArchiveFormat;
  struct Case {
    std::string what;
    std::vector<test::ArchiveEntry> entries;
    bool stop;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"server inside", {{.path = "bin/llama-server", .content = "x", .mode = 0755}}, false, ""},
      {"no server",
       {{.path = "bin/other", .content = "x"}},
       false,
       "运行时解压失败，请检查磁盘空间后重试"},
      {"stopped", {{.path = "bin/llama-server", .content = "x"}}, true, "已停止下载"},
      {"escaping entry",
       {{.path = "../../evil", .content = "x"}},
       false,
       "运行时解压失败：压缩包含有越出解压目录的条目：../../evil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case, so that nothing extracted earlier can satisfy the search for
    // the executable.
    test::ScratchDir dir;
    test::write_archive(dir / "runtime.zip", ArchiveFormat::kZip, c.entries);
    std::atomic<bool> stop{c.stop};
    auto r = extract_runtime_zip(dir.path(), "runtime.zip", "runtime", "bin/llama-server", stop);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
    // From a folder directly inside dir, "../../evil" leads to the parent of dir, so that is where
    // an escaped entry would appear.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "evil"));
  }
  test::ScratchDir dir;
  test::write_file(dir / "runtime.zip", "not a zip");
  std::atomic<bool> stop{false};
  auto r = extract_runtime_zip(dir.path(), "runtime.zip", "runtime", "llama-server", stop);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("运行时解压失败：")) << r.error();
}

}  // namespace
}  // namespace qv::providers::llama
