// The account and cloud generation through the test host, against the fake backend and a
// private keyring: a login by deep link, logout, no secret anywhere but the keyring's encrypted
// store; image and video jobs, cancel, a killed program and the recovery of a lost submission.
#include "common/cloud_host.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/digest.h"
#include "common/generation_host.h"
#include "common/library_checks.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/secret_service.h"
#include "common/test_host.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "fakes/cloud_backend/cloud_backend.h"
#include "fakes/https_server.h"
#include "media/media_test_util.h"
#include "platform/credential_store.h"
#include "platform/process.h"

namespace qv::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using nlohmann::json;

class CloudHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "cert.key");
    fake_.emplace(dir_ / "cert.pem", dir_ / "cert.key");
    test::write_cloud_config(dir_.path(), *fake_, dir_ / "cert.pem");
    host_.emplace(
        QV_TEST_HOST_BIN,
        std::vector<std::string>{"--port", "0", "--cloud-config", (dir_ / "cloud.json").string()},
        std::map<std::string, std::optional<std::string>>{
            {"QUORVELLE_APP_DATA_DIR", (dir_ / "data").string()},
            {"HOME", (dir_ / "home").string()},
            {"QUORVELLE_LOG", "trace"},
            {"NO_COLOR", "1"}});
    auto line =
        host_->wait_for_line([](const std::string& l) { return l.starts_with("{\"url\""); });
    ASSERT_TRUE(line) << host_->output();
    auto ready = json::parse(*line);
    url_ = ready["url"];
    token_ = ready["token"];
    auto u = boost::urls::parse_uri(url_).value();
    asio::connect(ws_.next_layer(), asio::ip::tcp::resolver(io_).resolve(std::string(u.host()),
                                                                         std::string(u.port())));
    ws_.handshake(std::string(u.host()) + ":" + std::string(u.port()), "/events?token=" + token_);
  }

  // POSTs `body` to `path` with the token; the status and the body.
  std::pair<int, std::string> post(const std::string& path, const std::string& body) {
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
                "Authorization: Bearer " + token_,
                url_ + path};
    opt.stdout_mode = platform::Stdio::Pipe;
    auto r = platform::run_process(opt, {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    auto cut = r->out.rfind('\n');
    return {std::stoi(r->out.substr(cut + 1)), r->out.substr(0, cut)};
  }

  // The raw text of the next event named `name` (others are skipped), within a generous bound.
  std::string next_event(const std::string& name) {
    for (int i = 0; i < 50; ++i) {
      beast::flat_buffer buffer;
      beast::error_code ec = asio::error::timed_out;
      ws_.async_read(buffer, [&](beast::error_code e, std::size_t) { ec = e; });
      io_.restart();
      io_.run_for(std::chrono::seconds(60));
      if (ec) return "<" + ec.message() + ">";
      std::string text = beast::buffers_to_string(buffer.data());
      if (json::parse(text)["event"] == name) return text;
    }
    return "<none>";
  }

  // Signs in through the e-mail link handed over as a deep link; the link.
  std::string sign_in_by_email() {
    auto start = post("invoke/cloud_start_email_login", R"({"email":"a@b.example"})");
    EXPECT_EQ(start.first, 200) << start.second;
    EXPECT_EQ(start.second, "null");
    const auto otp = fake_->requests_to("/auth/v1/otp").at(0).target;
    const std::string state = otp.substr(otp.find("%3Fstate%3D") + 11);
    const std::string link =
        "quorvelle://auth/callback?code=" + fake_->issue_email_code() + "&state=" + state;
    EXPECT_EQ(post("__deep_link", link).first, 204);
    const std::string changed = next_event("cloud://auth-changed");
    EXPECT_TRUE(changed.starts_with(
        R"({"event":"cloud://auth-changed","payload":{"cloud_available":true,"logged_in":true,"user_id":"user-1",)"))
        << changed;
    return link;
  }

  std::optional<std::string> stored() const {
    return test::lookup_secret(platform::kCredentialService, platform::kRefreshTokenUser);
  }

  test::ScratchDir dir_;
  test::SecretServiceSession keyring_{dir_ / "keyring"};
  std::optional<test::FakeCloudBackend> fake_;
  std::optional<test::ChildOutput> host_;
  std::string url_, token_;
  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_{io_};
};

TEST_F(CloudHostTest, EmailLoginByDeepLinkThenLogout) {
  const std::string link = sign_in_by_email();
  EXPECT_EQ(stored(), fake_->last_refresh_token());

  auto snapshot = post("invoke/cloud_auth_snapshot", "{}");
  EXPECT_EQ(json::parse(snapshot.second)["email"], "someone@example.com");
  auto out = post("invoke/cloud_logout", "{}");
  ASSERT_EQ(out.first, 200) << out.second;
  EXPECT_EQ(json::parse(out.second)["logged_in"], false);
  EXPECT_EQ(stored(), std::nullopt);

  // The same link again: nothing pending and signed out.
  ASSERT_EQ(post("__deep_link", link).first, 204);
  EXPECT_EQ(json::parse(next_event("cloud://auth-error"))["payload"],
            "cloud: 登录请求已过期，请重新发起");

  // No token, code or verifier in the trace-level log or in any file the program or the
  // keyring wrote.
  std::vector<std::string> secrets = fake_->secrets();
  secrets.push_back(json::parse(fake_->requests_to("/auth/v1/token").at(0).body)["code_verifier"]);
  for (const auto& s : secrets) {
    EXPECT_EQ(host_->output().find(s), std::string::npos) << "log holds " << s;
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string content = test::read_file(entry.path());
    for (const auto& s : secrets) {
      EXPECT_EQ(content.find(s), std::string::npos) << entry.path() << " holds " << s;
    }
  }
}

// A cloud image job from the generation command to the library, through the real client: the
// submission is followed under its remote id, the result fetched over https and recorded.
TEST_F(CloudHostTest, ACloudImageJobEndsInTheLibrary) {
  sign_in_by_email();
  test::FakeHttpsServer artifacts(dir_ / "cert.pem", dir_ / "cert.key");
  const std::string picture = test::photo_bytes(24, 24, 7, test::ImageFormat::Png);
  const std::string proxy = "/functions/v1/generate-proxy";
  fake_->script(proxy, {{.body = R"({"status":"queued","remote_task_id":"R-host"})"},
                        {.body = json{{"status", "succeeded"},
                                      {"artifact", test::serve_artifact(artifacts, "/result.png",
                                                                        picture, "image/png")}}
                                     .dump()},
                        {.body = "{}"}});

  auto project = post("invoke/create_blank_project", R"({"name":"云"})");
  ASSERT_EQ(project.first, 200) << project.second;
  const std::string project_id = json::parse(project.second)["project"]["id"];
  const json thread = {
      {"value",
       {{"id", "T-host"}, {"projectId", project_id}, {"title", "t"}, {"origin", "direct"}}}};
  auto made_thread = post("invoke/project_thread_create", thread.dump());
  ASSERT_EQ(made_thread.first, 200) << made_thread.second;

  auto made = post("invoke/codex_create_image", json{{"prompt", "画一只猫"},
                                                     {"referenceImages", json::array()},
                                                     {"projectId", project_id},
                                                     {"threadId", "T-host"},
                                                     {"turnKey", "turn-1"},
                                                     {"jobId", "J-host"},
                                                     {"provider", "quorvelle-cloud-fast"}}
                                                    .dump());
  ASSERT_EQ(made.first, 200) << made.second;
  EXPECT_EQ(made.second, R"("J-host")");
  json submitted = json::object();
  for (int i = 0; i < 10 && submitted.value("/payload/kind"_json_pointer, "") != "submit"; ++i) {
    submitted = json::parse(next_event("codex://chunk"));
  }
  EXPECT_EQ(submitted["payload"]["submit_id"], "R-host") << submitted;

  auto listed = post("invoke/list_assets", "{}");
  ASSERT_EQ(listed.first, 200) << listed.second;
  const json assets = json::parse(listed.second);
  ASSERT_EQ(assets.size(), 1u) << listed.second;
  EXPECT_EQ(test::read_file(assets[0]["store_path"].get<std::string>()), picture);
  const auto sent = fake_->requests_to(proxy);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::parse(sent[0].body)["idempotency_key"], "J-host");
  EXPECT_EQ(json::parse(sent[2].body)["action"], "artifact_received");

  // The result stands on the thread's canvas too.
  auto canvas = post("invoke/project_canvas_get", json{{"projectId", project_id}}.dump());
  ASSERT_EQ(canvas.first, 200) << canvas.second;
  EXPECT_NE(canvas.second.find(assets[0]["id"].get<std::string>()), std::string::npos)
      << canvas.second;
}

// Cloud video jobs through hosts that are started, killed and started again on one data folder:
// the account is the refresh token left in the keyring, as after an earlier sign-in.
class CloudVideoHostTest : public ::testing::Test {
 protected:
  static constexpr char kProxy[] = "/functions/v1/generate-proxy";

  void SetUp() override {
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "cert.key");
    fake_.emplace(dir_ / "cert.pem", dir_ / "cert.key");
    artifacts_.emplace(dir_ / "cert.pem", dir_ / "cert.key");
    fake_->add_refresh_token("rt-seed");
    test::store_secret(platform::kCredentialService, platform::kRefreshTokenUser, "rt-seed");
    test::write_cloud_config(dir_.path(), *fake_, dir_ / "cert.pem");
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "out");
    first_frame_ = test::write_photo(dir_ / "in" / "first.jpg", 640, 480, 3);
    clip_ = qv::testing::make_media(dir_ / "in" / "clip.mp4", qv::testing::h264_args(64, 36, 2.5));
    result_ = test::read_file(
        qv::testing::make_media(dir_ / "out" / "result.mp4", qv::testing::h264_args(64, 36, 1.0)));
  }

  std::unique_ptr<test::TestHost> start_host() const {
    return std::make_unique<test::TestHost>(
        dir_.path(),
        std::map<std::string, std::optional<std::string>>{{"TMPDIR", (dir_ / "tmp").string()},
                                                          {"QUORVELLE_LOG", "warn"}},
        std::vector<std::string>{"--cloud-config", (dir_ / "cloud.json").string()});
  }

  // A 720p Seedance job with the first frame and the reference clip.
  json video_job(const std::string& project, const std::string& job_id,
                 const std::string& turn_key) const {
    return {{"prompt", "海浪拍岸"},
            {"referenceImages", {first_frame_.string(), clip_.string()}},
            {"media", "video"},
            {"videoOptions",
             {{"kind", "multimodal2video"},
              {"model_version", "seedance2.0"},
              {"duration", 5},
              {"video_resolution", "720p"}}},
            {"projectId", project},
            {"threadId", "T"},
            {"turnKey", turn_key},
            {"jobId", job_id},
            {"provider", "quorvelle-cloud-video_seedance25_720p"}};
  }

  // A settled job whose result, a real video, is served over https.
  std::string succeeded() {
    return json{
        {"status", "succeeded"},
        {"artifact", test::serve_artifact(*artifacts_, "/result.mp4", result_, "video/mp4")}}
        .dump();
  }
  static std::string queued(const std::string& remote_id) {
    return json{{"status", "queued"}, {"remote_task_id", remote_id}}.dump();
  }

  static std::string sql(const fs::path& db, const std::string& query) {
    return test::run_sqlite(db, query);
  }
  static std::string row(const fs::path& db, const std::string& job) {
    return sql(db,
               "SELECT status||'|'||coalesce(json_extract(payload,'$.submit_id'),'-') FROM "
               "task_queue WHERE id='" +
                   job + "';");
  }
  static std::string card(const fs::path& db, const std::string& job) {
    return sql(db,
               "SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE "
               "kind='prompt' AND json_extract(payload_json,'$.job_id')='" +
                   job + "';");
  }
  // The result video recorded as one asset of the job's session, placed on the canvas.
  void expect_recorded_once(const fs::path& db, const std::string& remote_id) const {
    EXPECT_EQ(sql(db,
                  "SELECT COUNT(*)||'|'||MIN(generation_session_id)||'|'||MIN(ext) FROM "
                  "assets;"),
              "1|" + remote_id + "|mp4\n");
    std::string stored = sql(db, "SELECT store_path FROM assets;");
    if (!stored.empty()) stored.pop_back();  // the line end
    EXPECT_EQ(test::read_file(stored), result_);
    EXPECT_EQ(sql(db, "SELECT COUNT(*) FROM canvas_nodes WHERE asset_id IS NOT NULL;"), "1\n");
  }
  // Starts `job` on a host of its own, waits until the fake holds one of its requests and its row
  // reads `stored`, then kills the host with SIGKILL; the library database.
  fs::path kill_while_held(const std::string& job, const std::string& turn_key,
                           const std::string& stored) {
    auto host = start_host();
    const std::string project = test::project_with_thread(*host, "云视频");
    const fs::path db = test::library_db(*host);
    auto call = host->start_invoke("codex_create_image", video_job(project, job, turn_key));
    EXPECT_TRUE(fake_->wait_for_held(1)) << host->output();
    EXPECT_TRUE(test::eventually([&] { return row(db, job) == stored; }))
        << row(db, job) << host->output();
    EXPECT_EQ(::kill(host->pid(), SIGKILL), 0);
    (void)test::TestHost::answer_of(call);
    return db;
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests_to(kProxy)) {
      out.push_back(json::parse(r.body).value("action", "submit"));
    }
    return out;
  }

  test::ScratchDir dir_;
  test::SecretServiceSession keyring_{dir_ / "keyring"};
  std::optional<test::FakeCloudBackend> fake_;
  std::optional<test::FakeHttpsServer> artifacts_;
  fs::path first_frame_, clip_;
  std::string result_;
};

