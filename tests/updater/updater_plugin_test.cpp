// The updater as the page reaches it: plug-in calls through the shell, and through the headless
// host over HTTP.
#include <gtest/gtest.h>

#include <future>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/scoped_env.h"
#include "platform/process.h"
#include "shell/recording_host.h"
#include "shell/shell_core.h"
#include "support/runtime.h"
#include "updater/feed_fixture.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;

// The reply text parsed as JSON. An error message arrives in it as a JSON string, which is how the
// early install call below can be compared with plain text.
struct Answer {
  bool ok;
  json value;
};

// Publishes a signed 26.10.2302 before each test, so every test starts with a feed that offers
// something newer than the running 26.10.2301.
class UpdaterPluginTest : public test::FeedFixture {
 protected:
  void SetUp() override {
    package_ = new_package();
    publish("26.10.2302", package_, sign(package_));
  }

  // The variables the test host and the UI's end-to-end test set.
  std::map<std::string, std::optional<std::string>> env() const {
    // Without these the updater would use its built-in feed address and key instead of the local
    // server's.
    return {{"QUORVELLE_UPDATER_ENDPOINT", endpoint()},
            {"QUORVELLE_UPDATER_PUBKEY", key_.public_base64},
            {"QUORVELLE_UPDATER_CA_FILE", (dir_ / "cert.pem").string()},
            {"QUORVELLE_UPDATER_INSTALL_DIR", install_dir().string()}};
  }

  std::string package_;
};

Answer call(ShellCore& core, std::string name, json args) {
  // Shared with the reply callback, so an answer that comes after the wait below has given up
  // still finds a promise to write to.
  auto done = std::make_shared<std::promise<Answer>>();
  auto fut = done->get_future();
  core.invoke({std::move(name), std::move(args), "main", true},
              lib::Reply([done](bool ok, std::string text) {
                done->set_value({ok, json::parse(text)});
              }));
  // Gives up after 120 seconds with a recorded failure and ok set to false, so the caller's ASSERT
  // on ok ends the test instead of leaving it hanging.
  if (fut.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {false, nullptr};
  }
  return fut.get();
}

TEST_F(UpdaterPluginTest, CheckDownloadAndInstallThroughTheShell) {
  // Set before the context and the core are built and kept until the test ends, so the values are
  // in place whenever the updater's settings are read.
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  for (const auto& [name, value] : env()) {
    vars.push_back(std::make_unique<ScopedEnv>(name.c_str(), value->c_str()));
  }
  AppContext context = build_app_context({});
  Runtime runtime(2, 2);
  RecordingHost host;
  {
    // The core refers to the context, the runtime and the host, so it lives in an inner block: it
    // is destroyed first, and only then is the runtime shut down.
    ShellCore core(context, runtime, host);
    ASSERT_TRUE(core.register_commands());
    EXPECT_EQ(call(core, "plugin:updater|install", json::object()).value, "没有已下载的更新");

    auto found = call(core, "plugin:updater|check", {{"timeout", 30000}});
    ASSERT_TRUE(found.ok) << found.value;
    // The whole object is compared, so the page gets these four fields and neither the package
    // address nor the signature.
    EXPECT_EQ(found.value, (json{{"currentVersion", "26.10.2301"},
                                 {"version", "26.10.2302"},
                                 {"date", "2026-12-01T08:00:00Z"},
                                 {"body", "修复若干问题"}}));

    auto downloaded = call(core, "plugin:updater|download", {{"timeout", 300000}});
    ASSERT_TRUE(downloaded.ok) << downloaded.value;
    EXPECT_EQ(downloaded.value, nullptr);
    expect_old_program();

    // Every progress event went to the calling window, in order, adding up to the length.
    {
      std::lock_guard lock(host.mu);
      // One Started, at least one Progress and one Finished. The loop tells them apart by
      // position: first, last, and everything in between.
      ASSERT_GE(host.events.size(), 3u);
      std::uint64_t sum = 0;
      for (std::size_t i = 0; i < host.events.size(); ++i) {
        const auto& [label, message] = host.events[i];
        EXPECT_EQ(label, "main");
        EXPECT_EQ(message["event"], "updater://download-progress");
        const json& p = message["payload"];
        if (i == 0) {
          EXPECT_EQ(p,
                    (json{{"event", "Started"}, {"data", {{"contentLength", package_.size()}}}}));
        } else if (i + 1 == host.events.size()) {
          EXPECT_EQ(p, (json{{"event", "Finished"}}));
        } else {
          // Must stop the test on a mismatch, since the next line reads a chunkLength that other
          // events do not have.
          ASSERT_EQ(p["event"], "Progress") << p;
          sum += p["data"]["chunkLength"].get<std::uint64_t>();
        }
      }
      EXPECT_EQ(sum, package_.size());
    }

    auto installed = call(core, "plugin:updater|install", json::object());
    ASSERT_TRUE(installed.ok) << installed.value;
    EXPECT_EQ(installed.value, nullptr);
    expect_new_program();
    EXPECT_EQ(host.restarts, 0);  // restarting is the page's next call
  }
  runtime.shutdown();
}

