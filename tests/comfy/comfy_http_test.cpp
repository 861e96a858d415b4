/*
 * Exercises the HTTP client for the local ComfyUI against a fake server whose answers are set per
 * method and path. A client's send returns the reply with its status, and send_comfy_request turns
 * a reply into JSON or an error text. A reply that does not parse, a JSON reply with an error
 * status and a missing reply are worded differently. send_if_reachable reports a refused
 * connection as an empty result, where send gives an error.
 */
#include "comfy/comfy_http.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/scoped_env.h"
#include "fakes/comfy_server/comfy_server.h"

namespace qv::comfy {
namespace {

using nlohmann::json;
using test::ComfyAnswer;
using test::FakeComfyServer;

// Puts success and failure into one string so that a table can hold either. The ok prefix keeps a
// JSON value from passing for an error text.
std::string outcome(const Result<json>& r) {
  return r ? "ok " + r->dump() : format_app_error(r.error());
}

TEST(ComfyHttpTest, FailuresAreWordedByWhatWentWrong) {
  FakeComfyServer server;
  // The html 404 gets the same text as a broken 200 and its status is not mentioned, while a JSON
  // body is quoted together with the status. The quoted body is written out anew, so the space
  // after the colon in the json 404 body is gone. The last case declares 100 bytes and sends 4.
  const struct {
    const char* what;
    ComfyAnswer answer;
    std::string result;
  } cases[] = {
      {"json ok", {.body = R"({"a":[1,2.5]})"}, R"(ok {"a":[1,2.5]})"},
      {"html 404",
       {.status = 404, .body = "<html>nope</html>", .content_type = "text/html"},
       "ComfyUI 返回了无法识别的响应"},
      {"json 404",
       {.status = 404, .body = R"({"error": "missing"})"},
       R"(ComfyUI 请求失败（404 Not Found）：{"error":"missing"})"},
      {"unknown status",
       {.status = 599, .body = "1"},
       "ComfyUI 请求失败（599 <unknown status code>）：1"},
      {"redirect not followed",
       {.status = 302, .body = R"({"to":"/x"})", .headers = {{"Location", "/object_info2"}}},
       R"(ComfyUI 请求失败（302 Found）：{"to":"/x"})"},
      {"body cut off",
       {.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
               "100\r\n\r\n{\"a\""},
       "ComfyUI 返回了无法识别的响应"},
  };
  auto client = build_comfy_http_client();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    server.set("GET", "/object_info", c.answer);
    auto got = send_comfy_request(*client, {.url = server.endpoint() + "/object_info"});
    EXPECT_EQ(outcome(got), c.result) << c.what;
  }
  // One request per case shows that an error status is not retried, and a followed redirect would
  // appear in the count below.
  EXPECT_EQ(server.count("GET", "/object_info"), static_cast<int>(std::size(cases)));
  EXPECT_EQ(server.count("GET", "/object_info2"), 0);
}

TEST(ComfyHttpTest, LongReplyIsCutAfterExactly1500Characters) {
  FakeComfyServer server;
  // As JSON the text gains a quotation mark at the front, so 1 + 1495 + 4 makes the 1500
  // characters that are kept. They take 1508 bytes in UTF-8, since the four Chinese characters
  // have three each, and a cut counted in bytes would fall inside a character.
  const std::string text = std::string(1495, 'a') + "中文字符串在这里被截断";
  server.set("GET", "/x", {.status = 400, .body = json(text).dump()});
  auto got = send_comfy_request(*build_comfy_http_client(), {.url = server.endpoint() + "/x"});
  ASSERT_FALSE(got);
  const std::string prefix = "ComfyUI 请求失败（400 Bad Request）：";
  // The quotation mark, 1495 letters and the first four Chinese characters.
  EXPECT_EQ(format_app_error(got.error()), prefix + "\"" + std::string(1495, 'a') + "中文字符");
}

// A refused connection, a reply held back past the time limit and bytes that are not HTTP share
// the same opening text.
TEST(ComfyHttpTest, NoReplyIsANoConnectionFailure) {
  unsigned short port = 0;
  { port = FakeComfyServer().port(); }  // a port nobody listens on any more
  // A proxy in the environment is never used for the local ComfyUI.
  test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
  test::ScopedEnv all_proxy("all_proxy", "http://127.0.0.1:9");
  auto refused = send_comfy_request(*build_comfy_http_client(),
                                    {.url = "http://127.0.0.1:" + std::to_string(port) + "/x"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(format_app_error(refused.error()).starts_with("无法连接本机 ComfyUI："));

  FakeComfyServer server;
  server.set("GET", "/slow", {.hold = true});
  server.set("GET", "/fine", {.body = "[]"});
  // The held reply outlasts the 300 ms request limit. The same client then fetches /fine, because
  // one timeout must not leave it unusable.
  auto client = *build_comfy_http_client({.request = std::chrono::milliseconds(300)});
  auto slow = send_comfy_request(client, {.url = server.endpoint() + "/slow"});
  ASSERT_FALSE(slow);
  EXPECT_EQ(format_app_error(slow.error()), "无法连接本机 ComfyUI：operation timed out");
  EXPECT_TRUE(send_comfy_request(client, {.url = server.endpoint() + "/fine"}));
  // Without a valid status line this counts as no connection, whereas a proper header followed by
  // a cut body gives the text for an unrecognised reply.
  server.set("GET", "/garbage", {.raw = "hello there\r\n\r\n"});
  auto garbage = send_comfy_request(client, {.url = server.endpoint() + "/garbage"});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(format_app_error(garbage.error()).starts_with("无法连接本机 ComfyUI："));
}

TEST(ComfyHttpTest, PostsCarryTheirBody) {
  FakeComfyServer server;
  server.set("POST", "/prompt", {.body = R"({"prompt_id":"p1"})"});
  auto got =
      send_comfy_request(*build_comfy_http_client(),
                         {.method = "POST",
                          .url = "http://localhost:" + std::to_string(server.port()) + "/prompt",
                          .body = R"({"prompt":{}})",
                          .content_type = "application/json"});
  ASSERT_TRUE(got) << format_app_error(got.error());
  EXPECT_EQ((*got)["prompt_id"], "p1");
  // A POST that was sent twice would fail here.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, R"({"prompt":{}})");
}

TEST(ComfyHttpTest, SendsOnlyItsOwnHeadersAndNeverThroughAProxy) {
  // Proxies that lead nowhere: every request below still arrives.
  test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
  test::ScopedEnv all_proxy("all_proxy", "http://127.0.0.1:9");
  FakeComfyServer server;
  // The answers are left at the fake's defaults, which the loop below expects to have status 200.
  server.set("GET", "/object_info?x=1", {});
  server.set("POST", "/interrupt", {});
  server.set("POST", "/prompt", {});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // The lists are compared in full, so a header that the client adds unasked, such as User-Agent,
  // fails the test.
  const std::vector<std::string> common = {"Accept: application/json", "Connection: close"};
  // A POST without a body still states a length of 0, while the GET has no length line at all. The
  // body with the prompt key is 13 bytes long. Host repeats the name used in the URL, with the
  // port.
  const struct {
    const char* what;
    ComfyHttpRequest request;
    std::vector<std::string> extra;
  } cases[] = {
      {"get", {.url = server.endpoint() + "/object_info?x=1"}, {"Host: " + host}},
      {"post without a body",
       {.method = "POST", .url = server.endpoint() + "/interrupt"},
       {"Host: " + host, "Content-Length: 0"}},
      {"post with a body",
       {.method = "POST",
        .url = "http://localhost:" + std::to_string(server.port()) + "/prompt",
        .body = R"({"prompt":{}})",
        .content_type = "application/json"},
       {"Host: localhost:" + std::to_string(server.port()), "Content-Length: 13",
        "Content-Type: application/json"}},
  };
  auto client = *build_comfy_http_client();
  for (const auto& c : cases) {
    auto got = client.send(c.request);
    ASSERT_TRUE(got) << c.what << ": " << format_app_error(got.error());
    EXPECT_EQ(got->status, 200u) << c.what;
    auto seen = server.requests().back().headers;
    auto want = common;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    // Sorted on both sides because the order of the headers does not matter here.
    std::ranges::sort(seen);
    std::ranges::sort(want);
    EXPECT_EQ(seen, want) << c.what;
  }
}

TEST(ComfyHttpTest, AnAbsentServiceIsToldApartAndNamedInTheSystemsWords) {
  unsigned short port = 0;
  { port = FakeComfyServer().port(); }  // a port nobody listens on any more
  auto client = *build_comfy_http_client();
  const ComfyHttpRequest request{.url = "http://127.0.0.1:" + std::to_string(port) + "/x"};
  auto refused = client.send(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(format_app_error(refused.error()), "无法连接本机 ComfyUI：Connection refused");
  // The refused connection that send reports as an error is a success with an empty value here, so
  // a caller can ask whether the service runs without reading error texts.
  auto probe = client.send_if_reachable(request);
  ASSERT_TRUE(probe) << format_app_error(probe.error());
  EXPECT_FALSE(probe->has_value());

  // Reached but broken is an error, not an absence.
  FakeComfyServer server;
  // An empty raw answer ends the connection without a byte. Since the connection itself was made,
  // the probe has to fail instead of returning empty.
  server.set("GET", "/empty", {.raw = ""});
  auto empty = client.send_if_reachable({.url = server.endpoint() + "/empty"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(format_app_error(empty.error()), "无法连接本机 ComfyUI：end of stream");
}

}  // namespace
}  // namespace qv::comfy
