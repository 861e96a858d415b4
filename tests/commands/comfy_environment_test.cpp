/*
 * Drives the local ComfyUI environment command against fake servers, fake checkouts and a fake
 * driver tool, with data folders and ports kept away from whatever the machine has. A call looks
 * at the setup slot first: a busy job answers its own account, and otherwise the addresses and
 * linked installations are examined to decide the phase. Starting and installing run in the
 * background through that slot, so tests poll "status" until the job settles and then detect
 * again. Tests change the options, the account or the address between calls, and later steps often
 * build on what earlier ones left.
 */
#include "comfy/comfy_environment.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "comfy/comfy_setup_task.h"
#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/generation_host.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "common/test_app.h"
#include "core/comfy/endpoint.h"
#include "core/comfy/readiness.h"
#include "core/comfy/setup_job.h"
#include "fakes/comfy_download/account.h"
#include "fakes/comfy_server/comfy_server.h"
#include "fakes/comfy_server/fake_comfy.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cc = core::comfy;

// The opening shared by the "missing" messages; a reason is added when the package cannot be
// installed here.
const std::string kMissing = "未发现运行中的 ComfyUI，也未找到已登记的安装";

// Holds two fake servers, one complete and one that answers but lacks a node, plus an address
// where nothing listens. The setup slot and the account are kept as members so tests can change or
// inspect them behind the command.
class ComfyEnvironment : public ::testing::Test {
 protected:
  ComfyEnvironment() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    app_.deps->cloud = account_;
    app_.deps->comfy_setup = slot_;
    // Closed ports replace the fixed ones, so a ComfyUI that happens to run on the developer's
    // machine is not found by mistake.
    options().start.own_port = test::closed_port();
    options().start.existing_port = test::closed_port();
    options().start.other_ports = {test::closed_port(), test::closed_port()};
    // 600 attempts at 50 ms give a started ComfyUI about 30 seconds to answer.
    options().start.pause = 50ms;
    options().start.attempts = 600;
    options().start.watcher_interval = 10ms;
    ready_.set("GET", "/system_stats", {.body = R"({"system":{}})"});
    ready_.set("GET", "/object_info", {.body = test::h3_catalogue().dump()});
    // The same catalogue without one node type: the server responds normally, but the workflow
    // check has to fail.
    auto partial = test::h3_catalogue();
    partial.erase("MiniMaxH3ImageToVideo");
    lacking_.set("GET", "/system_stats", {.body = R"({"system":{}})"});
    lacking_.set("GET", "/object_info", {.body = partial.dump()});
  }
  ~ComfyEnvironment() override { runtime_.shutdown(); }

  // Sends the action with the current endpoint_. Keys in extra are added, and replace a key of the
  // same name.
  test::CallResult call(const std::string& action, json extra = json::object()) {
    json args = {{"action", action}, {"endpoint", endpoint_}};
    args.update(extra);
    return test::call(dispatcher_, "comfy_video_environment", args);
  }
  // The reply's phase and message, or the refusal's text.
  static std::string line(const test::CallResult& r) {
    // A refusal is returned as raw JSON text, which is why expected refusals carry quotes and
    // ready lines do not.
    if (!r.ok) return r.text;
    const auto v = r.value();
    return v["phase"].get<std::string>() + " " + v["message"].get<std::string>();
  }
  // Polls "status" until the setup job is no longer busy.
  json settle() {
    // "starting" and "installing" are the busy phases. If the wait runs out, the failure is
    // recorded and the last status seen is returned for the caller's own checks.
    json v;
    EXPECT_TRUE(test::eventually([&] {
      auto r = call("status");
      if (!r.ok) return false;
      v = r.value();
      return v["phase"] != "starting" && v["phase"] != "installing";
    }));
    return v;
  }
  fs::path checkout(const std::string& name, const std::string& scenario = "ready") {
    test::make_comfy_checkout(dir_ / name, QV_FAKE_COMFYUI_BIN, scenario);
    return dir_ / name;
  }
  // Turns the package into one this machine may install and keeps its demands tiny: a single
  // 10-byte file and a headroom of 1 MiB.
  void use_package_that_runs_here() {
    options().package.runs_here = true;
    options().package.package.files.resize(1);
    options().package.package.files[0].size = 10;
    options().package.package.install_headroom_bytes = 1 << 20;
  }

  // Declared first because the environment variables below are built from its path. They are set
  // before the app and the dispatcher exist and are restored after those are gone.
  test::ScratchDir dir_;
  test::ScopedEnv data_{"QUORVELLE_APP_DATA_DIR", (dir_ / "local").c_str()};
  test::ScopedEnv appdata_{"APPDATA", (dir_ / "appdata").c_str()};
  // The fake tool's folder goes in front of the old PATH, so it is found before a real one and
  // other programs stay reachable.
  test::ScopedEnv path_{
      "PATH",
      (std::string(QV_SOURCE_DIR) + "/tests/fakes/nvidia_smi:" + std::getenv("PATH")).c_str()};
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
  std::shared_ptr<test::SwitchableAccount> account_ = std::make_shared<test::SwitchableAccount>();
  std::shared_ptr<cc::ComfySetupJob> slot_ = std::make_shared<cc::ComfySetupJob>();
  // The options the command is built with; tests change them before their calls.
  comfy::ComfySetupOptions& options() { return app_.deps->comfy_setup_options; }
  test::FakeComfyServer ready_;
  test::FakeComfyServer lacking_;
  std::string endpoint_ = "http://127.0.0.1:" + std::to_string(test::closed_port());
};

