/*
 * Drives cloud image generation from the submissions to the files gathered in one folder. Answers
 * come from a scripted access object in the order they were pushed, while a local HTTPS server
 * holds the artifacts to download; one test swaps in a signed account with a fake backend. The
 * fixture's reference step just wraps the path, and its callback notes the remote ids reported.
 * The submissions of one call run one after another, polls and acknowledgements included, so a
 * script must follow that order.
 */
#include "providers/cloud/cloud_images.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/digest.h"
#include "common/generation_host.h"
#include "common/scratch_dir.h"
#include "fakes/cloud_access/scripted_cloud_access.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "fakes/https_server.h"
#include "support/ids.h"

namespace qv::providers::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string names(const std::vector<fs::path>& files) {
  std::string out;
  for (const auto& f : files) out += (out.empty() ? "" : " ") + f.filename().string();
  return out;
}

class CloudImages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate has to be on disk before the server loads it, which is why the server is an
    // optional filled here. The client gets the same file as an extra authority, since no public
    // one vouches for it.
    test::make_self_signed_certificate(dir / "cert.pem", dir / "cert.key");
    server.emplace(dir / "cert.pem", dir / "cert.key");
    fs::create_directories(dir / "tmp");
    call.client.access = access;
    call.client.extra_ca_file = dir / "cert.pem";
    call.client.temp_root = dir / "tmp";
    // Waits between polls end at once, so a queued task does not slow the test.
    call.client.sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> {
      co_return;
    };
    call.service = "image_hd";
    call.prepare_reference = [](const std::string& path) -> Result<json> {
      return json{{"path", path}};
    };
    call.on_submitted = [this](std::string id) -> boost::asio::awaitable<void> {
      submitted.push_back(id);
      co_return;
    };
  }
  // Size and hash are taken from the same bytes the server hands out, so the description agrees
  // with the download.
  json artifact(const std::string& path, const std::string& bytes, const std::string& mime) {
    server->set(path, test::FakeResponse{.body = bytes});
    return {{"url", server->base_url() + path},
            {"mime", mime},
            {"bytes", bytes.size()},
            {"sha256", test::sha256_hex(bytes)}};
  }
  Result<CloudImagesResult> generate(std::optional<std::uint32_t> count = std::nullopt,
                                     bool continued = false) {
    core::generation::ProviderRequest r;
    r.prompt = "a fox";
    r.references = {"/refs/a.png", "/refs/b.jpg"};
    r.request_key = "J";
    r.count = count;
    return test::run_task(rt, cloud_generate_images(call, r, continued));
  }
  std::string error_of(const Result<CloudImagesResult>& r) {
    return r ? "" : format_app_error(r.error());
  }

  test::ScratchDir dir;
  std::optional<test::FakeHttpsServer> server;
  std::shared_ptr<test::ScriptedCloudAccess> access = std::make_shared<test::ScriptedCloudAccess>();
  CloudImagesCall call;
  std::vector<std::string> submitted;
  Runtime rt{2, 2};
};

const std::string kPng = "iVBORw0KGgo=";  // any bytes will do: they are written, not decoded

TEST(CloudImageKeys, CountAndContinuationShapeTheKeys) {
  EXPECT_EQ(cloud_image_keys("J", 0, false), (std::vector<std::string>{"J"}));
  EXPECT_EQ(cloud_image_keys("J", 1, false), (std::vector<std::string>{"J"}));
  EXPECT_EQ(cloud_image_keys("J", 3, false), (std::vector<std::string>{"J", "J-n2", "J-n3"}));
  // Nine is held to four keys, just as a count of 0 above acts like 1.
  EXPECT_EQ(cloud_image_keys("J", 9, false).size(), 4u);
  auto continued = cloud_image_keys("J", 2, true);
  ASSERT_EQ(continued.size(), 2u);
  // A continuation does not reuse J: it draws a new base of two characters and a ULID, which the
  // second key then extends.
  EXPECT_TRUE(ids::is_ulid(continued[0].substr(2))) << continued[0];
  EXPECT_EQ(continued[1], continued[0] + "-n2");
}

