/*
 * Sends requests through send_http_request and its blocking form to a fake cloud backend over
 * HTTPS, and checks both the answer and what the fake received. Replies are scripted per path, and
 * the fake records requests in order, so a test can look up the first, the second or one after a
 * remembered count. A reply with hold set keeps its exchange open until release_held; with it the
 * timeout, cancellation and shutdown tests get a request that does not finish by itself. Where the
 * order matters, wait_for_held shows that the request has arrived before the test goes on.
 */
#include "net/http_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <future>

#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "fakes/cloud_backend/cloud_backend.h"
#include "fakes/https_server.h"
#include "support/runtime.h"

namespace qv::net {
namespace {

using test::FakeCloudBackend;
using test::ScriptedReply;

class HttpRequestTest : public ::testing::Test {
 protected:
  HttpRequestTest() {
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "cert.key");
    fake_.emplace(dir_ / "cert.pem", dir_ / "cert.key");
  }

  HttpRequest request(const std::string& path, std::string method = "GET") const {
    HttpRequest r;
    r.method = std::move(method);
    r.url = fake_->base_url() + path;
    r.extra_ca_file = dir_ / "cert.pem";
    return r;
  }

  // Runs the awaitable on `rt` and waits (generously) for its result.
  template <class T>
  T run(Runtime& rt, asio::awaitable<T> a) {
    auto f = asio::co_spawn(rt.executor(), std::move(a), asio::use_future);
    // use_future turns the coroutine's end into a future. A run over 60 seconds counts as a
    // failure; get() then returns the value or rethrows what escaped the coroutine.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }

  test::ScratchDir dir_;
  std::optional<FakeCloudBackend> fake_;
};

TEST_F(HttpRequestTest, SendsMethodHeadersAndBodyAndReturnsTheAnswer) {
  fake_->script("/f", {{.status = 201, .body = "made", .headers = {{"Retry-After", "7"}}}});
  auto r = request("/f?x=1", "PUT");
  r.json_body(R"({"a":1})").header("Authorization", "Bearer secret", true);
  auto res = send_http_request_blocking(std::move(r));
  ASSERT_TRUE(res) << res.error().detail;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "made");
  // Sent as Retry-After and found as retry-after: the lookup ignores case. The fake's own record
  // is read with lower-case names below.
  EXPECT_EQ(res->header("retry-after"), "7");
  auto seen = fake_->requests().at(0);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/f?x=1");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.headers["authorization"], "Bearer secret");
  EXPECT_EQ(seen.headers["content-type"], "application/json");

  auto ranged = request("/r");
  ranged.range = "0-9";
  ASSERT_TRUE(send_http_request_blocking(std::move(ranged)));
  EXPECT_EQ(fake_->requests().at(1).headers["range"], "bytes=0-9");
}

TEST_F(HttpRequestTest, MultipartPartsArriveWithNamesAndFileNames) {
  auto r = request("/up", "POST");
  r.multipart = {
      {.name = "image", .data = "PNGDATA", .filename = "a.png", .content_type = "image/png"},
      {.name = "overwrite", .data = "true"}};
  ASSERT_TRUE(send_http_request_blocking(std::move(r)));
  const std::string body = fake_->requests().at(0).body;
  EXPECT_NE(body.find(R"(name="image"; filename="a.png")"), std::string::npos);
  EXPECT_NE(body.find("PNGDATA"), std::string::npos);
  EXPECT_NE(body.find(R"(name="overwrite")"), std::string::npos);
  EXPECT_TRUE(fake_->requests().at(0).headers["content-type"].starts_with("multipart/form-data"));
}

TEST_F(HttpRequestTest, AStreamedBodyIsReadWhileSentAndRewoundForARedirect) {
  std::string source(300'000, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7);
  std::size_t largest_read = 0;
  // The announced size is separate from the real length so that a call can promise more than the
  // source holds. The reader borrows source and largest_read, which outlive the blocking call.
  auto streamed = [&](std::string path, std::uint64_t announced) {
    auto r = request(path, "PUT");
    r.redirects = Redirects::kHttpsOnly;
    r.body_size = announced;
    // The offset counts from the start of the body, so rewinding is no more than asking for offset
    // 0 again. A return of 0 means the end; near it n is cut to what is left, so 4096 asked for at
    // 299,000 yields 1,000.
    r.read_body = [&](std::uint64_t offset, char* into,
                      std::size_t n) -> std::optional<std::size_t> {
      largest_read = std::max(largest_read, n);
      if (offset >= source.size()) return 0;
      n = std::min<std::size_t>(n, source.size() - offset);
      std::memcpy(into, source.data() + offset, n);
      return n;
    };
    return send_http_request_blocking(std::move(r));
  };
  // A 307 redirect keeps method and body, so the PUT is sent a second time and the fake sees two
  // uploads. The second must be whole, which needs a read from the start again.
  fake_->script_upload("first",
                       {{.status = 307, .headers = {{"Location", fake_->upload_url("then")}}}});
  auto res = streamed("/upload/first", source.size());
  ASSERT_TRUE(res) << res.error().detail;
  EXPECT_EQ(res->status, 200);
  auto uploads = fake_->uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].path, "/upload/then");
  EXPECT_EQ(uploads[1].headers["content-length"], std::to_string(source.size()));
  EXPECT_TRUE(uploads[1].complete);
  EXPECT_EQ(uploads[1].bytes, source.size());
  EXPECT_LT(largest_read, source.size());  // never asked for the whole body at once

