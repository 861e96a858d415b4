/*
 * Runs install_or_start_comfy from admission to its last status, using a small test package, a
 * fake ComfyUI executable, a fake nvidia-smi and, for the download test, a loopback HTTPS server.
 * The fixture fills in options that the tests then alter, and run admits a job in the shared slot,
 * blocks until the operation ends and returns the final snapshot. Tests compare its phase and
 * message with the files and logs left on disk. Several runs in one test share the slot and the
 * options, so changes made for one carry over to the next. A ComfyUI that became ready keeps
 * running, so the tests stop it themselves.
 */
#include "comfy/comfy_setup_task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/generation_host.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "core/comfy/endpoint.h"
#include "core/comfy/license_texts.h"
#include "core/comfy/portable_layout.h"
#include "fakes/comfy_download/account.h"
#include "fakes/comfy_server/comfy_server.h"
#include "fakes/comfy_server/fake_comfy.h"
#include "fakes/https_server.h"
#include "support/runtime.h"

namespace qv::comfy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cc = core::comfy;

// The pinned files in a folder claimed by an earlier, interrupted installation.
void copy_package(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive);
  // With this marker the setup takes the folder as its own and goes on; a folder holding other
  // files without it is refused, as the foreign folder case shows.
  test::write_file(to / "quorvelle-setup.txt", "h3-v1-comfy-0.42.1");
}

class ComfySetupTaskTest : public ::testing::Test {
 protected:
  ComfySetupTaskTest() : runtime_(2, 2) {
    package_ = test::make_test_package(dir_ / "work", dir_ / "files", QV_FAKE_COMFYUI_BIN);
    options_.package.package = package_;
    // Set by hand so that the installation goes ahead on the test machine. Clearing the package
    // options, as the first refusal case does, brings back the Windows-only message.
    options_.package.runs_here = true;
    // The two ports are set separately, so the endpoint in the final status tells whether the own
    // or an existing installation was started.
    options_.start.own_port = test::closed_port();
    options_.start.existing_port = test::closed_port();
    options_.start.pause = 50ms;
    // 600 attempts with pauses of 50 ms give a slow machine about 30 seconds to get the fake
    // listening.
    options_.start.attempts = 600;
    options_.start.watcher_interval = 10ms;
    options_.tools.unpack_poll = 10ms;
  }

  // Admits a setup in the slot and runs the operation to its end.
  cc::SetupJobSnapshot run(std::optional<cc::ComfyInstallation> existing = std::nullopt,
                           std::function<void(const cc::CancelFlag&)> meanwhile = {}) {
    cc::ComfyEnvironmentStatus admitted;
    admitted.phase = existing ? "starting" : "installing";
    auto cancel = job_->try_start("user-1", admitted);
    EXPECT_TRUE(cancel.has_value());
    std::thread side;
    // run_task blocks this thread, so anything that has to happen during the operation needs a
    // second one. It gets the same cancel flag that the operation was given.
    if (meanwhile) side = std::thread([&] { meanwhile(*cancel); });
    test::run_task(runtime_, install_or_start_comfy({.job = job_,
                                                     .cancel = *cancel,
                                                     .account_id = "user-1",
                                                     .account = account_,
                                                     .install_dir = install_dir(),
                                                     .local_data_dir = dir_ / "local",
                                                     .existing = std::move(existing),
                                                     .options = options_}));
    // Joined before returning, because the side thread uses references to locals of this function
    // and of the calling test.
    if (side.joinable()) side.join();
    return *job_->snapshot();
  }

  fs::path install_dir() const { return dir_ / "parent" / "Quorvelle-ComfyUI"; }

