/*
 * Runs the client that delivers a chat record into a local VANTREL web session against a fake
 * server, checking the requests it sends and the notice it gives when it cannot deliver. The
 * fixture joins settings, workspace and record; a test changes these or the fake's behaviour,
 * calls deliver() or notice(), then reads back the requests the fake has kept. That list grows
 * through a test, so later checks count from a remembered size or from the end. The last test
 * needs no server and pins the text and environment helpers.
 */
#include "providers/agent_session/agent_session_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fakes/agent_session/fake_agent_session.h"
#include "support/runtime.h"
#include "tests/common/pictures.h"
#include "tests/common/scoped_env.h"
#include "tests/common/scratch_dir.h"

namespace qv::providers::agent_session {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using core::local_agents::virid_od::AgentDsDelivery;
using test::FakeAgentSession;

class AgentSessionClientTest : public ::testing::Test {
 protected:
  AgentSessionClientTest() {
    fs::create_directories(dir_ / "workspace");
    // The folder must exist first, since an existing path becomes its canonical text. The fake's
    // sessions carry this same text, so a symlinked temporary folder cannot make the two sides
    // differ.
    workspace_ = agent_session_cwd_text(dir_ / "workspace");
    settings_.base_url = fake_.base_url();
    settings_.login_link_file = dir_ / "vantrel-web-auth-url.txt";
    // The blanks are there to be trimmed; the prompt check expects them gone behind the [Virid OD]
    // prefix.
    record_.message = "  请看 ";
    fake_.set_sessions(
        nlohmann::json::array({{{"sessionId", "s-1"},
                                {"cwd", workspace_},
                                {"updatedAt", 1},
                                {"projections", {{"values", {{"title", "我的会话"}}}}}}}));
  }

  // Runs the coroutine on the runtime's threads and blocks the test thread on its future, so
  // settings and record stay unchanged until the outcome is back.
  AgentSessionOutcome deliver(bool images = false) {
    auto f = asio::co_spawn(rt_.executor(),
                            deliver_to_agent_session(settings_, workspace_, record_, images),
                            asio::use_future);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }
  // For deliveries expected to fail. Should one succeed, the placeholder goes into the comparison
  // instead of an empty optional being read.
  std::string notice() {
    auto o = deliver();
    EXPECT_FALSE(o.delivered);
    return o.notice.value_or("<delivered>");
  }
  // The /api requests only, as (path, parsed body).
  std::vector<std::pair<std::string, nlohmann::json>> api_calls() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& r : fake_.requests()) {
      // Leaves out the login GET, whose target starts with /?token= and which has no JSON body to
      // parse.
      if (r.target.starts_with("/api/")) out.emplace_back(r.target, nlohmann::json::parse(r.body));
    }
    return out;
  }

  // Declared first and so destroyed last: the folder outlives the runtime, the fake and the
  // settings that point into it.
  test::ScratchDir dir_;
  Runtime rt_{1, 1};
  FakeAgentSession fake_;
  AgentSessionSettings settings_;
  std::string workspace_;
  AgentDsDelivery record_;
};