// The reference clip goes to its upload slot without the account; the result ends as an asset
// on the canvas and is acknowledged once it is there.
TEST_F(CloudVideoHostTest, AVideoJobWithAnUploadEndsInTheLibraryAndOnTheCanvas) {
  fake_->script(kProxy,
                {{.body = json{{"status", "uploading"},
                               {"remote_task_id", "R-vid"},
                               {"reference_uploads",
                                {{{"index", 0}, {"upload_url", fake_->upload_url("clip")}}}}}
                              .dump()},
                 {.body = queued("R-vid")},
                 {.body = succeeded()},
                 {.body = "{}"}});
  auto host = start_host();
  const std::string project = test::project_with_thread(*host, "云视频");
  const fs::path db = test::library_db(*host);

  EXPECT_EQ(host->invoke("codex_create_image", video_job(project, "JV", "turn-v")), "JV")
      << host->output();
  EXPECT_EQ(row(db, "JV"), "done|R-vid\n");
  EXPECT_EQ(card(db, "JV"), "done\n");
  expect_recorded_once(db, "R-vid");

  const auto uploads = fake_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].complete);
  EXPECT_EQ(uploads[0].sha256, test::sha256_hex(test::read_file(clip_)));
  EXPECT_FALSE(uploads[0].headers.contains("authorization"));
  EXPECT_FALSE(uploads[0].headers.contains("apikey"));
  // The first frame travels inline; the confirmation repeats the submission byte for byte.
  const auto sent = fake_->requests_to(kProxy);
  ASSERT_EQ(actions(), (std::vector<std::string>{"submit", "submit", "get", "artifact_received"}));
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ(json::parse(sent[0].body)["idempotency_key"], "video-JV-turn-v");
  EXPECT_EQ(json::parse(sent[0].body)["reference_images"].size(), 1u);
  EXPECT_EQ(fake_->submitted_jobs(), 1u);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// Cancelled while the poll waits for its answer: the card says so, nothing is recorded and the