  // A log that does not exist yet reads as empty, which lets the sign-out test poll it before the
  // process has started.
  std::string log_of(const fs::path& log) {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared first, so the folder exists before the constructor body fills it and is removed after
  // the members below are gone.
  test::ScratchDir dir_;
  // The fake nvidia-smi, found on PATH as the real one would be.
  test::ScopedEnv path_{
      "PATH",
      (std::string(QV_SOURCE_DIR) + "/tests/fakes/nvidia_smi:" + std::getenv("PATH")).c_str()};
  cc::PinnedPackage package_;
  ComfySetupOptions options_;
  std::shared_ptr<cc::ComfySetupJob> job_ = std::make_shared<cc::ComfySetupJob>();
  std::shared_ptr<test::SwitchableAccount> account_ = std::make_shared<test::SwitchableAccount>();
  // Declared last and therefore destroyed first, before the job, the account and the folder that
  // its tasks work with.
  Runtime runtime_;
};

TEST_F(ComfySetupTaskTest, InstallsThePackageUnpacksItAndStartsTheOwnComfyUi) {
  // Every pinned file is in place, so the downloads only verify them.
  copy_package(dir_ / "files", install_dir());
  const auto job = run();
  ASSERT_EQ(job.status.phase, "ready") << job.status.message;
  EXPECT_EQ(job.status.message, "本机环境已就绪 · 可以生成视频");
  const auto endpoint = loopback_endpoint(options_.start.own_port);
  EXPECT_EQ(job.status.endpoint, endpoint);
  EXPECT_TRUE(job.status.installed);
  EXPECT_EQ(job.status.download_bytes, 0u);
  // Also frees the port for the second run below; an occupied one would make that start fail.
  EXPECT_TRUE(test::stop_fake_comfy(endpoint));

  const auto dir = install_dir();
  EXPECT_EQ(test::read_file(dir / "ready.txt"), "test-package-1");
  EXPECT_EQ(test::read_file(dir / "quorvelle-setup.txt"), "h3-v1-comfy-0.42.1");
  EXPECT_EQ(cc::read_location_file(dir_ / "local" / "comfy-install-location.json"), dir);
  EXPECT_EQ(test::read_file(dir / "models.yaml"), cc::models_yaml_text(dir).value());
  // Compares the number of files only, not their texts.
  EXPECT_EQ(test::names_in(dir / "licenses").size(), cc::comfy_license_texts().size());
  // The log holds the arguments as one JSON array, so the order of the flags counts as well as
  // their spelling.
  const std::vector<std::string> argv = {"-s",
                                         "ComfyUI/main.py",
                                         "--windows-standalone-build",
                                         "--listen",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(options_.start.own_port),
                                         "--disable-auto-launch",
                                         "--extra-model-paths-config",
                                         (dir / "models.yaml").string()};
  const auto log = log_of(dir / "startup.log");
  EXPECT_NE(log.find("argv: " + nlohmann::json(argv).dump()), std::string::npos) << log;

  // Complete now: the next run starts it without unpacking again.
  fs::remove(dir / "portable.7z");
  // A second unpacking would need the archive, and a repeated installation would write the
  // licences again. Reaching ready with the folder still missing shows that both were skipped.
  fs::remove_all(dir / "licenses");
  const auto again = run();
  ASSERT_EQ(again.status.phase, "ready") << again.status.message;
  EXPECT_FALSE(fs::exists(dir / "licenses"));
  EXPECT_TRUE(test::stop_fake_comfy(endpoint));
}

TEST_F(ComfySetupTaskTest, FetchesEveryPinnedFileBeforeUnpacking) {
  // The hub, the grant function and the object storage, all on one loopback HTTPS fake.
  const std::vector<std::string> hosts = {"hub.test", "storage.test", "cloud.test"};
  // The certificate has to name all three hosts, since the clients connect under those names and
  // accept it through extra_ca_file.
  test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "key.pem", hosts);
  test::FakeHttpsServer server(dir_ / "cert.pem", dir_ / "key.pem");
  // Takes what follows the last colon: a base URL ending in ":40123" gives "40123".
  const auto port = server.base_url().substr(server.base_url().rfind(':') + 1);
  DownloadNetOptions net{.extra_ca_file = dir_ / "cert.pem"};
  for (const auto& host : hosts) net.connect_to.push_back(host + ":443:127.0.0.1:" + port);
  // The account needs the same certificate and routes as the download options, or its own requests
  // would not reach the fake.
  account_->set_transport(net.extra_ca_file, net.connect_to);
  options_.package.net = net;
  options_.package.hub_base = "https://hub.test";
  options_.package.hub_domain = "hub.test";
  options_.package.storage_host = "storage.test";
  for (const auto& row : package_.files) {
    auto content =
        std::make_shared<std::string>(test::read_file(dir_ / "files" / row.relative_path));
    // The handler runs long after this loop step, so it holds the content through a shared pointer
    // captured by value.
    auto serve = [content](const test::FakeRequest& r) { return test::file_response(*content, r); };
    if (auto hub = cc::pinned_hub_url(row, "https://hub.test")) {
      server.handle(hub->substr(std::string("https://hub.test").size()), serve);
      continue;
    }
    // The archive has no hub address: a grant names its place in the object storage.
    const std::string storage_path = "/comfyui/test-package-1/" + row.relative_path;
    server.handle(storage_path, serve);
    // The query string is part of the route. The path names no file, so this arrangement suits a
    // package with a single file that has no hub address.
    server.handle("/functions/v1/comfy-download?forceFunctionRegion=ap-northeast-1",
                  [row, storage_path](const test::FakeRequest&) {
                    // Size and hash are copied from the pinned row, so the grant agrees with what
                    // the package expects of the file.
                    const nlohmann::json grant = {{"url", "https://storage.test" + storage_path},
                                                  {"file", row.relative_path},
                                                  {"size", row.size},
                                                  {"sha256", row.sha256}};
                    return test::FakeResponse{.body = grant.dump(),
                                              .content_type = "application/json"};
                  });
  }