TEST_F(AgentSessionClientTest, ChatGoesToTheNewestSessionOfTheWorkspaceWithoutCookie) {
  // Three sessions share the top usable stamp of 7, and tie-running wins because it is running,
  // although it comes after the other two. The 99s drop out for a session-quorvelle- id, a blank
  // mark or an origin, and the 100 for its other folder. The one named old is running too but
  // loses with 5, so time ranks before running.
  fake_.set_sessions(nlohmann::json::array({
      {{"sessionId", "old"}, {"cwd", workspace_}, {"updatedAt", 5}, {"running", true}},
      {{"sessionId", "new"}, {"cwd", workspace_ + "/"}, {"updatedAt", 7}},
      {{"sessionId", "tie-idle"}, {"cwd", workspace_}, {"updatedAt", 7}},
      {{"sessionId", "tie-running"},
       {"cwd", workspace_},
       {"updatedAt", 7},
       {"running", true},
       {"projections", {{"values", {{"title", " 标题 "}}}}}},
      {{"sessionId", "session-quorvelle-abc"}, {"cwd", workspace_}, {"updatedAt", 99}},
      {{"sessionId", "blank"}, {"cwd", workspace_}, {"updatedAt", 99}, {"blank", true}},
      {{"sessionId", "origin"}, {"cwd", workspace_}, {"updatedAt", 99}, {"origin", "x"}},
      {{"sessionId", "float"}, {"cwd", workspace_}, {"updatedAt", 1.5}},
      {{"sessionId", "elsewhere"}, {"cwd", "/tmp"}, {"updatedAt", 100}},
  }));
  auto o = deliver();
  ASSERT_TRUE(o.delivered) << o.notice.value_or("");
  EXPECT_EQ(o.session_id, "tie-running");
  EXPECT_EQ(o.session_title, " 标题 ");  // the title itself is not trimmed
  auto calls = api_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "/api/session.list");
  EXPECT_EQ(calls[0].second["method"], "session.list");
  EXPECT_EQ(calls[0].second["type"], "client-request");
  EXPECT_TRUE(calls[0].second["rpcId"].get<std::string>().starts_with("agent-ds-"));
  EXPECT_EQ(calls[0].second["rpcId"].get<std::string>().size(), 9u + 26u);
  EXPECT_EQ(calls[1].first, "/api/session.prompt");
  // The text is the prefix plus the trimmed message. The payload is flat on this path; the
  // slash-style path wraps it in args and request.
  EXPECT_EQ(calls[1].second["payload"],
            nlohmann::json::parse(R"({"content":[{"text":"[Virid OD] 请看","type":"text"}],)"
                                  R"("mode":"queue","sessionId":"tie-running"})"));
  // Members in ascending key order, as sent.
  auto raw = fake_.requests().back().body;
  // Searches the raw text because a parsed nlohmann::json object sorts its keys itself and would
  // hide the order on the wire.
  EXPECT_LT(raw.find("\"method\""), raw.find("\"payload\""));
  EXPECT_LT(raw.find("\"payload\""), raw.find("\"rpcId\""));
  for (const auto& r : fake_.requests()) EXPECT_FALSE(r.cookie);
}

TEST_F(AgentSessionClientTest, LoginLinkGivesTheAuthCookieForEveryCall) {
  fake_.set_require_auth(true);
  EXPECT_EQ(notice(), "本机 VANTREL 需要认证：请将 vantrel web 打印的完整登录链接保存到 " +
                          settings_.login_link_file.string() + " 后重试");
  test::write_file(settings_.login_link_file, fake_.base_url() + "/?token=good\n");
  auto o = deliver();
  ASSERT_TRUE(o.delivered) << o.notice.value_or("");
  auto reqs = fake_.requests();
  ASSERT_GE(reqs.size(), 3u);
  // Counts from the end because the refused attempt above left requests of its own. The last three
  // are the login, the session list and the prompt.
  auto login = reqs[reqs.size() - 3];
  EXPECT_EQ(login.method, "GET");
  EXPECT_EQ(login.target, "/?token=good");
  for (std::size_t i = reqs.size() - 2; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].cookie, "vantrel-auth-session=s3cr3t") << reqs[i].target;
  }
}