// finished job that the answer then reports is never fetched.
TEST_F(CloudVideoHostTest, ACancelMidPollRecordsNothingAndFetchesNothing) {
  fake_->script(kProxy, {{.body = queued("R-c")}, {.body = succeeded(), .hold = true}});
  auto host = start_host();
  const std::string project = test::project_with_thread(*host, "云视频");
  const fs::path db = test::library_db(*host);

  auto call = host->start_invoke("codex_create_image", video_job(project, "JC", "turn-c"));
  ASSERT_TRUE(fake_->wait_for_held(1)) << host->output();
  EXPECT_EQ(host->invoke("cancel_codex_create", {{"jobId", "JC"}}), nullptr);
  // Had the poll survived the cancel, this answer would have it fetch and record the result.
  fake_->release_held();
  const auto answer = test::TestHost::answer_of(call);

  EXPECT_EQ(row(db, "JC"), "cancelled|R-c\n") << answer.second;
  EXPECT_EQ(card(db, "JC"), "cancelled\n");
  EXPECT_EQ(sql(db, "SELECT COUNT(*) FROM assets;"), "0\n");
  EXPECT_TRUE(artifacts_->requests().empty());
  EXPECT_EQ(actions(), (std::vector<std::string>{"submit", "get"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// SIGKILL once the remote id is stored, while the poll waits: the next start re-attaches by that
// id and records the result once; nothing is submitted again.
TEST_F(CloudVideoHostTest, AKilledProgramReattachesByTheStoredRemoteId) {
  fake_->script(kProxy, {{.body = queued("R-k")}, {.body = queued("R-k"), .hold = true}});
  const fs::path db = kill_while_held("JK", "turn-k", "running|R-k\n");
  if (HasFailure()) return;
  fake_->script(kProxy, {{.body = succeeded()}, {.body = "{}"}});

  auto again = start_host();
  ASSERT_TRUE(test::eventually([&] { return row(db, "JK") == "done|R-k\n"; }))
      << row(db, "JK") << again->output();
  expect_recorded_once(db, "R-k");
  EXPECT_EQ(card(db, "JK"), "done\n");
  EXPECT_EQ(fake_->submitted_jobs(), 1u);
  EXPECT_EQ(actions(), (std::vector<std::string>{"submit", "get", "get", "artifact_received"}));
}

// SIGKILL while the submission's answer is held: the job has no remote id, so the next start
// asks for it by the submission's key and follows that job; the function made one job.
TEST_F(CloudVideoHostTest, AKilledSubmissionIsFoundByItsKeyAfterTheRestart) {
  fake_->script(kProxy, {{.body = queued("R-key"), .hold = true}});
  const fs::path db = kill_while_held("JS", "turn-s", "running|-\n");
  if (HasFailure()) return;
  fake_->script(kProxy, {{.body = queued("R-key")}, {.body = succeeded()}, {.body = "{}"}});

  auto again = start_host();
  ASSERT_TRUE(test::eventually([&] { return row(db, "JS") == "done|R-key\n"; }))
      << row(db, "JS") << again->output();
  expect_recorded_once(db, "R-key");
  EXPECT_EQ(fake_->submitted_jobs(), 1u);
  EXPECT_EQ(actions(),
            (std::vector<std::string>{"submit", "get_by_key", "get", "artifact_received"}));
  EXPECT_EQ(json::parse(fake_->requests_to(kProxy)[1].body)["idempotency_key"], "video-JS-turn-s");
}

// A submission whose answer was lost fails without a remote id; recovering it asks the
// function by the key, re-attaches to the job it names and records its result.
TEST_F(CloudVideoHostTest, RecoverCloudVideoFindsALostSubmissionByItsKey) {
  fake_->script(kProxy, {{.cut = true}});
  auto host = start_host();
  const std::string project = test::project_with_thread(*host, "云视频");
  const fs::path db = test::library_db(*host);
  auto call = host->start_invoke("codex_create_image", video_job(project, "JD", "turn-d"));
  const auto failed = test::TestHost::answer_of(call);
  EXPECT_NE(failed.first, 200) << failed.second;
  EXPECT_NE(failed.second.find("云视频请求失败；不会自动重新生成"), std::string::npos)
      << failed.second;
  ASSERT_EQ(row(db, "JD"), "failed|-\n");

  fake_->script(kProxy, {{.body = queued("R-d")}, {.body = succeeded()}, {.body = "{}"}});
  EXPECT_EQ(host->invoke("recover_cloud_video", {{"jobId", "JD"}}), nullptr);
  ASSERT_TRUE(test::eventually([&] { return row(db, "JD") == "done|R-d\n"; }))
      << row(db, "JD") << host->output();
  expect_recorded_once(db, "R-d");
  EXPECT_EQ(fake_->submitted_jobs(), 1u);
  EXPECT_EQ(actions(),
            (std::vector<std::string>{"submit", "get_by_key", "get", "artifact_received"}));
}

}  // namespace
}  // namespace qv::shell