TEST_F(ComfyEnvironment, DetectionDecidesThePhase) {
  // The cases run in order and share state: each arrange changes only what differs from the case
  // before. "installable", for instance, relies on the package set up by "old driver". The
  // expected texts are computed when the array is built, before any arrange runs.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string line;
    std::string endpoint;
  } cases[] = {
      {"ready at the caller's address", [&] { endpoint_ = ready_.endpoint() + "/"; },
       "ready 本机环境已就绪 · 模型与节点可用", ready_.endpoint()},
      {"failed check", [&] { endpoint_ = lacking_.endpoint(); },
       "unavailable 服务尚未通过检查（" + lacking_.endpoint() + "）：" +
           std::string(cc::kWorkflowUnsupportedText),
       lacking_.endpoint()},
      {"a later ready address beats an earlier failed one",
       [&] { options().start.other_ports[1] = ready_.port(); },
       "ready 本机环境已就绪 · 模型与节点可用", ready_.endpoint()},
      {"built-in package on Linux",
       [&] {
         // Undoes the two servers the earlier cases pointed at, so nothing answers from here on.
         endpoint_ = "http://127.0.0.1:" + std::to_string(test::closed_port());
         options().start.other_ports[1] = test::closed_port();
       },
       "missing " + kMissing + "。此安装包仅支持 Windows，请连接已有 ComfyUI",
       comfy::loopback_endpoint(options().start.own_port)},
      {"old driver",
       [&] {
         // Stays in force for the next case, which only removes the fake driver output.
         use_package_that_runs_here();
         ::setenv("QV_FAKE_NVIDIA_SMI_OUTPUT", "550.1\\n575.64.05\\n", 1);
       },
       "missing " + kMissing + "。此安装包需要 NVIDIA 580 或更新驱动，请更新驱动后重新检测",
       comfy::loopback_endpoint(options().start.own_port)},
      {"installable", [&] { ::unsetenv("QV_FAKE_NVIDIA_SMI_OUTPUT"); }, "missing " + kMissing,
       comfy::loopback_endpoint(options().start.own_port)},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = call("detect");
    EXPECT_EQ(line(r), c.line) << c.name;
    if (!r.ok) continue;
    const auto v = r.value();
    EXPECT_EQ(v["endpoint"], c.endpoint) << c.name;
    // Offered in one case alone; a ready, failing, unsupported or outdated machine gets no install
    // button.
    EXPECT_EQ(v["canInstall"], c.name == "installable") << c.name;
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    // The reply has the same 11 keys whatever the phase, and "existing" is an array even when
    // nothing was found.
    EXPECT_EQ(keys.size(), 11u) << c.name;
    EXPECT_TRUE(v["existing"].is_array()) << c.name;
  }
}

TEST_F(ComfyEnvironment, RefusesBadCallsWithTheirTexts) {
  // Actions are compared as they are: a capital letter or a blank on either side makes an unknown
  // one.
  for (const char* action : {"Detect", " detect", "detect ", "", "start"}) {
    EXPECT_EQ(call(action).text, R"("不支持的环境操作")") << action;
  }
  // Loopback alone is not enough: https to the same machine is refused too.
  endpoint_ = "https://127.0.0.1:8188";
  EXPECT_EQ(
      line(call("detect")),
      R"("ComfyUI 仅支持本机 HTTP 地址（127.0.0.1、localhost 或 [::1]），不能包含路径或凭据")");
  // The address set above is still the refused one, yet the answer is about signing in: for these
  // four actions the account is checked before the address.
  account_->set_user(std::nullopt);
  for (const char* action : {"prepare", "install", "start_existing", "cancel"}) {
    EXPECT_EQ(call(action).text, R"("请先登录 Quorvelle 账号")") << action;
  }
}