TEST_F(AgentSessionClientTest, NoticesOfOneSwitchableFake) {
  auto base = fake_.base_url();
  auto other_port = "http://127.0.0.1:" + std::to_string(fake_.port() + 1);
  // arrange runs after the loop's reset. no_request marks failures found in the settings or the
  // link file, before anything goes over the network.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string notice;
    bool no_request = false;
  } cases[] = {
      {"path in base", [&] { settings_.base_url = base + "/x"; },
       "本机 VANTREL 地址须为不含凭据或路径的 HTTP(S) 地址", true},
      {"user in base", [&] { settings_.base_url = "http://u@127.0.0.1:1"; },
       "本机 VANTREL 地址须为不含凭据或路径的 HTTP(S) 地址", true},
      {"not a url", [&] { settings_.base_url = "::"; }, "本机 VANTREL 地址无效", true},
      {"ftp base", [&] { settings_.base_url = "ftp://127.0.0.1/"; },
       "本机 VANTREL 地址须为不含凭据或路径的 HTTP(S) 地址", true},
      {"second parameter",
       [&] { test::write_file(settings_.login_link_file, base + "/?token=good&x=1"); },
       "VANTREL 登录链接须为同一本机服务的完整 /?token=… 链接", true},
      {"empty token", [&] { test::write_file(settings_.login_link_file, base + "/?token="); },
       "VANTREL 登录链接须为同一本机服务的完整 /?token=… 链接", true},
      {"other port",
       [&] { test::write_file(settings_.login_link_file, other_port + "/?token=good"); },
       "VANTREL 登录链接须为同一本机服务的完整 /?token=… 链接", true},
      {"bad link", [&] { test::write_file(settings_.login_link_file, "not a link"); },
       "VANTREL 登录链接格式无效", true},
      {"unreadable link", [&] { test::write_file(settings_.login_link_file, "\xff"); },
       "无法读取 " + settings_.login_link_file.string(), true},
      {"stale token", [&] { test::write_file(settings_.login_link_file, base + "/?token=old"); },
       "VANTREL 登录链接失效，请将当前 vantrel web 打印的完整链接更新到 " +
           settings_.login_link_file.string()},
      {"no auth cookie",
       [&] {
         // The token is right, but the scripted answer replaces the fake's login and sets an
         // unrelated cookie, so any cookie at all is not enough.
         test::write_file(settings_.login_link_file, base + "/?token=good");
         fake_.script("/", {303, "", {"other=1"}});
       },
       "VANTREL 登录未返回认证 Cookie"},
      {"fallback then 404",
       [&] {
         // Both spellings must answer 404, since a 404 on the first only moves the client on to
         // the second.
         fake_.script("/api/session.list", {404, ""});
         fake_.script("/api/session/list", {404, ""});
       },
       "本机 VANTREL 返回 HTTP 404"},
      {"redirect not followed",
       [&] {
         fake_.script("/api/session.list", {302, ""});
       },
       "本机 VANTREL 返回 HTTP 302"},
      {"not json",
       [&] {
         fake_.script("/api/session.list", {200, "<html>"});
       },
       "解析本机 VANTREL 响应失败（expected value at line 1 column 1）"},
      {"error text",
       [&] {
         fake_.script("/api/session.list", {200, R"({"ok":false,"error":"坏了"})"});
       },
       "\"坏了\""},
      {"no error",
       [&] {
         fake_.script("/api/session.list", {200, R"({"ok":false})"});
       },
       "未知错误"},
      {"long error",
       [&] {
         // The error is shown as JSON text, so its opening quote counts: one quote and 179 letters
         // make the 180 characters kept, then comes the ellipsis.
         fake_.script("/api/session.list",
                      {200, R"({"result":{"ok":false,"error":")" + std::string(500, 'e') + "\"}}"});
       },
       "\"" + std::string(179, 'e') + "…"},
      {"empty list", [&] { fake_.set_sessions(nlohmann::json::array()); },
       "未找到 cwd 为本仓库的 VANTREL 会话（" + workspace_ + "）"},
      {"card echo differs",
       [&] {
         // A target id makes the client create the session instead of choosing from the list; an
         // answer naming another session must stop the delivery before the prompt.
         record_.target_session_id = "session-quorvelle-1";
         fake_.set_create_echo("session-quorvelle-2");
       },
       "VANTREL 未返回本卡绑定的会话，已停止投递"},
      {"refused", [&] { settings_.base_url = other_port; }, ""},
  };
  // The cases share one fixture, so each turn first puts back the address, link file, target, echo
  // and session list. Otherwise the bad address of the first case would decide the later ones.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.base_url = base;
    fs::remove(settings_.login_link_file);
    record_.target_session_id.reset();
    fake_.set_create_echo(std::nullopt);
    fake_.set_sessions(nlohmann::json::array({{{"sessionId", "s-1"}, {"cwd", workspace_}}}));
    c.arrange();
    // Taken just before the delivery, because the fake's list still holds the requests of earlier
    // cases.
    auto before = fake_.requests().size();
    auto got = notice();
    if (c.name == "refused") {
      EXPECT_TRUE(got.starts_with("连接本机 VANTREL 失败（")) << got;
    } else {
      EXPECT_EQ(got, c.notice);
    }
    if (c.no_request) EXPECT_EQ(fake_.requests().size(), before);
    for (const auto& r : fake_.requests()) EXPECT_NE(r.target, "/api/session.prompt") << c.name;
  }
}

