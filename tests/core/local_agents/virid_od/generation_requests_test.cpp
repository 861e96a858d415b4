/*
 * Checks how an agent's image request is read from JSON, found as pending in a card folder, and
 * answered. The first test feeds bodies straight to the reader. The second walks one request
 * through its life on disk: absent, pending, answered, then altered under the same id. Request and
 * response files share the card's request id as name, and each step relies on the files left by
 * the one before.
 */
#include "core/local_agents/virid_od/generation_requests.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "tests/common/error_text.h"
#include "tests/common/scratch_dir.h"
#include "tests/core/local_agents/virid_od/request_ids.h"

namespace qv::core::local_agents::virid_od {
namespace {
namespace fs = std::filesystem;
using test::error_text;
using testing::kId;

// The id inside the request body. It differs from `kId`, which only names the files.
constexpr const char* kGen = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(CardGenerationRequests, RequestForms) {
  // The fields are strict: `provider` is refused and `images` is required, while `ratio` may be
  // null. A braced upper-case UUID is accepted. The id is checked before the prompt, as the body
  // with a blank prompt and a bad id reports the id.
  struct Case {
    std::string body;
    std::string error;  // "<ok>" or the failure text (prefix for JSON errors)
  } cases[] = {
      {R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","prompt":"猫","images":[],"ratio":null})",
       "<ok>"},
      {R"({"id":"7C9E667974254 0DE944BE07FC1F90AE7","prompt":"猫","images":[]})",
       "Agent 生图请求 id 必须是 UUID"},
      {R"({"id":"{7C9E6679-7425-40DE-944B-E07FC1F90AE7}","prompt":"猫","images":["/a.png"],"ratio":"3:5"})",
       "<ok>"},
      {R"({"id":"7c9e667974254 0de944be07fc1f90ae7","prompt":" ","images":[]})",
       "Agent 生图请求 id 必须是 UUID"},
      {R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","prompt":" \u3000","images":[]})",
       "Agent 生图 prompt 必须为 1–12000 字"},
      {R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","prompt":"p","images":["a.png"]})",
       "Agent 生图 images 必须使用绝对路径"},
      {R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","prompt":"p","images":[],"provider":"x"})",
       "json: unknown field `provider`"},
      {R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","prompt":"p"})",
       "json: missing field `images`"},
      {R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","prompt":"p","images":[],"ratio":3})",
       "json: invalid type for `ratio`"},
  };
  for (const auto& c : cases) {
    // Each body is well-formed JSON, so a "json: " error comes from the reader's own field checks
    // and not from the parser.
    auto r = read_generation_request(nlohmann::json::parse(c.body));
    EXPECT_TRUE(error_text(r).starts_with(c.error)) << c.body << " → " << error_text(r);
  }
  // Exactly at the limit; the round trip through `generation_request_json` also shows that the
  // written form is one the reader accepts.
  WorkflowGenerationRequest twelve_k{kGen, std::string(12000, 'p'), {}, std::nullopt};
  EXPECT_TRUE(
      read_generation_request(nlohmann::json::parse(generation_request_json(twelve_k).dump())));
  // 12001 characters, one too many.
  twelve_k.prompt += "p";
  EXPECT_EQ(error_text(read_generation_request(
                nlohmann::json::parse(generation_request_json(twelve_k).dump()))),
            "Agent 生图 prompt 必须为 1–12000 字");
}

TEST(CardGenerationRequests, PendingAnsweredAndChanged) {
  test::ScratchDir card;
  // The folders are not created beforehand; a card without them simply has nothing pending.
  auto request_file = card / "generation-requests" / (std::string(kId) + ".json");
  auto response_file = card / "generation-responses" / (std::string(kId) + ".json");
  // The result holds an optional: an error means a bad request, while an empty optional means
  // there is nothing to do. Hence the double dereference of `got` below.
  auto pending = [&] { return validate_generation_request(card.path(), std::string(kId)); };
  EXPECT_FALSE(*pending());
  test::write_file(request_file,
                   std::string(R"({"id":")") + kGen + R"(","prompt":"猫","images":[]})");
  auto got = pending();
  ASSERT_TRUE(got && *got);
  // The file had no `ratio`, yet the request is written with an explicit null and in a fixed key
  // order.
  EXPECT_EQ(generation_request_json(**got).dump(),
            std::string(R"({"id":")") + kGen + R"(","prompt":"猫","images":[],"ratio":null})");

  // Same id, different prompt: stands for a request that no longer matches the file when its
  // answer arrives.
  WorkflowGenerationRequest other = **got;
  other.prompt = "狗";
  EXPECT_EQ(error_text(answer_generation_request(files::real_file_env(), card.path(),
                                                 std::string(kId), other, {{"error", "x"}})),
            "Agent 生图请求在执行期间被修改");
  nlohmann::json response = {
      {"submitted", {{"jobId", "j"}, {"turnKey", "t"}, {"sessionNodeId", "n"}}}};
  ASSERT_TRUE(answer_generation_request(files::real_file_env(), card.path(), std::string(kId),
                                        **got, response));
  // The response file holds the answer together with the request it belongs to, under
  // `generation`. Later calls compare against that copy.
  auto written = nlohmann::json::parse(test::read_file(response_file));
  EXPECT_EQ(written["response"], response);
  EXPECT_EQ(written["generation"]["ratio"], nullptr);
  EXPECT_FALSE(*pending());  // answered
  // A repeated answer writes nothing; another answer for it is refused.
  ASSERT_TRUE(answer_generation_request(files::real_file_env(), card.path(), std::string(kId),
                                        **got, {{"error", "later"}}));
  // The second answer reported success, but its "later" error was dropped and the first response
  // kept.
  EXPECT_EQ(nlohmann::json::parse(test::read_file(response_file))["response"], response);
  // The same mismatch as before now gives another error, because a response exists and its stored
  // `generation` is what `other` fails to match.
  EXPECT_EQ(error_text(answer_generation_request(files::real_file_env(), card.path(),
                                                 std::string(kId), other, response)),
            "Agent 生图响应身份不匹配");
  // The agent changes the prompt under the same id.
  test::write_file(request_file,
                   std::string(R"({"id":")") + kGen + R"(","prompt":"狗","images":[]})");
  // A changed request under an answered id is an error, not a new pending request; an agent needs
  // a new id to ask again.
  EXPECT_EQ(error_text(pending()), "Agent 生图请求使用相同 id 修改了参数");
  // Blanks alone are not JSON either, so getting the size error shows that the length is checked
  // before parsing.
  test::write_file(request_file, std::string(128001, ' '));
  EXPECT_EQ(error_text(pending()), "Agent 生图请求过大");
}

}  // namespace
}  // namespace qv::core::local_agents::virid_od
