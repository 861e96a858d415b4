// Cloud Agent runs through qv-test-host, signed in on the fake backend: a start with two real
// JPEG references through to "queued", the ingest of its accepted pictures, an ingest killed
// with SIGKILL between two pictures that the next program completes without a second asset, and
// a local task killed while its picture goes up, which the next program sends from its cache; and
// two polls of one run that race.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/child_output.h"
#include "common/cloud_host.h"
#include "common/digest.h"
#include "common/generation_host.h"
#include "common/library_checks.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/secret_service.h"
#include "common/test_host.h"
#include "fakes/cloud_backend/agent_run_route.h"
#include "fakes/cloud_backend/cloud_backend.h"
#include "fakes/codex/codex_sandbox.h"
#include "fakes/https_server.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kAgentRun = "/functions/v1/agent-run";

class AgentRunHostTest : public ::testing::Test {
 protected:
  AgentRunHostTest() {
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "cert.key");
    fake_.emplace(dir_ / "cert.pem", dir_ / "cert.key");
    config_ = test::write_cloud_config(dir_.path(), *fake_, dir_ / "cert.pem");
  }

  // A program on the scratch data folder; the account is whatever the keyring holds.
  void start_host() {
    events_.reset();
    host_ = std::make_unique<test::TestHost>(
        dir_.path(), std::map<std::string, std::optional<std::string>>{},
        std::vector<std::string>{"--cloud-config", config_.string()});
    events_ = std::make_unique<test::HostEvents>(*host_);
  }
  void kill_host() {
    ASSERT_EQ(::kill(host_->pid(), SIGKILL), 0);
    events_.reset();
    host_.reset();
  }

  std::string library(const std::string& query) const {
    std::string out = test::run_sqlite(db_, query);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Signed in, a project with thread "T-agent", two imported 1600 × 1200 JPEGs, and run "run-h"
  // started from them up to "queued"; the create request's body.
  json start_run() {
    start_host();
    test::sign_in_by_email(*host_, *events_, *fake_);
    db_ = test::library_db(*host_);
    project_ = host_->invoke("create_blank_project", {{"name", "代理"}})["project"]["id"];
    host_->invoke(
        "project_thread_create",
        {{"value",
          {{"id", "T-agent"}, {"projectId", project_}, {"title", "t"}, {"origin", "direct"}}}});
    json sources = json::array();
    for (int i = 1; i <= 2; ++i) {
      const fs::path file = dir_ / ("ref-" + std::to_string(i) + ".jpg");
      test::write_file(file, test::photo_bytes(1600, 1200, i, test::ImageFormat::Jpeg));
      sources.push_back(file.string());
    }
    const json assets = host_->invoke("import_files", {{"sources", sources}});
    EXPECT_EQ(assets.size(), 2u) << assets;

    fake_->script(kAgentRun, {test::agent_create_reply(*fake_, "run-h", "conv-h", {2, 1}),
                              test::agent_reply({{"ok", true}}),
                              test::AgentRunObject("queued").run_field("id", "run-h").reply()});
    const json start = {
        {"intentPrompt", "把 @a 放进 @b"},
        {"references", json::array({{{"assetId", assets[0]["id"]}, {"promptToken", "a"}},
                                    {{"assetId", assets[1]["id"]}, {"promptToken", "b"}}})},
        {"projectId", project_},
        {"threadId", "T-agent"},
        {"imageProvider", "codex"},
        {"htmlOptions",
         {{"viewportWidth", 900},
          {"viewportHeight", 700},
          {"deviceScaleFactor", 1},
          {"captureMode", "full_page_and_slices"},
          {"sliceHeight", 900},
          {"overlap", 0},
          {"background", "opaque"}}}};
    EXPECT_EQ(host_->invoke("cloud_agent_start", start)["status"], "queued");
    return json::parse(fake_->requests_to(kAgentRun).at(0).body);
  }

  // The run accepted with `arts` as its pictures.
  static test::ScriptedReply accepted(const std::vector<std::pair<std::string, std::string>>& arts,
                                      bool downloaded) {
    test::AgentRunObject o("succeeded");
    o.run_field("id", "run-h").feedback("accept");
    for (const auto& [id, bytes] : arts) {
      o.artifact({.id = id,
                  .role = id == "a1" ? "stage_result" : "final_result",
                  .sha256 = test::sha256_hex(bytes),
                  .bytes = static_cast<std::int64_t>(bytes.size()),
                  .downloaded = downloaded});
    }
    return o.reply();
  }

  test::ScratchDir dir_;
  test::SecretServiceSession keyring_{dir_ / "keyring"};
  std::optional<test::FakeCloudBackend> fake_;
  fs::path config_, db_;
  std::unique_ptr<test::TestHost> host_;
  std::unique_ptr<test::HostEvents> events_;
  std::string project_;
  const std::vector<std::pair<std::string, std::string>> arts_ = {
      {"a1", test::photo_bytes(64, 48, 1, test::ImageFormat::Png)},
      {"a2", test::photo_bytes(40, 80, 2, test::ImageFormat::Png)}};
};