TEST_F(CloudImages, SubmissionsCarryTheSortedBodyAndGatherTheirFiles) {
  for (int i = 0; i < 3; ++i) {
    access->push(
        200, json{{"status", "succeeded"}, {"images", {{{"mime", "image/png"}, {"base64", kPng}}}}}
                 .dump());
  }
  auto got = generate(3);
  ASSERT_TRUE(got) << error_of(got);
  // With several submissions the number in front tells them apart, since the first inline picture
  // of each is result-1.
  EXPECT_EQ(names(got->files), "1-result-1.png 2-result-1.png 3-result-1.png");
  EXPECT_EQ(got->submit_id, "J");  // all inline: the request's key
  for (const auto& f : got->files) EXPECT_EQ(f.parent_path(), got->folder);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "tmp"), {}), 1);  // only the gathering one
  auto sent = access->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].label, "云生成请求失败");
  // The second body carries the key with the n2 ending. Its members are in ascending order, the
  // unset ratio is sent as null, and the references keep the request's order.
  EXPECT_EQ(sent[1].request.body,
            R"({"idempotency_key":"J-n2","media":"image","prompt":"a fox","ratio":null,)"
            R"("reference_images":[{"path":"/refs/a.png"},{"path":"/refs/b.jpg"}],)"
            R"("service":"image_hd","transparent":false})");
  EXPECT_TRUE(submitted.empty());
}

TEST_F(CloudImages, PendingReadyAndInlineAnswersEachGiveTheirFiles) {
  access->push(
      200, json{{"status", "succeeded"}, {"images", {{{"mime", "image/png"}, {"base64", kPng}}}}}
               .dump());
  // This queued answer leads to a report of R, a poll that brings the artifact, and an
  // acknowledgement answered with an empty body. All of that comes before the third submission.
  access->push(200, R"({"status":"queued","remote_task_id":"R"})");
  access->push(200,
               json{{"status", "succeeded"}, {"artifact", artifact("/r", "jpeg!", "image/jpeg")}}
                   .dump());  // the poll
  access->push(200, "");      // its acknowledgement
  // A ready result at submission, reported as awaiting settlement, is still the result.
  access->push(200, json{{"status", "settlement_pending"},
                         {"artifact", artifact("/s", "webp!", "image/webp")}}
                        .dump());
  access->push(200, "");
  auto got = generate(3);
  ASSERT_TRUE(got) << error_of(got);
  // The file of a queued task is named by its remote id R, that of a result ready at submission by
  // its key J-n3; the ending follows the mime type.
  EXPECT_EQ(names(got->files), "1-result-1.png 2-result-R.jpg 3-result-J-n3.webp");
  // The all-inline call keeps J, but here the last settled job gives the id, not the earlier R.
  EXPECT_EQ(got->submit_id, "J-n3");
  // Only the queued submission reports an id; inline and ready results leave nothing to wait for.
  EXPECT_EQ(submitted, (std::vector<std::string>{"R"}));
  EXPECT_EQ(access->actions(), (std::vector<std::string>{"", "", "get", "artifact_received", "",
                                                         "artifact_received"}));
  EXPECT_EQ(access->sent()[5].request.body, R"({"action":"artifact_received","job_id":"J-n3"})");
}

TEST_F(CloudImages, AnswersEndTheCallWithTheirTexts) {
  const std::pair<net::CloudResponse, std::string> cases[] = {
      {{200, R"({"status":"queued"})"}, "cloud: 异步云任务缺少 remote_task_id"},
      {{200, R"({"status":"settlement_pending"})"}, "cloud: 云生成未返回图片"},
      {{200, R"({"status":"failed","error":{"message":"余额不足"}})"}, "cloud: 余额不足"},
      {{200, json{{"status", "succeeded"}, {"images", {{{"mime", "image/png"}, {"base64", "QQ"}}}}}
                 .dump()},
       "cloud: 云图片 base64 无效: Invalid input length: 2"},
      {{200, R"({"status":7})"},
       "cloud: 解析云生成响应失败: invalid type: integer `7`, expected a string"},
      {{402, R"({"error":{"message":"x"}})"}, "cloud: x"},
      {{402, R"({"error":{"message":3}})"}, "cloud: 云生成失败（HTTP 402）"},
  };
  for (const auto& [answer, text] : cases) {
    access->push(answer);
    EXPECT_EQ(error_of(generate()), text) << answer.body;
  }
  // The queued answer without a remote id must not be reported either.
  EXPECT_TRUE(submitted.empty());
}

