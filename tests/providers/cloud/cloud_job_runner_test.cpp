/*
 * Runs run_cloud_job against scripted function answers, an HTTPS server that holds the artifact,
 * and a test library, then checks what the run leaves in the task row, the prompt node, the assets
 * and the host's events. Answers are used up in the order they are pushed, so a test scripts them
 * in the order the runner asks. A test either runs the job to its end or spawns it and acts while
 * a poll is held. The registry is shared by the runs of one test, which is how a cancel or a
 * second runner reaches a job already under way.
 */
#include "providers/cloud/cloud_job_runner.h"

#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/generation_host.h"
#include "common/generation_records.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "core/generation/task_store.h"
#include "fakes/cloud_access/scripted_cloud_access.h"
#include "fakes/https_server.h"

namespace qv::providers::cloud {
namespace {

namespace fs = std::filesystem;
using core::generation::GenJob;
using nlohmann::json;

class CloudRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project("P");
    lib.add_thread("P", "T");
    test::make_self_signed_certificate(certs / "cert.pem", certs / "cert.key");
    server.emplace(certs / "cert.pem", certs / "cert.key");
    client.access = access;
    // The server's certificate is self-signed, so the download passes TLS verification only
    // because the same file is trusted here.
    client.extra_ca_file = certs / "cert.pem";
    // The wait between polls goes through this hook; returning at once keeps repeated polls from
    // costing real time.
    client.sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
  }
  // The remote id is derived from the local one: "I" is stored as running under "R-I", which run()
  // and spawn() then pass as the submit id.
  GenJob job(const std::string& id) {
    return test::stored_running_job(lib.db(), id, "quorvelle-cloud-image_hd", "R-" + id);
  }
  // A settled answer whose artifact is a real picture on the HTTPS fake.
  std::string succeeded_with_picture() {
    std::string png = test::photo_bytes(40, 30, 5);
    const std::string hex = test::sha256_hex(png);
    server->set("/art.png", test::FakeResponse{.body = png});
    // Size and digest come from the very bytes being served, so the artifact matches its own
    // description.
    return json{{"status", "succeeded"},
                {"artifact",
                 {{"url", server->base_url() + "/art.png"},
                  {"mime", "image/png"},
                  {"bytes", png.size()},
                  {"sha256", hex}}}}
        .dump();
  }
  // Joins status and error with a bar and shows a null error as a dash, so "done|-" is a finished
  // job without an error.
  std::string row(const std::string& id) {
    return lib.text("SELECT status||'|'||COALESCE(error,'-') FROM task_queue WHERE id='" + id +
                    "'");
  }
  std::string node(const std::string& id) {
    return lib.text(
        "SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE kind='prompt' AND "
        "json_extract(payload_json,'$.job_id')='" +
        id + "'");
  }
  std::vector<std::string> chunk_kinds() { return qv::test::chunk_kinds(*host); }
  void run(const GenJob& j) {
    test::run_task(rt, run_cloud_job(ctx, client, registry, j, *j.submit_id));
  }
  void spawn(const GenJob& j) { rt.spawn(run_cloud_job(ctx, client, registry, j, *j.submit_id)); }

  test::TestLibrary lib;
  test::ScratchDir certs;
  std::optional<test::FakeHttpsServer> server;
  Runtime rt{2, 2};
  std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
  core::generation::GenerationContext ctx = test::test_generation_context(lib, rt, host);
  std::shared_ptr<test::ScriptedCloudAccess> access = std::make_shared<test::ScriptedCloudAccess>();
  GenerateProxyClient client;
  core::generation::RunningJobRegistry registry;
};

TEST_F(CloudRunner, AFollowedJobIsRecordedAndFinished) {
  GenJob j = job("I");
  access->push(200, R"({"status":"running"})");
  access->push(200, succeeded_with_picture());
  // The reply to the acknowledgement, sent once the picture is stored; an empty body is enough.
  access->push(200, "");
  run(j);

  EXPECT_EQ(row("I"), "done|-");
  EXPECT_EQ(node("I"), "done");
  EXPECT_EQ(chunk_kinds(), (std::vector<std::string>{"recover_started", "done"}));
  const json started = host->payloads("codex://chunk")[0];
  EXPECT_EQ(started["submit_id"], "R-I");
  EXPECT_TRUE(started["video_options"].is_null());
  const json done = host->payloads("codex://chunk")[1];
  EXPECT_EQ(done["provider"], "quorvelle-cloud");
  EXPECT_EQ(done["session_id"], "R-I");  // no session of its own: the remote id
  EXPECT_EQ(done["text"], "");
  ASSERT_EQ(done["images"].size(), 1u);
  EXPECT_EQ(done["images"][0], lib.text("SELECT store_path FROM assets"));
  EXPECT_EQ(lib.text("SELECT source FROM assets"), "quorvelle-cloud");
  EXPECT_EQ(host->payloads("library://assets-changed").size(), 1u);
  EXPECT_EQ(access->actions(), (std::vector<std::string>{"get", "get", "artifact_received"}));
  EXPECT_FALSE(registry.contains("I"));
}