// Looking at this machine, and linking a ComfyUI found on it, need no account.
TEST_F(ComfyEnvironment, DetectsAndLinksWithoutAnAccount) {
  account_->set_user(std::nullopt);
  endpoint_ = ready_.endpoint();
  for (const char* action : {"status", "detect"}) {
    EXPECT_EQ(line(call(action)), "ready 本机环境已就绪 · 模型与节点可用") << action;
  }
  endpoint_ = "http://127.0.0.1:" + std::to_string(test::closed_port());
  EXPECT_EQ(line(call("detect")),
            "missing " + kMissing + "。此安装包仅支持 Windows，请连接已有 ComfyUI");

  const auto home = checkout("MyComfy");
  // The message names the installation after its folder. Linking saves the place and starts
  // nothing.
  EXPECT_EQ(line(call("select_existing", {{"existingDirectory", home.string()}})),
            "stopped 已找到 MyComfy，但服务未启动。可直接启动已有环境，无需重新下载。");
  EXPECT_TRUE(fs::exists(dir_ / "local" / "comfy-existing-location.json"));
  // Nothing was started for nobody.
  EXPECT_FALSE(slot_->snapshot());
  EXPECT_EQ(account_->sends(), 0);
}

TEST_F(ComfyEnvironment, ABusyJobAnswersItsAccountAndRefusesOthers) {
  cc::ComfyEnvironmentStatus running;
  running.phase = "installing";
  running.message = "正在下载视频主模型…";
  // Takes the slot as a real job would, without any work behind it. What comes back is the job's
  // cancel flag, which the test watches and later hands to finish.
  auto cancel = slot_->try_start("user-1", running);
  ASSERT_TRUE(cancel);
  endpoint_ = ready_.endpoint();

  // A ready server stands at the address, yet each action gets the job's own status. Asking again
  // to install or start joins the running job and does not begin a second one.
  for (const char* action : {"detect", "install", "status", "start_existing"}) {
    EXPECT_EQ(line(call(action)), "installing 正在下载视频主模型…") << action;
  }
  EXPECT_FALSE((*cancel)->load());
  EXPECT_EQ(ready_.count("GET", "/system_stats"), 0);  // answered without detecting
  account_->set_user("user-2");
  EXPECT_EQ(call("detect").text, R"("另一个账号的环境安装正在进行")");
  account_->set_user("user-1");
  // Cancelling raises the flag and answers with the status as it still is; the phase changes when
  // the job itself finishes.
  EXPECT_EQ(line(call("cancel")), "installing 正在下载视频主模型…");
  EXPECT_TRUE((*cancel)->load());

  // Finished: only its account's "status" reads it back; everything else detects.
  running.phase = "failed";
  running.message = "下载暂时中断，已保留进度，点击重试可继续";
  // The flag identifies the job being finished, so the result goes to the run that took the slot.
  ASSERT_TRUE(slot_->finish(*cancel, running));
  EXPECT_EQ(line(call("status")), "failed 下载暂时中断，已保留进度，点击重试可继续");
  // With the job over there is nothing to cancel, and the call falls back to detecting.
  EXPECT_EQ(line(call("cancel")), "ready 本机环境已就绪 · 模型与节点可用");
  account_->set_user("user-2");
  EXPECT_EQ(line(call("status")), "ready 本机环境已就绪 · 模型与节点可用");
}