// The manifest that went up is the one whose hash the create named, each picture decodes, and
// the stored row carries the launch and the snapshot in its sorted form. Once accepted, its
// pictures are ingested as library assets.
TEST_F(AgentRunHostTest, AStartWithJpegReferencesThenItsAcceptedPicturesEndInTheLibrary) {
  const json create = start_run();
  const auto uploads = fake_->uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_TRUE(uploads[0].path.ends_with("run-h-manifest"));
  EXPECT_EQ(uploads[0].sha256, create["inputManifestHash"]);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(uploads[i].path.ends_with("run-h-in-" + std::to_string(i)));
    EXPECT_EQ(uploads[i].headers.at("content-type"), "image/jpeg");
    EXPECT_EQ(uploads[i].headers.at("x-upsert"), "true");
    // The prepared picture decodes as a JPEG.
    const fs::path sent = dir_ / ("sent-" + std::to_string(i) + ".jpg");
    test::write_file(sent, uploads[i].body);
    EXPECT_EQ(test::run_program("vipsheader", {"-f", "vips-loader", sent.string()}), "jpegload\n");
    EXPECT_EQ(test::run_program("file", {"-b", "--mime-type", sent.string()}), "image/jpeg\n");
  }
  EXPECT_EQ(library("SELECT status FROM cloud_agent_runs"), "queued");
  EXPECT_EQ("desktop-unified-agent-" + library("SELECT creative_launch_id FROM cloud_agent_runs"),
            create["idempotencyKey"]);
  const std::string snapshot = library("SELECT snapshot_json FROM cloud_agent_runs");
  EXPECT_EQ(snapshot, json::parse(snapshot).dump());
  std::vector<std::string> statuses;
  ASSERT_TRUE(events_->read_until([&](const std::vector<json>& seen) {
    statuses.clear();
    for (const auto& e : seen) {
      if (e["event"] == "creative://changed" && e["payload"].contains("runId")) {
        statuses.push_back(e["payload"].value("status", ""));
      }
    }
    return statuses.size() >= 3;
  }));
  EXPECT_EQ(statuses, (std::vector<std::string>{"uploading", "queued", "queued"}));

  // Accepted with two pictures: the ingest stores each as an asset whose file is the artifact's
  // bytes, kept in the run's cache folder, and checkpoints the run.
  test::AgentArtifactHost objects(dir_ / "cert.pem", dir_ / "cert.key");
  std::vector<test::ScriptedReply> replies{accepted(arts_, false)};
  for (const auto& [id, bytes] : arts_) {
    replies.push_back(test::agent_reply({{"url", objects.serve("/obj/" + id, bytes)}}));
    replies.push_back(test::agent_reply({}));  // artifact_received
  }
  replies.push_back(accepted(arts_, true));
  fake_->script(kAgentRun, std::move(replies));
  const json made = host_->invoke("cloud_agent_ingest_artifacts", {{"runId", "run-h"}});
  ASSERT_EQ(made.size(), 2u) << made;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(test::sha256_hex(test::read_file(made[i]["store_path"].get<std::string>())),
              test::sha256_hex(arts_[i].second));
    const std::string origin = made[i]["origin_path"];
    EXPECT_NE(origin.find("/agent-runs/conv-h/" + arts_[i].first + ".png"), std::string::npos)
        << origin;
  }
  EXPECT_EQ(library("SELECT COUNT(*) FROM cloud_agent_artifact_assets WHERE run_id='run-h'"), "2");
  EXPECT_EQ(library("SELECT final_asset_id FROM cloud_agent_runs"), made[1]["id"]);
  EXPECT_NE(library("SELECT json_extract(snapshot_json,'$._quorvelleAgentIngestV1') IS NOT NULL "
                    "FROM cloud_agent_runs"),
            "0");
  EXPECT_EQ(library("PRAGMA foreign_key_check"), "");
}

