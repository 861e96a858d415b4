/*
 * Drives the relay that passes layer and text requests to the cloud, with a fake backend whose
 * replies are scripted before each call. Layer requests go to one function, and a finished job
 * also brings a package that is fetched and checked. Text requests look for an existing job first
 * and create one only if there is none. The tests compare both the answer and the number of
 * requests that arrived, because many rules are about what must not be sent. Statuses fall into
 * two groups: those turned into an ordinary answer, such as rejected or not_found, and those
 * reported as an error.
 */
#include "core/layers/cloud_relay.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "common/digest.h"
#include "common/error_text.h"
#include "common/generation_host.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "core/layers/document.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "fakes/cloud_backend/cloud_backend.h"
#include "fakes/https_server.h"
#include "support/base64.h"

namespace qv::core::layers {
namespace {

using nlohmann::json;
using test::ScriptedReply;

// Layer requests go to kGenerate. Text requests read kJobs, and a creation then goes on to
// kUnderstand.
constexpr char kGenerate[] = "/functions/v1/generate-proxy";
constexpr char kUnderstand[] = "/functions/v1/understand-proxy";
constexpr char kJobs[] = "/rest/v1/understand_jobs";

// Holds the account, its fake backend and the runtime for one test, so the request counts start at
// zero each time.
class LayerCloudTest : public ::testing::Test {
 protected:
  LayerCloudTest() : account_(dir_.path() / "cloud") {}

  LayerCloudPeer peer() {
    // The peer holds a plain pointer to the access object, so the account must outlive the
    // request; as a member of the fixture it does. The client is captured by value, as the
    // function outlives this call.
    LayerCloudPeer p;
    p.access = account_.access().get();
    p.service_base = account_.client().config.supabase_url;
    auto client = account_.client();
    p.download_request = [client](std::string url) { return client.request("GET", url); };
    return p;
  }
  Result<json> layers(json request) {
    // Waits for the task to end, so the backend's record of requests can be read right after the
    // call.
    return test::run_task(rt_, relay_layer_cloud_request(peer(), std::move(request)));
  }
  Result<json> text(json request) {
    return test::run_task(rt_, relay_layer_text_request(peer(), std::move(request)));
  }
  test::FakeCloudBackend& backend() { return account_.backend(); }
  // The number grows over the whole test. A case that wants its own share has to subtract the
  // count from before.
  std::size_t calls(const std::string& path) { return backend().requests_to(path).size(); }
  // A package served by the backend itself (the function's origin) at `path`.
  json artifact(const std::string& path, const std::string& bytes) {
    // The length and the digest are taken from the bytes that are served, so the description
    // passes every check until a test alters it.
    backend().script(path, {ScriptedReply{.status = 200, .body = bytes}});
    return {{"url", backend().base_url() + path},
            {"bytes", bytes.size()},
            {"mime", "application/json"},
            {"sha256", test::sha256_hex(bytes)}};
  }
  void answer(int status, const json& body) {
    // Scripts the reply of the layer function only, and has to run before the request it is meant
    // for.
    backend().script(kGenerate, {ScriptedReply{.status = status, .body = body.dump()}});
  }