TEST_F(ComfyEnvironment, LinkingAnExistingComfyUiIsRemembered) {
  const auto link = dir_ / "local" / "comfy-existing-location.json";
  EXPECT_EQ(call("select_existing", {{"existingDirectory", (dir_ / "nothing").string()}}).text,
            R"("所选文件夹未找到 ComfyUI。请选择 Desktop 安装总目录、具体实例目录或便携版目录")");
  EXPECT_FALSE(fs::exists(link));

  // An unreadable link file must not block a new choice: it is simply overwritten.
  test::write_file(link, "{not json");
  const auto home = checkout("MyComfy");
  auto r = call("select_existing", {{"existingDirectory", home.string()}});
  EXPECT_EQ(line(r), "stopped 已找到 MyComfy，但服务未启动。可直接启动已有环境，无需重新下载。");
  // The file holds nothing but the canonical path as one JSON string, so links in the chosen path
  // are resolved before it is saved.
  EXPECT_EQ(test::read_file(link), json(fs::canonical(home).string()).dump());
  const auto entry = r.value()["existing"][0];
  // Compared as a whole object. This checkout has no configured port, so its address uses 8188.
  EXPECT_EQ(entry, (json{{"path", fs::canonical(home).string()},
                         {"name", "MyComfy"},
                         {"endpoint", "http://127.0.0.1:8188"},
                         {"canStart", true},
                         {"modelsFound", 0}}));
  // The next calls find it through the saved link.
  EXPECT_EQ(line(call("detect")), line(r));
  // A stopped installation is started, never installed over.
  EXPECT_EQ(line(call("install")), "\"" + r.value()["message"].get<std::string>() + "\"");
  // Naming the existing folder as the install target gets a refusal of its own, which points to
  // linking instead.
  EXPECT_EQ(call("install", {{"directory", home.string()}}).text,
            R"("所选位置是已有 ComfyUI，请使用“选择已有 ComfyUI”连接，避免重复安装")");
}

TEST_F(ComfyEnvironment, SelectingWithoutAFolderLinksTheFirstDesktopInstallation) {
  const auto home = checkout("Instance");
  test::write_file(dir_ / "appdata" / "Comfy Desktop" / "installations.json",
                   json::array({{{"installPath", home.string()},
                                 {"name", "Desktop 实例"},
                                 {"port", 8000},
                                 {"launchArgs", "--lowvram --port 9999"}}})
                       .dump());
  // A null folder means "take the first one the desktop app has listed".
  auto r = call("select_existing", {{"existingDirectory", nullptr}});
  EXPECT_EQ(line(r),
            "stopped 已找到 Desktop 实例，但服务未启动。可直接启动已有环境，无需重新下载。");
  // The entry's port field wins over the --port 9999 in its launch arguments.
  EXPECT_EQ(r.value()["endpoint"], "http://127.0.0.1:8000");
  EXPECT_EQ(cc::read_location_file(dir_ / "local" / "comfy-existing-location.json"), home);
}

TEST(ComfyProbeAddresses, CallerFirstThenFixedPortsThenInstallationsEachOnce) {
  // With default options the fixed ports are 18188 and 18189; the repeated 8190 must come out
  // once.
  comfy::EnvironmentScan scan{.endpoint = "http://127.0.0.1:8188"};
  scan.found.push_back({.endpoint = "http://127.0.0.1:8000"});
  scan.found.push_back({.endpoint = "http://127.0.0.1:8190"});
  scan.found.push_back({.endpoint = "http://127.0.0.1:8190"});
  EXPECT_EQ(comfy::probe_addresses(scan, {}),
            (std::vector<std::string>{"http://127.0.0.1:8188", "http://127.0.0.1:18188",
                                      "http://127.0.0.1:18189", "http://127.0.0.1:8000",
                                      "http://127.0.0.1:8190"}));
}

TEST_F(ComfyEnvironment, StartExistingStartsOnlyAStoppedInstallation) {
  // Something answers here but fails the check. Starting another ComfyUI beside it is refused,
  // because the fault may lie in the one already running.
  endpoint_ = lacking_.endpoint();
  const auto home = checkout("Desktop");
  EXPECT_EQ(call("start_existing", {{"existingDirectory", home.string()}}).text,
            R"("已有服务正在响应或检查未通过，请先核对服务状态，避免重复启动")");
  endpoint_ = ready_.endpoint();
  EXPECT_EQ(line(call("start_existing")), "ready 本机环境已就绪 · 模型与节点可用");
  EXPECT_FALSE(slot_->snapshot());  // nothing started

  endpoint_ = "http://127.0.0.1:" + std::to_string(test::closed_port());
  // No folder is given, and the first call was the one that named it. That call was refused, yet
  // its folder was remembered and is what starts now.
  auto started = call("start_existing");
  EXPECT_EQ(line(started), "starting 正在启动已有 ComfyUI 并检查模型…");
  const auto done = settle();
  EXPECT_EQ(done["phase"], "ready") << done.dump();
  EXPECT_EQ(done["message"], "本机环境已就绪 · 可以生成视频");
  // It is started on the port set aside for existing installations, not on the 8188 that a link
  // reports for itself.
  const auto endpoint = comfy::loopback_endpoint(options().start.existing_port);
  EXPECT_EQ(done["endpoint"], endpoint);
  // "installed" speaks of the own package, so it stays false for a linked ComfyUI that was
  // started.
  EXPECT_EQ(done["installed"], false);
  // The next detection finds the started ComfyUI on its port.
  EXPECT_EQ(line(call("detect")), "ready 本机环境已就绪 · 模型与节点可用");
  // The started process is not a child the fixture holds, so it is stopped through its address.
  EXPECT_TRUE(test::stop_fake_comfy(endpoint));
}