// Killed while the second picture's address is held: the first picture is an asset already. The
// next program's ingest takes the first from its cache and the asset it made, fetches only the
// second, and ends with one asset per picture.
TEST_F(AgentRunHostTest, AnIngestKilledBetweenTwoPicturesCompletesWithoutADuplicate) {
  start_run();
  test::AgentArtifactHost objects(dir_ / "cert.pem", dir_ / "cert.key");
  fake_->script(
      kAgentRun,
      {accepted(arts_, false),
       test::agent_reply({{"url", objects.serve("/obj/a1", arts_[0].second)}}),
       test::agent_reply({}),
       {.body = json{{"url", objects.serve("/obj/a2", arts_[1].second)}}.dump(), .hold = true}});
  auto call = host_->start_invoke("cloud_agent_ingest_artifacts", {{"runId", "run-h"}});
  ASSERT_TRUE(fake_->wait_for_held(1)) << host_->output();
  const std::string assets_before = "SELECT COUNT(*) FROM assets WHERE source='quorvelle-agent'";
  EXPECT_EQ(library(assets_before), "1");
  kill_host();
  (void)test::TestHost::answer_of(call);

  start_host();
  fake_->script(kAgentRun, {accepted(arts_, false), test::agent_reply({}),
                            test::agent_reply({{"url", objects.serve("/obj/a2", arts_[1].second)}}),
                            test::agent_reply({}), accepted(arts_, true)});
  const json made = host_->invoke("cloud_agent_ingest_artifacts", {{"runId", "run-h"}});
  ASSERT_EQ(made.size(), 2u) << made << host_->output();
  EXPECT_EQ(library(assets_before), "2");
  EXPECT_EQ(library("SELECT COUNT(*) FROM cloud_agent_artifact_assets WHERE run_id='run-h'"), "2");
  // Each picture placed on the thread once.
  EXPECT_EQ(library("SELECT COUNT(*) || '|' || COUNT(DISTINCT asset_id) FROM canvas_nodes WHERE "
                    "thread_id='T-agent' AND asset_id IN (SELECT id FROM assets WHERE "
                    "source='quorvelle-agent')"),
            "2|2");
  EXPECT_EQ(library("PRAGMA foreign_key_check"), "");
  EXPECT_EQ(library("PRAGMA integrity_check"), "ok");
  // The first picture was fetched once in all.
  int first = 0;
  for (const auto& r : objects.requests()) first += r.target.starts_with("/obj/a1");
  EXPECT_EQ(first, 1);
}