// Through the account's signed door against the fake backend: a refused token is renewed and the
// same submission sent once more; an error page and an answer cut off end the call with their
// texts, each after one sending.
TEST_F(CloudImages, SignedSubmissionsRenewOnceAndEndOnErrorPagesAndCutAnswers) {
  test::CloudAccount account(dir / "account");
  call.client.access = account.access();
  const std::string proxy = test::CloudAccount::function_path("generate-proxy");
  const std::string inline_png =
      json{{"status", "succeeded"}, {"images", {{{"mime", "image/png"}, {"base64", kPng}}}}}.dump();
  account.backend().script(
      proxy, {{.status = 401, .body = R"({"msg":"Invalid JWT"})"}, {.body = inline_png}});
  auto got = generate();
  ASSERT_TRUE(got) << error_of(got);
  auto sent = account.backend().requests_to(proxy);
  ASSERT_EQ(sent.size(), 2u);
  // The same body means the same idempotency key, so the repeat is the same job; the authorization
  // header is what has to change.
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_NE(sent[0].headers["authorization"], sent[1].headers["authorization"]);

  const std::pair<test::ScriptedReply, std::string> cases[] = {
      {{.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"},
       "cloud: 云生成失败（HTTP 502）"},
      {{.cut = true}, "cloud: 云生成请求失败（请求未完成）: "},
  };
  for (const auto& [reply, text] : cases) {
    // The backend's list keeps growing, so each case compares with the count before it. Exactly
    // one more means that neither failure is sent again.
    const auto before = account.backend().requests_to(proxy).size();
    account.backend().script(proxy, {reply});
    const std::string error = error_of(generate());
    EXPECT_TRUE(error.starts_with(text)) << error;
    EXPECT_EQ(account.backend().requests_to(proxy).size(), before + 1) << error;
  }
  EXPECT_TRUE(submitted.empty());
}

TEST_F(CloudImages, InlinePicturesAreNamedByTheirType) {
  json images = json::array();
  // A type outside the three known ones, here image/gif, gets the .png ending. The bytes play no
  // part in the name, as all four pictures hold the same ones.
  for (auto mime : {"image/jpeg", "image/webp", "image/png", "image/gif"}) {
    images.push_back({{"mime", mime}, {"base64", kPng}});
  }
  // "failed" without an error still hands over its pictures.
  access->push(200, json{{"status", "failed"}, {"images", images}}.dump());
  auto got = generate();
  ASSERT_TRUE(got) << error_of(got);
  // A single submission has no number in front; its pictures are numbered within it.
  EXPECT_EQ(names(got->files), "result-1.jpg result-2.webp result-3.png result-4.png");
  EXPECT_EQ(got->files[0].parent_path(), got->folder);
}

TEST_F(CloudImages, NothingIsSentWithoutAConfigurationAKeyOrItsReferences) {
  access->function_url.reset();
  EXPECT_EQ(error_of(generate()), "cloud: 当前构建未配置 Quorvelle Cloud");
  // Put back so that the next call gets past the address check and reaches the references.
  access->function_url = "https://cloud.test/fn";
  call.prepare_reference = [](const std::string&) -> Result<json> {
    return fail(AppError::cloud("参考图无法读取"));
  };
  EXPECT_EQ(error_of(generate()), "cloud: 参考图无法读取");
  // This request has no references, so the failing preparation above cannot hide the missing key.
  core::generation::ProviderRequest keyless;
  keyless.prompt = "p";
  EXPECT_EQ(error_of(test::run_task(rt, cloud_generate_images(call, keyless, false))),
            "cloud: 云生成缺少 job id");
  EXPECT_TRUE(access->sent().empty());
}

}  // namespace
}  // namespace qv::providers::cloud