  // A source that runs dry before the announced size fails instead of leaving the peer waiting.
  auto short_source = streamed("/upload/short", source.size() + 10);
  ASSERT_FALSE(short_source);
  // At 300,000 bytes the source returns 0 with 10 still promised, and the request ends as
  // kRequest.
  EXPECT_EQ(short_source.error().kind, HttpErrorKind::kRequest);
}

TEST_F(HttpRequestTest, RedirectsFollowTheRule) {
  const std::string elsewhere = "http://127.0.0.1:9/plain";
  struct Case {
    Redirects rule;
    std::string location;
    long status;  // 0: fails
  } cases[] = {
      {Redirects::kNone, "/b", 302},
      {Redirects::kFollow, "/b", 404},  // the fake has nothing at /b
      {Redirects::kHttpsOnly, elsewhere, 0},
  };
  for (const auto& c : cases) {
    fake_->script("/a", {{.status = 302, .headers = {{"Location", c.location}}}});
    auto r = request("/a");
    r.redirects = c.rule;
    auto res = send_http_request_blocking(std::move(r));
    if (c.status == 0) {
      ASSERT_FALSE(res);
      // Nothing listens at port 9, so an attempt to connect would give kConnect; kRefused shows
      // that the rule stopped the redirect first.
      EXPECT_EQ(res.error().kind, HttpErrorKind::kRefused);
    } else {
      ASSERT_TRUE(res) << res.error().detail;
      EXPECT_EQ(res->status, c.status);
    }
  }
  auto plain = request("/a");
  plain.url = elsewhere;
  plain.https_only = true;
  auto res = send_http_request_blocking(std::move(plain));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::kRefused);
}

TEST_F(HttpRequestTest, RedirectsToHttpsOnlyMayKeepThePost) {
  // Followed over https, as a POST with its body only when asked to.
  for (const bool keep : {true, false}) {
    fake_->script("/a", {{.status = 302, .headers = {{"Location", "/b"}}}});
    // The fake keeps its record across rounds: index before is the request to /a, and before + 1
    // the one that followed to /b.
    const auto before = fake_->requests().size();
    auto r = request("/a", "POST");
    r.json_body(R"({"k":1})");
    r.redirects = Redirects::kToHttps;
    r.keep_post_on_redirect = keep;
    auto res = send_http_request_blocking(std::move(r));
    ASSERT_TRUE(res) << res.error().detail;
    EXPECT_EQ(res->status, 404);  // the fake has nothing at /b
    const auto seen = fake_->requests().at(before + 1);
    EXPECT_EQ(seen.target, "/b");
    // Unless told to keep it, the client turns the POST into a GET without a body, the usual
    // handling of a 302.
    EXPECT_EQ(seen.method, keep ? "POST" : "GET");
    EXPECT_EQ(seen.body, keep ? R"({"k":1})" : "");
  }

  // Never to plain http; the failure still tells that an answer began.
  fake_->script("/a", {{.status = 302, .headers = {{"Location", "http://127.0.0.1:9/p"}}}});
  auto r = request("/a", "POST");
  r.redirects = Redirects::kToHttps;
  auto refused = send_http_request_blocking(std::move(r));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::kRefused);
  EXPECT_EQ(refused.error().status, 302);
  EXPECT_EQ(refused.error().reached, HttpReached::kHead);

  // The first address may be plain http: it is tried, and nothing listens there.
  auto plain = request("/a", "POST");
  plain.url = "http://127.0.0.1:9/p";
  plain.redirects = Redirects::kToHttps;
  auto no_peer = send_http_request_blocking(std::move(plain));
  ASSERT_FALSE(no_peer);
  EXPECT_EQ(no_peer.error().kind, HttpErrorKind::kConnect);
  EXPECT_EQ(no_peer.error().reached, HttpReached::kStarted);
  EXPECT_NE(no_peer.error().os_error, 0);
}

TEST_F(HttpRequestTest, NoProxyGoesDirectDespiteProxyVariables) {
  // No proxy listens at port 9, so a request that honours the variable cannot connect.
  test::ScopedEnv proxy("https_proxy", "http://127.0.0.1:9");
  // Emptied so that an inherited exemption for the local host cannot bypass the proxy and hide the
  // difference.
  test::ScopedEnv no("no_proxy", "");
  auto via_proxy = send_http_request_blocking(request("/x"));
  ASSERT_FALSE(via_proxy);
  EXPECT_EQ(via_proxy.error().kind, HttpErrorKind::kConnect);
  auto direct = request("/x");
  direct.no_proxy = true;
  auto res = send_http_request_blocking(std::move(direct));
  ASSERT_TRUE(res) << res.error().detail;
  // A 404 is an answer from the fake itself, which proves the direct road; nothing is scripted for
  // /x.
  EXPECT_EQ(res->status, 404);
}