  // The order of these members matters: account_ is built from the path of dir_ and so must come
  // after it. Members are destroyed in reverse, so the directory also goes last.
  test::ScratchDir dir_;
  test::CloudAccount account_;
  Runtime rt_{1, 2};
};

// A request that starts a job, told from a lookup by having a service and no action. Several
// statuses are treated differently for the two.
const json kService = {{"idempotency_key", "layers-1"},
                       {"media", "image"},
                       {"service", "image_layer_decompose"},
                       {"prompt", ""}};

TEST_F(LayerCloudTest, RequestsOfNoKnownKindNeverReachTheCloud) {
  // An unknown action, an unknown service, an array, null, and an action that is no text next to
  // an unknown service. The last two show that a wrong type ends in the same refusal and not in an
  // exception.
  for (const json& request : {json{{"action", "delete"}}, json{{"service", "image_upscale"}},
                              json::array(), json(), json{{"action", 5}, {"service", "other"}}}) {
    EXPECT_EQ(test::error_text(layers(request)), kLayerDataInvalidText) << request.dump();
  }
  // Without this the refusal could just as well have come back from the cloud.
  EXPECT_EQ(calls(kGenerate), 0u);
}

TEST_F(LayerCloudTest, AnswersAreForwardedAndStatusesMapped) {
  // The innermost braces make one object and the pair around them an array, so services is a list
  // with one entry.
  const json quote = {{"services", {{{"service", "image_layer_decompose"}, {"available", true}}}}};
  answer(200, quote);
  auto quoted = layers({{"action", "layer_quote"}});
  ASSERT_TRUE(quoted) << test::error_text(quoted);
  EXPECT_EQ(*quoted, quote);
  // The request must arrive as it was given, with nothing added.
  EXPECT_EQ(json::parse(backend().requests_to(kGenerate).back().body),
            (json{{"action", "layer_quote"}}));

  answer(200, {{"status", "running"}, {"progress", 40}});
  auto running = layers({{"action", "get_by_key"}, {"idempotency_key", "layers-1"}});
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, (json{{"status", "running"}, {"progress", 40}}));

