// The account through the test host, against the fake backend and a private keyring: a login
// by deep link, logout, and no secret anywhere but the keyring's encrypted store.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/child_output.h"
#include "common/cloud_account.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/secret_service.h"
#include "fakes/cloud_backend/cloud_backend.h"
#include "fakes/https_server.h"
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
    test::write_file(dir_ / "cloud.json",
                     json{{"supabase_url", fake_->base_url()},
                          {"supabase_publishable_key", "pk-host"},
                          {"account_api_url", fake_->base_url() + "/api/account"},
                          {"extra_ca_file", (dir_ / "cert.pem").string()}}
                         .dump());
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

}  // namespace
}  // namespace qv::shell