TEST_F(HttpRequestTest, FailuresAreKindedWithoutTheAddress) {
  fake_->script("/slow", {{.hold = true}});
  auto slow = request("/slow?token=abc");
  slow.timeout = std::chrono::milliseconds(300);
  auto timed_out = send_http_request_blocking(std::move(slow));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, HttpErrorKind::kTimeout);
  EXPECT_EQ(timed_out.error().detail.find("token=abc"), std::string::npos);

  auto refused = request("/x?token=abc");
  refused.url = "https://127.0.0.1:9/x?token=abc";
  auto no_peer = send_http_request_blocking(std::move(refused));
  ASSERT_FALSE(no_peer);
  EXPECT_EQ(no_peer.error().kind, HttpErrorKind::kConnect);
  EXPECT_EQ(no_peer.error().detail.find("https://"), std::string::npos);

  auto small = request("/big");
  fake_->script("/big", {{.body = std::string(100, 'x')}});
  small.max_body_bytes = 10;
  auto big = send_http_request_blocking(std::move(small));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, HttpErrorKind::kTooLarge);
  fake_->release_held();
}

TEST_F(HttpRequestTest, CancellationEndsAHeldExchange) {
  // Through a stop request.
  fake_->script("/held", {{.hold = true}});
  std::stop_source stop;
  auto r = request("/held");
  r.stop = stop.get_token();
  // The blocking call needs a thread of its own, so that this one can stop it from outside. r is
  // borrowed and stays alive until pending is done.
  auto pending =
      std::async(std::launch::async, [&] { return send_http_request_blocking(std::move(r)); });
  ASSERT_TRUE(fake_->wait_for_held(1));
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto res = pending.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::kCancelled);

  // Through the awaiting operation's cancellation slot.
  Runtime rt(2, 1);
  fake_->script("/held", {{.hold = true}});
  using namespace asio::experimental::awaitable_operators;
  // Captures live in the lambda object, not in the coroutine, so the lambda is a named local that
  // outlasts the run.
  auto raced = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(50));
    // The || operator cancels the loser and waits for it to end, so a request that ignored the
    // cancellation would keep raced from returning. Index 1 is the timer, the second operand.
    auto r =
        co_await (send_http_request(request("/held")) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  };
  EXPECT_TRUE(run(rt, raced()));
  fake_->release_held();
  rt.shutdown();
}

TEST_F(HttpRequestTest, HungRequestsHoldNoBlockingThread) {
  // If each of the 16 hung requests tied up a thread, this small runtime would have none left and
  // run_blocking below could not finish.
  Runtime rt(2, 2);
  std::vector<ScriptedReply> holds(16, ScriptedReply{.hold = true});
  fake_->script("/hang", holds);
  std::atomic<int> answered{0};
  std::promise<void> all_answered;
  for (int i = 0; i < 16; ++i) {
    rt.spawn([&]() -> asio::awaitable<void> {
      (void)co_await send_http_request(request("/hang"));
      // ++answered is atomic and yields the new count, so one coroutine sees 16 and set_value runs
      // once; a second call would throw.
      if (++answered == 16) all_answered.set_value();
    });
  }
  ASSERT_TRUE(fake_->wait_for_held(16));
  auto job = [&]() -> asio::awaitable<int> {
    co_return co_await run_blocking(rt, [] { return 7; });
  };
  EXPECT_EQ(run(rt, job()), 7);
  fake_->release_held();
  ASSERT_EQ(all_answered.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  rt.shutdown();
}

// A runtime that goes away while a request of its task still hangs takes the transfer with it:
// nothing resumes into its dead pools, and a runtime made afterwards sends as before.
TEST_F(HttpRequestTest, ARuntimeGoingAwayDropsItsHungTransfers) {
  fake_->script("/hang", {{.hold = true}});
  // Declared outside the block so that it outlives the runtime whose coroutine refers to it.
  std::atomic<bool> resumed{false};
  {
    Runtime rt(2, 1);
    rt.spawn([&]() -> asio::awaitable<void> {
      (void)co_await send_http_request(request("/hang"));
      resumed = true;
    });
    ASSERT_TRUE(fake_->wait_for_held(1));
  }
  // Lets the held reply go after its runtime is gone, the moment at which a late resume would
  // show.
  fake_->release_held();
  Runtime next(2, 1);
  fake_->script("/after", {{.status = 200, .body = "fine"}});
  auto res = run(next, send_http_request(request("/after")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "fine");
  // Read last, after a whole further exchange, to give a late resume time to happen.
  EXPECT_FALSE(resumed);
}

TEST(ReasonPhrase, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_with_reason(500), "500 Internal Server Error");
  EXPECT_EQ(status_with_reason(429), "429 Too Many Requests");
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  // 599 has no registered phrase, so a fixed placeholder takes its place.
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace qv::net