  const auto job = run();
  ASSERT_EQ(job.status.phase, "ready") << job.status.message;
  EXPECT_EQ(job.status.completed_bytes, package_.total_bytes());
  // Zero even after a full download, so this field is no total of the bytes fetched;
  // completed_bytes above carries that.
  EXPECT_EQ(job.status.download_bytes, 0u);
  EXPECT_TRUE(job.status.installed);
  EXPECT_TRUE(test::stop_fake_comfy(loopback_endpoint(options_.start.own_port)));
  // The archive is among these rows, so this also requires that unpacking leaves it in place.
  for (const auto& row : package_.files) {
    EXPECT_EQ(test::read_file(install_dir() / row.relative_path),
              test::read_file(dir_ / "files" / row.relative_path))
        << row.relative_path;
  }
}

TEST_F(ComfySetupTaskTest, RefusalsBeforeAnyProcessEndInFailed) {
  // The cases run in this order and build on each other: the second restores the package options
  // that the first cleared, and the third unsets the driver version that the second put into the
  // environment.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"built-in package", [this] { options_.package = {}; },
       "此安装包仅支持 Windows，请连接已有 ComfyUI"},
      {"old driver",
       [this] {
         options_.package.package = package_;
         options_.package.runs_here = true;
         ::setenv("QV_FAKE_NVIDIA_SMI_OUTPUT", "575.64.05\\n", 1);
       },
       "此安装包需要 NVIDIA 580 或更新驱动，请更新驱动后重新检测"},
      {"foreign folder",
       [this] {
         ::unsetenv("QV_FAKE_NVIDIA_SMI_OUTPUT");
         test::write_file(install_dir() / "notes.txt", "mine");
       },
       "此安装位置已有其他文件，请选择空文件夹"},
  };
  for (const auto& c : cases) {
    c.arrange();
    // A failed job must leave the slot free, or the next case could not be admitted.
    const auto job = run();
    EXPECT_EQ(job.status.phase, "failed") << c.name;
    EXPECT_EQ(job.status.message, c.message) << c.name;
  }
  // Even the last refusal came before the setup marked the folder as its own.
  EXPECT_FALSE(fs::exists(install_dir() / "quorvelle-setup.txt"));
}

TEST_F(ComfySetupTaskTest, AnOccupiedPortRefusesTheOwnStart) {
  copy_package(dir_ / "files", install_dir());
  // Listens until the test ends, so the port is still taken when the setup gets to the start.
  test::FakeComfyServer occupant;
  options_.start.own_port = occupant.port();
  const auto job = run();
  EXPECT_EQ(job.status.phase, "failed");
  EXPECT_EQ(job.status.message, "端口 " + std::to_string(occupant.port()) +
                                    " 已被占用，请重新检测或关闭占用该端口的程序");
  // Installed all the same: only the start was refused.
  EXPECT_TRUE(job.status.installed);
}

