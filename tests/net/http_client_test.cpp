/*
 * Sends real HTTPS requests to a local server and checks http_get, which streams into an HttpSink,
 * http_get_body, which collects a body up to a limit, and redact_url. The sink gets one head, for
 * the final response, and then the chunks; a head callback that returns false ends the transfer.
 * Error texts show the address without its query, so the tests plant the word secret in queries
 * and look for it in the messages.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include "common/scratch_dir.h"
#include "fakes/https_server.h"

namespace qv::net {
namespace {

using test::FakeHttpsServer;
using test::FakeResponse;
using test::ScratchDir;

// Gives success a text of its own, so a wrong outcome fails the comparison instead of reading an
// error that is not there.
std::string error_of(const auto& result) {
  return result ? std::string("<ok>") : format_app_error(result.error());
}

FakeResponse respond(int status, std::string body,
                     std::map<std::string, std::string> headers = {}) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // The certificate files must exist before the server starts, so server_ is an optional filled
  // here. It is declared after dir_ and so goes away before the folder does.
  HttpClientTest() {
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "cert.key");
    server_.emplace(dir_ / "cert.pem", dir_ / "cert.key");
  }

  HttpGetOptions options(const std::string& path) const {
    HttpGetOptions o;
    o.url = server_->base_url() + path;
    // The server's certificate is self-signed, so the client has to be told to trust it; one case
    // below clears this field to see the refusal.
    o.extra_ca_file = dir_ / "cert.pem";
    return o;
  }

  ScratchDir dir_;
  std::optional<FakeHttpsServer> server_;
};

TEST_F(HttpClientTest, StreamsTheFinalResponseAfterRedirects) {
  const std::string body(200000, 'b');
  server_->set("/start?x=1", respond(302, "", {{"Location", "/moved"}}));
  server_->set("/moved", respond(200, body));
  std::vector<HttpGetHead> heads;
  std::string received;
  int chunks = 0;
  HttpSink sink{.on_head =
                    [&](const HttpGetHead& h) {
                      heads.push_back(h);
                      return true;
                    },
                .on_chunk =
                    [&](std::string_view c) {
                      received.append(c);
                      ++chunks;
                      return true;
                    }};
  auto head = http_get(options("/start?x=1"), sink);
  ASSERT_TRUE(head.has_value()) << error_of(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->content_length, body.size());
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].content_length, body.size());
  EXPECT_EQ(received, body);
  EXPECT_GT(chunks, 1);
  // One head above but two requests here: the 302 was followed without being shown to the sink.
  EXPECT_EQ(server_->requests(), (std::vector<std::string>{"/start?x=1", "/moved"}));

  // Statuses are the caller's to judge; an empty body still reports its head.
  server_->set("/empty", respond(404, ""));
  // The sink's lambdas hold heads by reference, so the first response's entry has to go before the
  // sink is used again.
  heads.clear();
  auto missing = http_get(options("/empty"), sink);
  ASSERT_TRUE(missing.has_value()) << error_of(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(heads.size(), 1u);
}

TEST_F(HttpClientTest, RefusalsAndFailuresNameTheAddressWithoutItsQuery) {
  const std::string base = server_->base_url();
  // Takes what follows the last colon, the port, so that the plain http addresses point at the
  // same server.
  const std::string port = base.substr(base.rfind(':') + 1);
  server_->set("/to-plain", respond(302, "", {{"Location", "http://127.0.0.1:" + port + "/p"}}));
  server_->set("/big", respond(200, std::string(5000, 'x')));

  struct Case {
    std::string what;
    HttpGetOptions options;
    std::size_t max_bytes;
    std::string error;  // the start of the text
  };
  auto with = [&](std::string path, auto change) {
    auto o = options(path);
    change(o);
    return o;
  };
  // When a redirect is refused, the text names the address first asked for, not the target. The
  // limit of 4999 is one byte short of the 5000-byte body.
  const Case cases[] = {
      {"plain address when https is required",
       with("",
            [&](HttpGetOptions& o) {
              o.url = "http://127.0.0.1:" + port + "/p?token=secret";
              o.https_only = true;
            }),
       1000, "只允许 https 地址：http://127.0.0.1:" + port + "/p"},
      {"redirect to a plain address when https is required",
       with("/to-plain", [](HttpGetOptions& o) { o.https_only = true; }), 1000,
       "只允许 https 地址：" + base + "/to-plain"},
      {"certificate not trusted",
       with("/big?key=secret", [](HttpGetOptions& o) { o.extra_ca_file.clear(); }), 100000,
       "网络请求失败（" + base + "/big）："},
      {"body over the limit", options("/big"), 4999, "响应内容过大：" + base + "/big"},
      {"other schemes", with("", [](HttpGetOptions& o) { o.url = "file:///etc/passwd"; }), 1000,
       "网络请求失败（file:///etc/passwd）："},
  };
  for (const auto& c : cases) {
    auto r = http_get_body(c.options, c.max_bytes);
    const std::string text = error_of(r);
    EXPECT_TRUE(text.starts_with(c.error)) << c.what << ": " << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << c.what << ": " << text;
  }
  // The limit is inclusive: 5000 bytes pass with a limit of 5000.
  auto exact = http_get_body(options("/big"), 5000);
  ASSERT_TRUE(exact.has_value()) << error_of(exact);
  EXPECT_EQ(exact->body.size(), 5000u);

  // A callback stops the transfer.
  HttpSink stop{.on_head = [](const HttpGetHead&) { return false; }, .on_chunk = {}};
  // The transfer ends at the head, so the empty on_chunk is not needed.
  EXPECT_EQ(error_of(http_get(options("/big"), stop)), "请求已中止：" + base + "/big");

  // A peer that never answers is given up after the timeout (last: it holds the server).
  FakeResponse silent;
  silent.hold = true;
  server_->set("/silent?q=secret", silent);
  auto waiting = options("/silent?q=secret");
  waiting.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(error_of(http_get_body(waiting, 1000)), "请求超时：" + base + "/silent");
}

TEST(RedactUrlTest, DropsUserInfoQueryAndFragment) {
  struct Case {
    std::string url;
    std::string shown;
  } cases[] = {
      {"https://user:pw@h.example/a/b?token=1#frag", "https://h.example/a/b"},
      {"https://h.example:8443/p", "https://h.example:8443/p"},
      {"http://127.0.0.1/x?", "http://127.0.0.1/x"},
      {"not a url", "<invalid url>"},
  };
  // The port stays, a bare question mark goes, and text that does not parse is replaced whole
  // rather than echoed.
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace qv::net