  // For a lookup, 404 is an answer: the job does not exist, and the caller may act on that. For
  // the creation below the same reply is an error that carries the cloud's message.
  answer(404, {{"error", {{"message", "没有这个任务"}}}});
  auto missing = layers({{"action", "get_by_key"}, {"idempotency_key", "layers-1"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (json{{"status", "not_found"}}));

  answer(404, {{"error", {{"message", "没有这个任务"}}}});
  EXPECT_EQ(test::error_text(layers(kService)), "cloud: 没有这个任务");

  const json no_credit = {{"error", {{"message", "积分不足"}}}};
  // Here it is the other way round: 402 on a creation means that no job was started, which is
  // reported as rejected. On a lookup it says nothing about the job and stays an error.
  answer(402, no_credit);
  auto refused = layers(kService);
  ASSERT_TRUE(refused) << test::error_text(refused);
  EXPECT_EQ(*refused, (json{{"status", "rejected"}, {"error", {{"message", "积分不足"}}}}));
  answer(402, no_credit);
  EXPECT_EQ(test::error_text(layers({{"action", "get_by_key"}, {"idempotency_key", "k"}})),
            "cloud: 积分不足");
  // The body is valid JSON but holds no error to pass on, so the answer has a status and no error
  // member.
  backend().script(kGenerate, {ScriptedReply{.status = 413, .body = "null"}});
  EXPECT_EQ(*layers(kService), (json{{"status", "rejected"}}));
  // The body has no error message, so a fixed text takes its place.
  answer(500, {{"detail", "x"}});
  EXPECT_EQ(test::error_text(layers(kService)),
            "cloud: 分层服务暂不可用，请检查登录、积分与服务配置");
  // A success status does not help if the body is no JSON.
  backend().script(kGenerate, {ScriptedReply{.status = 200, .body = "<html>"}});
  EXPECT_EQ(test::error_text(layers(kService)), "cloud: 云端分层响应无效");
}

TEST_F(LayerCloudTest, ASucceededJobBringsItsCheckedPackage) {
  const json package = {{"document", {{"schemaVersion", 1}, {"width", 2}}}};
  json art = artifact("/storage/v1/pkg/a.json", package.dump());
  // The answer already has a layer_result. The downloaded package must replace it, so the old text
  // may not survive.
  answer(200, {{"status", "succeeded"}, {"artifact", art}, {"layer_result", "old"}});
  auto done = layers({{"action", "get_by_key"}, {"idempotency_key", "layers-1"}});
  ASSERT_TRUE(done) << test::error_text(done);
  EXPECT_EQ((*done)["layer_result"], package);
  EXPECT_EQ((*done)["status"], "succeeded");
  // The storage host never sees the account's credentials.
  const auto fetched = backend().requests_to("/storage/v1/pkg/a.json");
  // Exactly one fetch, so the header checks below look at the request that was really made.
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_FALSE(fetched[0].headers.contains("authorization"));
  EXPECT_FALSE(fetched[0].headers.contains("apikey"));
}

TEST_F(LayerCloudTest, PackagesThatFailTheirChecks) {
  const std::string body = R"({"document":null})";
  // A second server on another port. It would serve the same body if asked, so an empty request
  // list at the end shows that the address check stopped the fetch.
  test::FakeHttpsServer other(account_.ca_file(), account_.key_file());
  other.set("/pkg.json", {.body = body});
  // `change` alters a valid description in one place, and `downloads` tells whether the fault can
  // be seen before the package is fetched.
  struct Case {
    const char* what;
    std::function<json(json)> change;
    std::string text;
    bool downloads;
  };
  const std::string invalid = kLayerDataInvalidText;
  const std::vector<Case> cases = {
      {"no artifact", [](json a) { return json(); }, invalid, false},
      {"bytes 0",
       [](json a) {
         a["bytes"] = 0;
         return a;
       },
       invalid, false},
      {"bytes over 256 MiB",
       [](json a) {
         // 256 MiB is 268,435,456 bytes, so this is the first length above it.
         a["bytes"] = 268'435'457;
         return a;
       },
       invalid, false},
      {"negative bytes",
       [](json a) {
         a["bytes"] = -1;
         return a;
       },
       invalid, false},
      {"fractional bytes",
       [](json a) {
         // The body is 17 bytes long, so the number is close to the truth and fails only for not
         // being whole.
         a["bytes"] = 17.5;
         return a;
       },
       invalid, false},
      {"other mime",
       [](json a) {
         a["mime"] = "application/zip";
         return a;
       },
       invalid, false},
      {"url not a text",
       [](json a) {
         a["url"] = 1;
         return a;
       },
       invalid, false},
      {"another port",
       [&](json a) {
         a["url"] = other.base_url() + "/pkg.json";
         return a;
       },
       invalid, false},
      {"another scheme",
       [&](json a) {
         std::string u = a["url"];
         // Dropping the five letters of "https" leaves "://" and the rest, so only the scheme
         // differs from the valid address.
         a["url"] = "http" + u.substr(5);
         return a;
       },
       invalid, false},
      {"digest in capitals",
       [](json a) {
         std::string d = a["sha256"];
         // toupper is undefined for negative values other than EOF, hence the cast through
         // unsigned char.
         for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         a["sha256"] = d;
         return a;
       },
       "cloud: 图层包完整性校验失败，可重试下载", true},
      {"length differs",
       [](json a) {
         // Declares 18 bytes where 17 are served, while the digest still fits. The length is
         // therefore checked by itself.
         a["bytes"] = a["bytes"].get<int>() + 1;
         return a;
       },
       "cloud: 图层包完整性校验失败，可重试下载", true},
      {"no digest",
       [](json a) {
         // A missing digest is noticed only after the download and counts as a failed check, not
         // as permission to skip it.
         a.erase("sha256");
         return a;
       },
       "cloud: 图层包完整性校验失败，可重试下载", true},
  };
  for (const auto& c : cases) {
    json art = artifact("/storage/v1/pkg/b.json", body);
    // Taken in each round, because the path is the same for all cases and its requests add up.
    const std::size_t before = calls("/storage/v1/pkg/b.json");
    answer(200, {{"status", "succeeded"}, {"artifact", c.change(art)}});
    EXPECT_EQ(test::error_text(layers({{"action", "get_by_key"}, {"idempotency_key", "k"}})),
              c.text)
        << c.what;
    // Checks that fail before the download leave the package unasked for.
    EXPECT_EQ(calls("/storage/v1/pkg/b.json") - before, c.downloads ? 1u : 0u) << c.what;
  }
  EXPECT_TRUE(other.requests().empty());

  // Not JSON, a 404 download, a body cut short.
  json art = artifact("/storage/v1/pkg/c.json", "{} x");
  answer(200, {{"status", "succeeded"}, {"artifact", art}});
  EXPECT_TRUE(test::error_text(layers(kService)).starts_with("json: "));
  backend().script("/storage/v1/pkg/d.json", {ScriptedReply{.status = 404, .body = "gone"}});
  // Only the address changes. The 404 is reported as a failed download, before the digest could
  // have a say.
  art["url"] = backend().base_url() + "/storage/v1/pkg/d.json";
  answer(200, {{"status", "succeeded"}, {"artifact", art}});
  EXPECT_EQ(test::error_text(layers(kService)), "cloud: 图层包下载失败，可继续取回原任务");
  backend().script("/storage/v1/pkg/e.json",
                   {ScriptedReply{.status = 200, .body = body, .cut = true}});
  // artifact() also scripts a whole reply for this path, so the cut reply has to be scripted again
  // after it.
  art = artifact("/storage/v1/pkg/e.json", body);
  backend().script("/storage/v1/pkg/e.json",
                   {ScriptedReply{.status = 200, .body = body, .cut = true}});
  answer(200, {{"status", "succeeded"}, {"artifact", art}});
  // A body that breaks off gives the general refusal, not the text of a failed digest.
  EXPECT_EQ(test::error_text(layers(kService)), kLayerDataInvalidText);
}

// Follows one key through its life: unknown, created, then found again. The count of creations
// must stay at one throughout.
TEST_F(LayerCloudTest, TextJobsAreLookedUpFirstAndCreatedOnce) {
  // A real JPEG is needed, since a creation has its picture decoded and not just its declared type
  // compared.
  const std::string jpeg =
      b64::encode(test::encode_picture(test::solid(6, 4, 9, 9, 9), test::ImageFormat::Jpeg));
  const json create = {{"action", "create"},
                       {"idempotency_key", "layer-text-1"},
                       {"image", {{"mime", "image/jpeg"}, {"base64", jpeg}}}};

  // An empty array is how the table says that it has no row for this key.
  backend().script(kJobs, {ScriptedReply{.body = "[]"}});
  auto missing = text({{"action", "get_by_key"}, {"idempotency_key", "layer-text-1"}});
  ASSERT_TRUE(missing) << test::error_text(missing);
  EXPECT_EQ(*missing, (json{{"status", "not_found"}}));
  EXPECT_EQ(calls(kUnderstand), 0u);

  backend().script(kJobs, {ScriptedReply{.body = "[]"}});
  // A creation makes two requests, the lookup and then this one, so both replies are scripted.
  backend().script(kUnderstand, {ScriptedReply{.body = R"({"status":"queued","id":"j1"})"}});
  auto created = text(create);
  ASSERT_TRUE(created) << test::error_text(created);
  EXPECT_EQ(*created, (json{{"status", "queued"}, {"id", "j1"}}));
  ASSERT_EQ(calls(kUnderstand), 1u);
  // The image is passed on as it came, while the operation and the instruction are added by the
  // relay and do not come from the caller.
  const json sent = json::parse(backend().requests_to(kUnderstand)[0].body);
  EXPECT_EQ(sent, (json{{"action", "create"},
                        {"idempotency_key", "layer-text-1"},
                        {"operation", "caption"},
                        {"image", create["image"]},
                        {"instruction", kLayerTextInstruction}}));
  // Pins the length of the instruction in bytes, so a change to its text does not go unnoticed.
  EXPECT_EQ(std::string(kLayerTextInstruction).size(), 403u);

  // A row answers whatever the action: no second creation.
  backend().script(kJobs,
                   {ScriptedReply{.body = R"([{"status":"succeeded","result_text":"{}"}])"}});
  // The row lacks the error columns, and the answer still has an error object with both members
  // null. result_text is handed on under the name text.
  auto found = text(create);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (json{{"status", "succeeded"},
                          {"text", "{}"},
                          {"error", {{"code", nullptr}, {"message", nullptr}}}}));
  EXPECT_EQ(calls(kUnderstand), 1u);

  // The lookup's query, in order, with the key as one value whatever it holds.
  backend().script(kJobs, {ScriptedReply{.body = "[]"}});
  // Pasted in unescaped, this key would add a second select parameter and cut off the limit at the
  // "#".
  ASSERT_TRUE(text({{"action", "get_by_key"}, {"idempotency_key", "a&select=*#x"}}));
  const std::string target = backend().requests_to(kJobs).back().target;
  auto url = boost::urls::parse_origin_form(target);
  ASSERT_TRUE(url) << target;
  std::vector<std::pair<std::string, std::string>> params;
  // The parsed view decodes the values, so the comparison sees what the server would read and not
  // how it was escaped.
  for (auto p : url->params()) params.emplace_back(p.key, p.value);
  EXPECT_EQ(params, (std::vector<std::pair<std::string, std::string>>{
                        {"select", "status,result_text,error_code,safe_message"},
                        {"idempotency_key", "eq.a&select=*#x"},
                        {"limit", "1"}}));
}

// The refusals come in the order of the checks: first the key and the action, then the lookup, and
// only then the picture.
TEST_F(LayerCloudTest, TextRequestRefusalsAndAnswers) {
  const std::string jpeg =
      b64::encode(test::encode_picture(test::solid(6, 4, 9, 9, 9), test::ImageFormat::Jpeg));
  auto create = [&](json image) {
    return json{{"action", "create"}, {"idempotency_key", "k"}, {"image", image}};
  };
  struct Case {
    const char* what;
    json request;
    std::string text;
  };
  // Each of these fails on the request alone. The key needs 1 to 200 bytes of text, so 201 is the
  // first length that is too long.
  const std::vector<Case> early = {
      {"key of 201 bytes",
       {{"action", "get_by_key"}, {"idempotency_key", std::string(201, 'k')}},
       "文字识别缺少原任务标识"},
      {"empty key", {{"action", "get_by_key"}, {"idempotency_key", ""}}, "文字识别缺少原任务标识"},
      {"numeric key", {{"action", "get_by_key"}, {"idempotency_key", 7}}, "文字识别缺少原任务标识"},
      {"no action", {{"idempotency_key", "k"}}, "未知文字识别操作"},
      {"other action", {{"action", "cancel"}, {"idempotency_key", "k"}}, "未知文字识别操作"},
  };
  for (const auto& c : early) EXPECT_EQ(test::error_text(text(c.request)), c.text) << c.what;
  EXPECT_EQ(calls(kJobs), 0u);
  backend().script(kJobs, {ScriptedReply{.body = "[]"}});
  // The other side of the limit: a key of 200 bytes gets through to the lookup.
  ASSERT_TRUE(text({{"action", "get_by_key"}, {"idempotency_key", std::string(200, 'k')}}));

  // A missing base64 member gets the same text as one that is too long. The PNG case holds a real
  // JPEG, so it is the declared type that is refused; "AAAA" is valid base64 for three zero bytes,
  // which are no picture.
  const std::vector<Case> pictures = {
      {"1,398,101 characters",
       create({{"mime", "image/jpeg"}, {"base64", std::string(1'398'101, 'A')}}),
       "文字识别图片超过 1 MB"},
      {"no base64", create({{"mime", "image/jpeg"}}), "文字识别图片超过 1 MB"},
      {"PNG mime", create({{"mime", "image/png"}, {"base64", jpeg}}), "文字识别图片格式无效"},
      {"not a picture", create({{"mime", "image/jpeg"}, {"base64", "AAAA"}}),
       kLayerDataInvalidText},
  };
  for (const auto& c : pictures) {
    // An empty lookup is scripted for each case, so that the creation can go on to the picture
    // instead of ending at a job that exists.
    backend().script(kJobs, {ScriptedReply{.body = "[]"}});
    EXPECT_EQ(test::error_text(text(c.request)), c.text) << c.what;
  }
  EXPECT_EQ(calls(kUnderstand), 0u);

  backend().script(kJobs, {ScriptedReply{.body = "[]"}});
  // 413 is a firm no: nothing was started, so it becomes an ordinary rejected answer, with the
  // error passed on in whatever form it had.
  backend().script(kUnderstand, {ScriptedReply{.status = 413, .body = R"({"error":"big"})"}});
  auto rejected = text(create({{"mime", "image/jpeg"}, {"base64", jpeg}}));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(*rejected, (json{{"status", "rejected"}, {"error", "big"}}));
  backend().script(kJobs, {ScriptedReply{.body = "[]"}});
  // After a 500 it is unknown whether the job was started. The text therefore tells the user to
  // fetch the original job rather than to begin another.
  backend().script(kUnderstand, {ScriptedReply{.status = 500, .body = "{}"}});
  EXPECT_EQ(test::error_text(text(create({{"mime", "image/jpeg"}, {"base64", jpeg}}))),
            "cloud: 文字识别暂时无法确认，请继续取回原任务");
  backend().script(kJobs, {ScriptedReply{.status = 503, .body = "{}"}});
  EXPECT_EQ(test::error_text(text({{"action", "get_by_key"}, {"idempotency_key", "k"}})),
            "cloud: 查询原文字识别任务失败，请稍后重试");
  // The table answers with an array, so an object is refused even with a success status. Read as
  // "no row", it would lead to a second creation.
  backend().script(kJobs, {ScriptedReply{.body = "{}"}});
  EXPECT_EQ(test::error_text(text({{"action", "get_by_key"}, {"idempotency_key", "k"}})),
            "cloud: 文字识别查询响应无效");
}

// A build without cloud settings has neither a service address nor a download function. Both
// relays must say so instead of reaching for the empty members.
TEST(LayerCloudUnconfigured, NoCloudNoRequest) {
  Runtime rt(1, 1);
  auto access = net::unavailable_cloud_access();
  LayerCloudPeer peer{.access = access.get(), .service_base = std::nullopt, .download_request = {}};
  EXPECT_EQ(test::error_text(test::run_task(
                rt, relay_layer_cloud_request(peer, json{{"action", "layer_quote"}}))),
            "cloud: 当前构建未配置 Quorvelle Cloud");
  EXPECT_EQ(test::error_text(test::run_task(
                rt, relay_layer_text_request(
                        peer, json{{"action", "get_by_key"}, {"idempotency_key", "k"}}))),
            "cloud: 当前构建未配置 Quorvelle Cloud");
}

TEST(LayerCloudLookupUrl, KeysCannotAddParameters) {
  // The slash at the end of the base must not be doubled, and the commas of the column list stay
  // as they are.
  EXPECT_EQ(understand_job_lookup_url("https://x.test/", "layer-text-1"),
            "https://x.test/rest/v1/understand_jobs?select=status,result_text,error_code,"
            "safe_message&idempotency_key=eq.layer-text-1&limit=1");
  const std::string url = understand_job_lookup_url("https://x.test", "a&select=*#b");
  // A bare "#" would begin the fragment, and the limit after it would never be sent.
  EXPECT_EQ(url.find("#"), std::string::npos);
  // The address has its own select after the "?", so this text with "&" could come only from the
  // key.
  EXPECT_EQ(url.find("&select=*"), std::string::npos);
}

}  // namespace
}  // namespace qv::core::layers