TEST_F(UpdaterPluginTest, TheTestHostServesTheUpdaterOverHttp) {
  auto vars = env();
  vars["QUORVELLE_APP_DATA_DIR"] = (dir_ / "data").string();
  // The default data folder lies under the home folder: keep it in the scratch one.
  vars["HOME"] = (dir_ / "home").string();
  vars["XDG_CONFIG_HOME"] = (dir_ / "config").string();
  vars["NO_COLOR"] = "1";
  // Port 0 lets the system pick a free port; the host prints the real address and the token in its
  // first line that starts with {"url".
  test::ChildOutput host(QV_TEST_HOST_BIN, {"--port", "0"}, vars);
  auto line = host.wait_for_line([](const std::string& l) { return l.starts_with("{\"url\""); });
  ASSERT_TRUE(line) << host.output();
  const json ready = json::parse(*line);

  // The command name is one path segment, so its colon and bar come percent-encoded:
  // "plugin%3Aupdater%7Ccheck" is plugin:updater|check.
  auto invoke = [&](const std::string& encoded_name, const std::string& body) {
    platform::ProcessOptions opt;
    opt.program = "curl";
    opt.args = {"-s",
                "-o",
                "-",
                "-w",
                "\n%{http_code}",
                "-X",
                "POST",
                "--data-binary",
                body,
                "-H",
                "Content-Type: application/json",
                "-H",
                "Authorization: Bearer " + ready["token"].get<std::string>(),
                ready["url"].get<std::string>() + "invoke/" + encoded_name};
    opt.stdout_mode = platform::Stdio::Pipe;
    auto r = platform::run_process(opt, {.timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(r.has_value());
    if (!r) return std::pair<int, json>{0, nullptr};
    // curl writes the body, a newline and the status code, so the last newline is the cut even
    // when the body has newlines of its own: "null\n200" gives 200 and null.
    auto cut = r->out.rfind('\n');
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which then
    // fails the caller's comparisons with the status still at hand.
    return std::pair<int, json>{std::stoi(r->out.substr(cut + 1)),
                                json::parse(r->out.substr(0, cut), nullptr, false)};
  };

  auto [status, found] = invoke("plugin%3Aupdater%7Ccheck", R"({"timeout":30000})");
  EXPECT_EQ(status, 200) << found;
  EXPECT_EQ(found["currentVersion"], "26.10.2301");
  EXPECT_EQ(found["version"], "26.10.2302");
  // One check makes one request: the package is not fetched yet.
  EXPECT_EQ(server_->requests(), std::vector<std::string>{test::kFeedPath});

  auto [status2, done] = invoke("plugin%3Aupdater%7Cdownload_and_install", R"({"timeout":300000})");
  EXPECT_EQ(status2, 200) << done;
  EXPECT_EQ(done, nullptr);
  expect_new_program();
}

}  // namespace
}  // namespace qv::shell