TEST_F(ComfyEnvironment, PrepareAndInstallFollowTheOwnInstallation) {
  use_package_that_runs_here();
  // "prepare" does not download: without an own installation it points to the install button, even
  // when the package could run here.
  EXPECT_EQ(call("prepare").text,
            R"("尚未安装本机环境，请先点击卡片中的“一键下载并安装”，完成后再运行")");
  EXPECT_FALSE(slot_->snapshot());
  // Back to the built-in package, which supports Windows alone, so the install is turned down
  // before a job takes the slot.
  options().package = {};
  EXPECT_EQ(
      call("install").text,
      R"("未发现运行中的 ComfyUI，也未找到已登记的安装。此安装包仅支持 Windows，请连接已有 ComfyUI")");
}

// Fixed ports: registered as one serial test, never run in parallel with itself.
class ComfyEnvironmentRealPorts : public ComfyEnvironment {
 protected:
  // Drops the closed ports of the base fixture in favour of the defaults. The short pause goes
  // with them, so the test sets it again.
  ComfyEnvironmentRealPorts() { options() = {}; }
};

TEST_F(ComfyEnvironmentRealPorts, InstallsAndStartsOnTheRealPorts) {
  const auto own = "http://127.0.0.1:18188";
  const auto existing = "http://127.0.0.1:18189";
  // Stops the test at once if the port is in use; otherwise it could examine, and later stop, a
  // program that is not its own.
  ASSERT_FALSE(comfy::loopback_port_taken(18188)) << "something else listens on 18188";
  ASSERT_FALSE(comfy::loopback_port_taken(18189)) << "something else listens on 18189";
  options().package.package =
      test::make_test_package(dir_ / "work", dir_ / "files", QV_FAKE_COMFYUI_BIN);
  options().package.runs_here = true;
  options().start.pause = 50ms;
  options().start.attempts = 600;
  // The install is given the parent folder and works in Quorvelle-ComfyUI beneath it, so the files
  // are laid out there in advance.
  fs::create_directories(dir_ / "parent" / "Quorvelle-ComfyUI");
  fs::copy(dir_ / "files", dir_ / "parent" / "Quorvelle-ComfyUI", fs::copy_options::recursive);
  // Claimed by an earlier, interrupted installation that fetched every file.
  test::write_file(dir_ / "parent" / "Quorvelle-ComfyUI" / "quorvelle-setup.txt", "x");

  EXPECT_EQ(line(call("install", {{"directory", (dir_ / "parent").string()}})),
            "installing 正在准备本机环境…");
  auto done = settle();
  EXPECT_EQ(done["phase"], "ready") << done.dump();
  EXPECT_EQ(done["endpoint"], own);
  EXPECT_EQ(done["installed"], true);

  // The own ComfyUI answers on 18188 and holds the port against a second start.
  EXPECT_EQ(line(call("detect")), "ready 本机环境已就绪 · 模型与节点可用");
  EXPECT_EQ(call("detect").value()["endpoint"], own);
  const auto home = checkout("Desktop");
  account_->set_user("user-1");
  endpoint_ = own;
  // The running own ComfyUI is reported and nothing is started. The folder named here is
  // remembered, which the later call without one relies on.
  EXPECT_EQ(line(call("start_existing", {{"existingDirectory", home.string()}})),
            "ready 本机环境已就绪 · 模型与节点可用");

  // With the own one stopped, the existing installation starts on 18189.
  EXPECT_TRUE(test::stop_fake_comfy(own));
  // A stop request returns before the port is certain to be free, and a port still in use would
  // count as a running ComfyUI.
  ASSERT_TRUE(test::eventually([] { return !comfy::loopback_port_taken(18188); }));
  EXPECT_EQ(line(call("start_existing")), "starting 正在启动已有 ComfyUI 并检查模型…");
  done = settle();
  EXPECT_EQ(done["phase"], "ready") << done.dump();
  EXPECT_EQ(done["endpoint"], existing);
  // The own package is still on disk, but this status describes the linked installation.
  EXPECT_EQ(done["installed"], false);
  EXPECT_TRUE(test::stop_fake_comfy(existing));
}

}  // namespace
}  // namespace qv::commands
