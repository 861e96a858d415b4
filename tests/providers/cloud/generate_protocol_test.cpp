/*
 * Pins the fixed rules of the cloud generation protocol: which JSON answers are readable, which
 * result files are accepted, how file names and request bodies are built, and which text a failed
 * exchange ends with. The first four tests call plain functions directly. The last one runs a
 * whole exchange through a ScriptedCloudAccess, which hands out the queued answer and records what
 * was sent. Texts are compared literally, so a changed wording fails here.
 */
#include "providers/cloud/generate_protocol.h"

#include <gtest/gtest.h>

#include "common/generation_host.h"
#include "fakes/cloud_access/scripted_cloud_access.h"

namespace qv::providers::cloud {
namespace {

using qv::test::run_task;

// Null is accepted for artifact, error and remote_task_id, but not for the lists images and
// reference_uploads. A repeated known member is refused, also inside artifact, and so are a
// fractional or negative byte count, a missing status and text after the closing brace.
TEST(GenerateResponseReader, ReadsStrictlyAndSkipsUnknownMembers) {
  struct Case {
    const char* body;
    bool readable;
  };
  const Case cases[] = {
      {R"({"status":"queued"})", true},
      {R"({"status":"queued","artifact":null,"error":null,"remote_task_id":null})", true},
      {R"({"status":"running","progress":42,"extra":{"a":[1]}})", true},
      {R"({"status":"queued","images":null})", false},
      {R"({"status":"queued","reference_uploads":null})", false},
      {R"({"status":"queued","status":"running"})", false},
      {R"({"status":"succeeded","artifact":{"url":"u","mime":"m","bytes":1,"bytes":2,"sha256":"s"}})",
       false},
      {R"({"status":"succeeded","artifact":{"url":"u","mime":"m","bytes":3600.5,"sha256":"s"}})",
       false},
      {R"({"status":"succeeded","artifact":{"url":"u","mime":"m","bytes":-1,"sha256":"s"}})",
       false},
      {R"({"images":[]})", false},
      {R"({"status":"queued"} x)", false},
      {R"({"status":7})", false},
      {"<html>502</html>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_generate_response(c.body).has_value(), c.readable) << c.body;
  }

  // The two raw strings join into one document; the split falls after a comma between members.
  auto full = read_generate_response(
      R"({"status":"uploading","remote_task_id":"r1","images":[{"mime":"image/png","base64":"QQ=="}],)"
      R"("reference_uploads":[{"index":1,"upload_url":"https://up/1"}],"error":{"message":"m"}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->remote_task_id, "r1");
  // ASSERT rather than EXPECT, because the next line indexes the list.
  ASSERT_EQ(full->images.size(), 1u);
  EXPECT_EQ(full->images[0].base64, "QQ==");
  ASSERT_EQ(full->reference_uploads.size(), 1u);
  EXPECT_EQ(full->reference_uploads[0].upload_url, "https://up/1");
  EXPECT_EQ(full->error->message, "m");
  EXPECT_FALSE(full->artifact);
}

TEST(ResultFileContract, LimitsTypesAndDigests) {
  EXPECT_EQ(artifact_size_limit("image/png"), 20'971'520u);
  EXPECT_EQ(artifact_size_limit("video/mp4"), 524'288'000u);
  // Types are matched with case: the upper-case video type gets the 20 MiB limit, not 500 MiB (500
  // * 1,048,576 = 524,288,000).
  EXPECT_EQ(artifact_size_limit("VIDEO/MP4"), 20'971'520u);
  for (auto [mime, ext] : {std::pair{"image/png", "png"},
                           {"image/jpeg", "jpg"},
                           {"image/webp", "webp"},
                           {"video/mp4", "mp4"}}) {
    EXPECT_EQ(artifact_extension(mime), ext);
  }
  for (auto mime : {"image/jpg", "IMAGE/PNG", "image/png ", "image/gif", ""}) {
    EXPECT_FALSE(artifact_extension(mime)) << mime;
  }
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'A')));
  EXPECT_TRUE(is_sha256_hex(std::string(32, 'f') + std::string(32, '0')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
}

TEST(ResultFileName, OnlySafeBytesReachTheName) {
  EXPECT_EQ(file_name_part("job_01-ABC"), "job_01-ABC");
  // Each dot and slash becomes one underscore: six for the two "../" steps, then one for the slash
  // before x.
  EXPECT_EQ(file_name_part("../../etc/x"), "______etc_x");
  // The literal ends at its embedded NUL when it converts to a string, so the d never reaches the
  // name.
  EXPECT_EQ(file_name_part("a b\\c\0d"), "a_b_c");
  // Replacement counts bytes, not characters: two characters of three UTF-8 bytes each give six
  // underscores.
  EXPECT_EQ(file_name_part("任务"), std::string(6, '_'));
}

TEST(RequestBody, MembersComeOutSorted) {
  // job_id goes in first and comes out second; tests that compare whole bodies as text rely on
  // this order.
  EXPECT_EQ(request_body({{"job_id", "j"}, {"action", "get"}}), R"({"action":"get","job_id":"j"})");
}

// A message in the error object is used even when empty; a missing or non-string one falls back to
// a general text. A body that is not JSON gives the same text at 200, 500 and 502.
TEST(VideoExchange, TextsOfRefusalsAndUnreadableAnswers) {
  struct Case {
    Result<net::CloudResponse> answer;
    std::optional<std::string> error;  // none: a GenerateResponse
  };
  const Case cases[] = {
      {net::CloudResponse{409, R"({"error":{"message":"x"}})"}, "cloud: x"},
      {net::CloudResponse{400, R"({"error":{"message":""}})"}, "cloud: "},
      {net::CloudResponse{400, R"({"error":{"message":5}})"}, "cloud: 云视频请求失败"},
      {net::CloudResponse{500, "{}"}, "cloud: 云视频请求失败"},
      {net::CloudResponse{502, "<html>Bad gateway</html>"},
       "cloud: 云视频响应无法解析；请通过原任务恢复"},
      {net::CloudResponse{500, ""}, "cloud: 云视频响应无法解析；请通过原任务恢复"},
      {net::CloudResponse{200, ""}, "cloud: 云视频响应无法解析；请通过原任务恢复"},
      {net::CloudResponse{200, R"({"images":[]})"}, "cloud: 云视频响应格式无效"},
      {net::CloudResponse{200, R"({"status":"queued","status":"queued"})"},
       "cloud: 云视频响应格式无效"},
      {std::unexpected(AppError::cloud("请先登录 Quorvelle 账号")),
       "cloud: 请先登录 Quorvelle 账号"},
      {net::CloudResponse{200, R"({"status":"queued","remote_task_id":"r"})"}, std::nullopt},
  };
  Runtime rt(2, 1);
  for (const auto& c : cases) {
    // A fresh access for each case keeps the request count below to that case alone.
    auto access = std::make_shared<test::ScriptedCloudAccess>();
    access->push(c.answer);
    GenerateProxyClient client{.access = access};
    auto got = run_task(rt, parse_cloud_video_response(client, "https://f", R"({"a":1})"));
    if (c.error) {
      ASSERT_FALSE(got) << *c.error;
      EXPECT_EQ(format_app_error(got.error()), *c.error);
    } else {
      ASSERT_TRUE(got) << format_app_error(got.error());
      EXPECT_EQ(got->remote_task_id, "r");
    }
    ASSERT_EQ(access->sent().size(), 1u);
    EXPECT_EQ(access->sent()[0].label, kVideoRequestLabel);
  }
}

}  // namespace
}  // namespace qv::providers::cloud