TEST_F(AgentSessionClientTest, FallbackPathsCardSessionsAndImages) {
  fake_.set_only_fallback_paths(true);
  fake_.set_wrap_in_result(true);
  test::write_file(dir_ / "a.png", test::black_png(2, 2));
  record_.images = {{(dir_ / "a.png").string(), "图片 1"},
                    {(dir_ / "a.png").string(), std::nullopt}};
  record_.target_session_id = "session-quorvelle-x";
  auto o = deliver(/*images=*/true);
  ASSERT_TRUE(o.delivered) << o.notice.value_or("");
  EXPECT_EQ(o.session_id, "session-quorvelle-x");
  EXPECT_EQ(o.session_title, "本卡独立会话");
  auto calls = api_calls();
  // Create and prompt, each tried on both paths. No listing takes place, because the record
  // already names its session.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].first, "/api/session.create");
  EXPECT_EQ(calls[1].first, "/api/session/create");
  // The second try is the same call on another path, so it keeps the id of the first.
  EXPECT_EQ(calls[0].second["rpcId"], calls[1].second["rpcId"]);
  EXPECT_EQ(
      calls[1].second["payload"],
      nlohmann::json(
          {{"args", {{"request", {{"cwd", workspace_}, {"sessionId", "session-quorvelle-x"}}}}}}));
  EXPECT_EQ(calls[3].first, "/api/session/prompt");
  auto request = calls[3].second["payload"]["args"]["request"];
  EXPECT_EQ(request["requestId"].get<std::string>().size(), 36u);
  auto content = request["content"];
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0]["text"], "[Virid OD] 请看\n参考图1（图片 1）：" + (dir_ / "a.png").string() +
                                    "\n参考图2：" + (dir_ / "a.png").string());
  EXPECT_EQ(content[1]["mediaType"], "image/png");
  EXPECT_EQ(content[2]["name"], nullptr);

  // A broken image ends the delivery after the session, before any prompt.
  record_.images = {{"relative.png", std::nullopt}};
  auto before = api_calls().size();
  auto failed = deliver(true);
  EXPECT_EQ(failed.notice, "Agent 图片须为本机绝对路径");
  EXPECT_EQ(api_calls().size(), before + 2);  // create and its fallback only
}

TEST_F(AgentSessionClientTest, SlowReplyEndsWithTheRequestLimit) {
  // The reply takes 3 s against a limit of 200 ms. The notice opens like that of a refused
  // connection.
  fake_.set_delay(std::chrono::milliseconds(3000));
  settings_.request_timeout = std::chrono::milliseconds(200);
  auto got = notice();
  EXPECT_TRUE(got.starts_with("连接本机 VANTREL 失败（")) << got;
}

TEST(AgentSessionTexts, CwdTextSummaryAndDefaults) {
  test::ScratchDir dir;
  fs::create_directories(dir / "w");
  auto canonical = fs::canonical(dir / "w").string();
  EXPECT_EQ(agent_session_cwd_text(dir / "w" / ""), canonical);
  EXPECT_EQ(agent_session_cwd_text(dir.path() / "w" / ".." / "w"), canonical);
  // A folder that does not exist keeps its spelling apart from the slashes: backslashes turn
  // forward, and the trailing one and the long-path prefix are dropped.
  EXPECT_EQ(agent_session_cwd_text("C:\\Missing\\Folder\\"), "C:/Missing/Folder");
  EXPECT_EQ(agent_session_cwd_text("\\\\?\\C:\\x"), "C:/x");
  EXPECT_EQ(summarize_error_text("  \n"), "未知错误");
  EXPECT_EQ(summarize_error_text(std::string(180, 'x')), std::string(180, 'x'));
  // These 181 characters are cut to 180, here 60 x and 120 y, before the ellipsis. size() counts
  // bytes, so the ellipsis adds three in UTF-8.
  EXPECT_EQ(summarize_error_text(std::string(60, 'x') + std::string(121, 'y')).size(),
            60u + 120u + std::string("…").size());
  {
    test::ScopedEnv env("QUORVELLE_VANTREL_WEB_URL", nullptr);
    auto s = agent_session_settings_from_env(dir.path());
    EXPECT_FALSE(s.base_url);  // http://127.0.0.1:3080 then
    EXPECT_EQ(s.login_link_file, dir / "vantrel-web-auth-url.txt");
    EXPECT_EQ(s.request_timeout, std::chrono::seconds(8));
  }
  // The value is handed on with its blanks; reading the variable does not tidy it.
  test::ScopedEnv env("QUORVELLE_VANTREL_WEB_URL", " http://localhost:9/ ");
  EXPECT_EQ(agent_session_settings_from_env(dir.path()).base_url, " http://localhost:9/ ");
}

}  // namespace
}  // namespace qv::providers::agent_session
