/*
 * Checks the texts handed to an agent: the provider rule, the shell command for waiting, the image
 * tool section, and the task prompt with its visual rules. Most checks compare literal wording,
 * including line breaks and joins, so a change to the prompt text must be made here too. Building
 * the tool section also creates the card's request and response folders, which is why those tests
 * work in scratch directories.
 */
#include "core/local_agents/virid_od/prompts.h"

#include <gtest/gtest.h>

#include "common/providers.h"
#include "tests/common/error_text.h"
#include "tests/common/scratch_dir.h"
#include "tests/core/local_agents/virid_od/request_ids.h"

namespace qv::core::local_agents::virid_od {
namespace {
namespace fs = std::filesystem;
using test::error_text;

using test::kProviders;
using testing::kId;

// Stands in for the lookup of the program's own path, so the command text does not depend on the
// test binary. `p` is captured by value because the lambda outlives the call.
OwnExecutable exe_at(fs::path p) {
  return [p] { return Result<fs::path>(p); };
}

TEST(ViridOdPrompts, ProviderAcceptance) {
  // Names match exactly, including case. The cloud family matches by its prefix with the
  // underscore: the bare prefix passes, the name without the underscore does not.
  struct Case {
    std::optional<std::string> provider;
    bool ok;
  } cases[] = {
      {"codex", true},
      {"jimeng", true},
      {"Codex", false},
      {std::nullopt, false},
      {"", false},
      {"quorvelle-cloud-image_", true},
      {"quorvelle-cloud-image", false},
      {"quorvelle-cloud-image_gpt", true},
  };
  test::ScratchDir card;
  for (const auto& c : cases) {
    EXPECT_EQ(is_accepted_image_provider(kProviders, c.provider), c.ok)
        << c.provider.value_or("<none>");
  }
  // A refused provider fails before any folder is made.
  auto r = card_generation_tool_prompt(kProviders, card / "c", kId, "Codex", false, false,
                                       exe_at("/bin/q"));
  EXPECT_EQ(error_text(r), "Agent 卡片缺少有效的默认生图 provider，请重新运行卡片");
  // The accepted case further down does create folders, so the provider check has to stay ahead of
  // that step.
  EXPECT_FALSE(test::path_present(card / "c"));
}

TEST(ViridOdPrompts, WaitCommandQuotesBothPathsForSh) {
  test::ScratchDir dir;
  // A space and an apostrophe, the two characters that would split or end a carelessly quoted
  // argument.
  auto card = dir / "it's card";
  fs::create_directories(card);
  auto text = agent_wait_command_text(card, exe_at("/opt/o'k/quorvelle"));
  ASSERT_TRUE(text) << error_text(text);
  // The command names the resolved path, which can differ from `card` when the temporary directory
  // sits behind a symbolic link.
  auto canonical = fs::canonical(card).string();
  std::string quoted_card;
  // Inside single quotes sh has no escape, so each apostrophe closes the quote, adds an escaped
  // one and opens it again: it's becomes it'\''s.
  for (char c : canonical) quoted_card += c == '\'' ? std::string("'\\''") : std::string(1, c);
  // Only the part before the placeholder is compared, which is the program, the flag and the card
  // folder.
  EXPECT_EQ(text->substr(0, text->find(" <本次")),
            "提交后只启动一次等待命令：'/opt/o'\\''k/quorvelle' --agent-wait-generation '" +
                quoted_card + "'");
  EXPECT_TRUE(text->ends_with("命令输出中，"));

  auto no_exe = agent_wait_command_text(
      card, [] { return Result<fs::path>(fail(AppError::io_errno(ENOENT))); });
  // The lookup's error comes back with its errno intact; no command is made up without a program
  // path.
  EXPECT_EQ(test::io_code(no_exe), ENOENT);
}

TEST(ViridOdPrompts, ToolSectionByTransportAndResponseRule) {
  test::ScratchDir dir;
  auto card = dir / "card";
  // The folder must exist first, as `fs::canonical` fails on a missing path.
  fs::create_directories(card);
  auto canonical = fs::canonical(card);
  auto request = (canonical / "generation-requests" / (std::string(kId) + ".json")).string();
  auto response = (canonical / "generation-responses" / (std::string(kId) + ".json")).string();

  // With both flags false the agent is told to poll the response file every two seconds and to
  // expect finished images.
  auto local =
      card_generation_tool_prompt(kProviders, card, kId, "jimeng", false, false, exe_at("/x"));
  ASSERT_TRUE(local) << error_text(local);
  EXPECT_TRUE(fs::is_directory(card / "generation-requests"));
  EXPECT_TRUE(fs::is_directory(card / "generation-responses"));
  EXPECT_NE(local->find("默认 provider「jimeng」"), std::string::npos);
  EXPECT_NE(local->find("原子写到 " + request + "。images 无参考时"), std::string::npos);
  EXPECT_NE(local->find("\n每隔2秒读取 " + response + "，仅接受 generation.id"), std::string::npos);
  // The two ways of waiting exclude each other: a polling prompt must not mention the command.
  EXPECT_EQ(local->find("--agent-wait-generation"), std::string::npos);
  EXPECT_NE(local->find("response.images 是成功产物的绝对路径"), std::string::npos);
  EXPECT_TRUE(local->ends_with("未收到响应时保持等待，不假称完成。不要改写响应文件。"));

  // With both flags true the agent starts the wait command once, and the response is a receipt for
  // a submitted job instead of image paths.
  auto codex =
      card_generation_tool_prompt(kProviders, card, kId, "codex", true, true, exe_at("/x"));
  ASSERT_TRUE(codex);
  EXPECT_NE(codex->find("\n提交后只启动一次等待命令：'/x' --agent-wait-generation"),
            std::string::npos);
  EXPECT_NE(codex->find("命令输出中，仅接受 generation.id"), std::string::npos);
  EXPECT_NE(codex->find("response.submitted 是桌面已持久化接收的生成任务凭据"), std::string::npos);
}

TEST(ViridOdPrompts, TaskPromptPiecesInOrder) {
  // Filled by position, so the order of the fields in `TaskPromptParts` matters: "改" is the user's
  // instruction and "原文" the context it applies to.
  TaskPromptParts parts{kId,
                        CardPurpose::kPlanning,
                        "改",
                        "原文",
                        "/r/" + std::string(kId) + ".json",
                        card_result_contract(CardPurpose::kPlanning, kId, {}),
                        ""};
  auto prompt = compose_task_prompt(parts);
  EXPECT_TRUE(prompt.starts_with("[画板 Agent 卡片 · 请求 " + std::string(kId) +
                                 "]\n你是工作流编排助手。请根据用户要求"));
  // Spans several pieces in one search, so their order and the blank lines between them are
  // checked together.
  EXPECT_NE(
      prompt.find("\n用户要求：改\n任务上下文：原文\n\n完成后请用文件工具把结果原子写入"
                  "（先写临时文件再重命名）：/r/" +
                  std::string(kId) + ".json\nJSON 格式：{\"schemaVersion\":1,\"requestId\":\"" +
                  std::string(kId) +
                  "\",\"text\":\"结果文本\"}。失败则用 error 字段说明原因，不要填写 text。\n"
                  "\n文本上限 16000 字。"),
      std::string::npos);
  EXPECT_TRUE(prompt.ends_with("不要修改素材库、源代码、其他任务文件或执行生图。"));

  // Only the purpose changes while the result contract stays the planning one. The context label
  // and the closing sentence therefore follow from the purpose alone.
  parts.purpose = CardPurpose::kAgentText;
  auto agent = compose_task_prompt(parts);
  EXPECT_NE(agent.find("\n引用文字：原文"), std::string::npos);
  EXPECT_TRUE(agent.ends_with("并按上述约定写回结果文件；不要仅在会话中回复。"));

  // Having no profile still adds a sentence, which tells the agent not to carry over rules from
  // earlier tasks.
  EXPECT_EQ(append_card_visual_section("P", std::nullopt),
            "P\n\n本次未连接视觉规范，不沿用历史任务中的视觉规范。");
  visual_profile::VisualProfileCapsule capsule;
  capsule.version = 7;
  capsule.avoid = {{"色", "红", "avoid"}};
  auto with = append_card_visual_section("P", capsule);
  EXPECT_TRUE(with.starts_with("P\n\n【本次 Agent 视觉工作准则】\n"));
  EXPECT_TRUE(with.ends_with(
      "不得修改规范。\n\n【品牌视觉规范 v7】\n以下规则只补充本次任务未明确指定的部分；"
      "若与本次明确要求冲突，一律以本次要求为准。不得把常见内容主题自动加入画面。\n"
      "必须避免：色=红"));
  // A missing purpose falls back to text editing, but an unrecognised one gives nullopt, so the
  // caller can tell the two apart.
  EXPECT_EQ(parse_card_purpose(std::nullopt), CardPurpose::kTextEdit);
  EXPECT_EQ(parse_card_purpose("Agent-text"), std::nullopt);
}

}  // namespace
}  // namespace qv::core::local_agents::virid_od