TEST_F(ComfySetupTaskTest, ACancelDuringUnpackingKillsTheArchiveTool) {
  copy_package(dir_ / "files", install_dir());
  // Real bsdtar, held up reading a pipe that never delivers, as a huge archive would.
  const auto wrapper = dir_ / "slow-tar";
  // The script makes a pipe that nobody writes to, so bsdtar hangs on opening it. bsdtar runs in
  // the background so that its pid can be noted, and wait keeps the shell alive meanwhile. As a
  // child of the shell, bsdtar shows whether the kill reaches further than the process started
  // directly.
  test::write_file(wrapper,
                   "#!/bin/sh\nmkfifo \"$0.fifo\"\nbsdtar -xf \"$0.fifo\" -C \"$4\" &\n"
                   "echo $! > \"$0.pid\"\nwait\n");
  ::chmod(wrapper.c_str(), 0755);
  options_.tools.tar = wrapper;
  const auto job = run(std::nullopt, [&](const cc::CancelFlag& cancel) {
    // The pid file appears only once the tool runs, so the cancel falls into the unpacking and not
    // into the verification before it.
    test::eventually([&] { return fs::exists(dir_ / "slow-tar.pid"); });
    cancel->store(true);
  });
  EXPECT_EQ(job.status.phase, "cancelled");
  EXPECT_EQ(job.status.message, "已取消，保留已下载文件，下次可继续");
  const pid_t bsdtar = std::stoi(test::read_file(dir_ / "slow-tar.pid"));
  // Polled, because a killed process may take a moment to disappear.
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(bsdtar); }));
  // Without ready.txt the half-unpacked folder does not pass for a complete installation.
  EXPECT_FALSE(fs::exists(install_dir() / "ready.txt"));
}

TEST_F(ComfySetupTaskTest, StartsAnExistingInstallationWithItsFlags) {
  const auto home = dir_ / "desktop";
  cc::ComfyInstallation found{.path = home,
                              .name = "desktop",
                              .endpoint = "http://127.0.0.1:8188",
                              .main_script = home / "main.py",
                              .model_paths_config = home / "extra.yaml",
                              .launch_args = {"--lowvram", "--reserve-vram", "1.5"},
                              .python = test::make_comfy_checkout(home, QV_FAKE_COMFYUI_BIN),
                              .can_start = true};
  const auto job = run(found);
  ASSERT_EQ(job.status.phase, "ready") << job.status.message;
  // The start uses the configured port, not the 8188 in the endpoint that the installation was
  // found with.
  const auto endpoint = loopback_endpoint(options_.start.existing_port);
  EXPECT_EQ(job.status.endpoint, endpoint);
  // This flag speaks of the pinned package, so it stays false although a ComfyUI is running.
  EXPECT_FALSE(job.status.installed);
  EXPECT_TRUE(test::stop_fake_comfy(endpoint));
  // The installation's own launch_args come after the flags set by the program and before the
  // model paths option.
  const std::vector<std::string> argv = {"-s",
                                         (home / "main.py").string(),
                                         "--listen",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(options_.start.existing_port),
                                         "--disable-auto-launch",
                                         "--lowvram",
                                         "--reserve-vram",
                                         "1.5",
                                         "--extra-model-paths-config",
                                         (home / "extra.yaml").string()};
  // The log goes into the local data folder, so nothing is written to the user's installation for
  // it.
  const auto log = log_of(dir_ / "local" / "comfy-existing" / "startup.log");
  EXPECT_NE(log.find("argv: " + nlohmann::json(argv).dump()), std::string::npos) << log;

  // can_start stays true, so the missing interpreter alone has to cause the refusal.
  found.python.reset();
  const auto no_python = run(found);
  EXPECT_EQ(no_python.status.phase, "failed");
  EXPECT_EQ(no_python.status.message, "未找到此安装的 Python，请在 ComfyUI Desktop 中启动");
}

TEST_F(ComfySetupTaskTest, SigningOutWhileWaitingStopsTheStart) {
  const auto home = dir_ / "desktop";
  cc::ComfyInstallation found{
      .path = home,
      .main_script = home / "main.py",
      .python = test::make_comfy_checkout(home, QV_FAKE_COMFYUI_BIN, "silent"),
      .can_start = true};
  const auto log = dir_ / "local" / "comfy-existing" / "startup.log";
  // Filled by the side thread and read after run has joined it, so the two accesses cannot
  // overlap.
  cc::CancelFlag flag;
  const auto job = run(found, [&](const cc::CancelFlag& cancel) {
    flag = cancel;
    // Once the arguments are logged the process is running, and since the silent fake does not
    // become ready, the sign-out falls into the wait.
    test::eventually([&] { return log_of(log).find("argv:") != std::string::npos; });
    account_->set_user(std::nullopt);
  });
  EXPECT_EQ(job.status.message, "已取消本次启动");
  // "cancelled" exactly when the watcher set the flag before the wait noticed the sign-out.
  EXPECT_EQ(job.status.phase, flag->load() ? "cancelled" : "failed");
}

}  // namespace
}  // namespace qv::comfy