// The fake Codex CLI makes the task's picture; the program is killed while the upload host is
// still reading it. The next program's call finds the picture in its cache: the CLI ran once in
// all, and the bytes that went up whole are the CLI's.
TEST_F(AgentRunHostTest, ALocalTaskKilledDuringItsUploadIsSentFromTheCacheNextTime) {
  test::CodexSandbox box;
  const fs::path picture = dir_ / "made.png";
  // Larger than one read of the upload host, so that a slow host holds it part-way.
  test::write_file(picture, test::photo_bytes(400, 300, 5, test::ImageFormat::Png));
  ASSERT_GT(fs::file_size(picture), 256u << 10);
  box.set_env("FAKE_CODEX_IMAGES", "s/out.png");
  box.set_env("FAKE_CODEX_IMAGE_FILE", picture.string());
  start_run();

  json run = test::AgentRunObject("awaiting_local_task").run_field("id", "run-h").json();
  run["pendingLocalTask"] = {{"callId", "c1"},
                             {"provider", "codex"},
                             {"prompt", "变成蓝色"},
                             {"inputs", json::array({{{"stepId", "ref-1"}}})}};
  fake_->script_upload("held", {{.read_delay = std::chrono::minutes(10)}});
  fake_->script(kAgentRun, {test::agent_reply(run),
                            test::agent_reply({{"uploadUrl", fake_->upload_url("held")}})});
  auto call = host_->start_invoke("cloud_agent_execute_local_task", {{"runId", "run-h"}});
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& u : fake_->uploads()) {
      if (u.path.ends_with("/held") && u.bytes > 0) return true;
    }
    return false;
  })) << host_->output();
  kill_host();
  (void)test::TestHost::answer_of(call);
  ASSERT_EQ(box.records().size(), 1u);

  start_host();
  fake_->script(kAgentRun, {test::agent_reply(run),
                            test::agent_reply({{"uploadUrl", fake_->upload_url("lt")}}),
                            test::agent_reply({}), test::AgentRunObject("running").reply()});
  const json done = host_->invoke("cloud_agent_execute_local_task", {{"runId", "run-h"}});
  EXPECT_EQ(done["status"], "running") << done;
  EXPECT_EQ(box.records().size(), 1u);
  const auto uploads = fake_->uploads();
  ASSERT_FALSE(uploads.empty());
  EXPECT_TRUE(uploads.back().path.ends_with("/lt"));
  EXPECT_TRUE(uploads.back().complete);
  EXPECT_EQ(uploads.back().sha256, test::sha256_hex(test::read_file(picture)));
  const auto actions = test::agent_run_actions(*fake_);
  ASSERT_GE(actions.size(), 2u);
  EXPECT_EQ(actions[actions.size() - 2]["action"], "local_task_complete");
  EXPECT_EQ(actions[actions.size() - 2]["sha256"], uploads.back().sha256);
}

// Two polls of one run: the first one's reply is held while the second updates the row. The held
// one loses its compare-and-set, reads the row again and asks once more.
TEST_F(AgentRunHostTest, TwoPollsRaceOnOneRun) {
  start_run();
  const std::size_t before = fake_->requests_to(kAgentRun).size();
  fake_->script(
      kAgentRun,
      {test::AgentRunObject("running")
           .run_field("id", "run-h")
           .run_field("n", 1)
           .reply(
               /*hold=*/true),
       test::AgentRunObject("running").run_field("id", "run-h").run_field("n", 2).reply(),
       test::AgentRunObject("running").run_field("id", "run-h").run_field("n", 3).reply()});
  auto first = host_->start_invoke("cloud_agent_get", {{"runId", "run-h"}});
  ASSERT_TRUE(fake_->wait_for_held(1)) << host_->output();
  const json second = host_->invoke("cloud_agent_get", {{"runId", "run-h"}});
  EXPECT_EQ(second["snapshot"]["run"]["n"], 2) << second;
  fake_->release_held();
  const json raced = test::TestHost::reply_of(first);
  EXPECT_EQ(raced["snapshot"]["run"]["n"], 3) << raced;
  EXPECT_EQ(fake_->requests_to(kAgentRun).size() - before, 3u);
  EXPECT_EQ(library("SELECT json_extract(snapshot_json,'$.run.n') FROM cloud_agent_runs"), "3");
}

}  // namespace
}  // namespace qv::shell