TEST_F(CloudRunner, FailuresEndTheJobWithTheirFullText) {
  const struct {
    bool configured;
    std::optional<std::string> answer;
    std::string row;
  } cases[] = {
      {false, std::nullopt, "failed|cloud: 当前构建未配置 Quorvelle Cloud"},
      {true, std::nullopt, "failed|cloud: 请先登录 Quorvelle 账号"},
      {true, R"({"status":"cancelled"})", "failed|cloud: 云任务已取消"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "F" + std::to_string(++n);
    // A fresh access per case keeps unused answers and the count of sent requests from carrying
    // over to the next one.
    access = std::make_shared<test::ScriptedCloudAccess>();
    client.access = access;
    if (!c.configured) access->function_url.reset();
    if (c.answer) {
      access->push(200, *c.answer);
    } else {
      // Also pushed for the unconfigured case, where it stays unused because nothing is sent.
      access->push(std::unexpected(AppError::cloud("请先登录 Quorvelle 账号")));
    }
    GenJob j = job(id);
    run(j);
    EXPECT_EQ(row(id), c.row);
    EXPECT_EQ(node(id), "failed");
    const auto last = host->payloads("codex://chunk").back();
    EXPECT_EQ(last["kind"], "error");
    // Dropping the seven characters of "failed|" leaves the error text, which the event must carry
    // unchanged.
    EXPECT_EQ(last["message"], c.row.substr(7));
    if (!c.configured) {
      EXPECT_TRUE(access->sent().empty());
    }
  }
}

TEST_F(CloudRunner, ACancelStopsTheWaitAndLeavesTheCanvasAlone) {
  GenJob j = job("V");
  access->push_hold();
  spawn(j);
  // The runner has to be inside its poll before the handle is taken, or the cancel would not be
  // tested against a wait.
  ASSERT_TRUE(access->wait_held(1));
  auto handle = registry.unregister_running_job("V");
  ASSERT_TRUE(handle);
  core::generation::fire_cancel_handle(std::move(*handle));
  ASSERT_TRUE(
      host->wait_for_event("codex://chunk", [](const json& c) { return c["kind"] == "error"; }));
  EXPECT_EQ(host->payloads("codex://chunk").back()["message"], kCloudRunnerCancelledMessage);
  // The event is of kind "error", yet the row says cancelled and stores no error text.
  EXPECT_EQ(row("V"), "cancelled|-");
  EXPECT_EQ(node("V"), "querying");
  EXPECT_EQ(access->sent().size(), 1u);
}

TEST_F(CloudRunner, ANewerRunnerTakesOverAndTheOlderEndsWithoutWriting) {
  GenJob j = job("V");
  access->push_hold();
  spawn(j);
  // Only when the first runner is held may the next answers be pushed; otherwise it could take
  // them itself.
  ASSERT_TRUE(access->wait_held(1));
  access->push(200, succeeded_with_picture());
  access->push(200, "");
  run(j);
  ASSERT_TRUE(host->wait_for_event("library://assets-changed"));
  EXPECT_EQ(row("V"), "done|-");
  // Two starts but one outcome: the older runner sends neither "done" nor "error".
  EXPECT_EQ(chunk_kinds(),
            (std::vector<std::string>{"recover_started", "recover_started", "done"}));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_FALSE(registry.contains("V"));
}

TEST_F(CloudRunner, AnAgentsJobSendsOnlyItsOutcome) {
  GenJob j = job("A");
  j.internal_agent = true;
  access->push(200, succeeded_with_picture());
  access->push(200, "");
  run(j);
  EXPECT_EQ(row("A"), "done|-");
  EXPECT_EQ(chunk_kinds(), (std::vector<std::string>{"done"}));
  EXPECT_TRUE(host->payloads("creative://changed").empty());
}

}  // namespace
}  // namespace qv::providers::cloud
