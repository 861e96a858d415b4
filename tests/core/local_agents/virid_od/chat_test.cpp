/*
 * Drives the queueing of a chat message against real files in a scratch directory, while the gate,
 * the profile lookup and the clock are canned lambdas. One test sends refused messages and checks
 * that no inbox folder appears. The other queues a message at the limits, parses the stored
 * record, then writes a delivery outcome into the same file, so its steps depend on each other in
 * that order.
 */
#include "core/local_agents/virid_od/chat.h"

#include <gtest/gtest.h>

#include "core/local_agents/virid_od/folders.h"
#include "support/files.h"
#include "tests/common/error_text.h"
#include "tests/common/scratch_dir.h"

namespace qv::core::local_agents::virid_od {
namespace {
namespace fs = std::filesystem;
using test::error_text;

class ChatTest : public ::testing::Test {
 protected:
  ChatTest() {
    deps_.app_data = dir_.path();
    deps_.env = &files::real_file_env();
    // Three outcomes by id: "draft" is refused, "one-avoid" gives a single avoid rule, and any
    // other id gives version 5 with no rules at all.
    deps_.load_capsule = [](const std::string& id) -> Result<visual_profile::VisualProfileCapsule> {
      if (id == "draft") return fail(AppError::other("只有已确认的视觉设定可以用于生成"));
      visual_profile::VisualProfileCapsule c;
      c.version = 5;
      if (id == "one-avoid") c.avoid = {{"色", "红", "avoid"}};
      return c;
    };
    // Reads `open_` through `this` on each call, so a test can close the gate after the fixture is
    // built.
    deps_.dev_gate = [this]() -> Result<void> {
      if (open_) return {};
      return fail(AppError::other("Virid OD 仅在开发构建中开放"));
    };
    deps_.now_text = [] { return std::string("2026-12-16T18:00:00+08:00"); };
    // The real name generator stays in use, because the clock above is fixed and two messages must
    // still get different files.
    deps_.queue_name = [] { return new_chat_queue_name(); };
  }
  test::ScratchDir dir_;
  ChatDeps deps_;
  bool open_ = true;
};

TEST_F(ChatTest, RefusalsWriteNothing) {
  std::vector<std::string> eleven(11, "/x.png");
  // The length is taken after trimming, and U+3000 counts as blank, so the whitespace message has
  // zero characters. 12001 characters and eleven images are each one over the limit.
  struct Case {
    bool open;
    ChatArgs args;
    std::string error;
  } cases[] = {
      {false, {"hi", {}, {}, {}}, "Virid OD 仅在开发构建中开放"},
      {true, {" \n\u3000 ", {}, {}, {}}, "消息须为 1–12000 个字符"},
      {true, {std::string(12001, 'x'), {}, {}, {}}, "消息须为 1–12000 个字符"},
      {true, {"hi", eleven, {}, {}}, "Virid OD 最多附带 10 张参考图"},
      {true, {"hi", {}, {}, "draft"}, "只有已确认的视觉设定可以用于生成"},
  };
  for (auto& c : cases) {
    open_ = c.open;
    EXPECT_EQ(error_text(queue_chat_message(deps_, c.args)), c.error);
  }
  // Even the profile refusal, which needs a lookup, has to come before the first folder is
  // created.
  EXPECT_FALSE(fs::exists(agent_ds_inbox_dir(dir_.path())));
}

TEST_F(ChatTest, QueuedRecordAndWriteBack) {
  // None of these paths exists: queueing stores image paths without requiring the files.
  std::vector<std::string> ten(10, "/missing.png");
  // The raw message has 12004 characters (two spaces, 12000 x, a space and a newline) and passes
  // because trimming leaves exactly 12000.
  ChatArgs a{"  " + std::string(12000, 'x') + " \n", ten, std::vector<std::string>{"封面", " "},
             "one-avoid"};
  auto q = queue_chat_message(deps_, a);
  ASSERT_TRUE(q) << error_text(q);
  auto inbox = agent_ds_inbox_dir(dir_.path());
  EXPECT_TRUE(fs::is_directory(inbox / "archive"));
  EXPECT_EQ(q->file.parent_path(), inbox / "pending");
  auto stored = nlohmann::json::parse(test::read_file(q->file));
  EXPECT_EQ(stored["message"], std::string(12000, 'x'));
  // The rules are appended to `text` only; `message` keeps the trimmed input alone.
  EXPECT_EQ(
      stored["text"].get<std::string>(),
      std::string(12000, 'x') +
          "\n\n【品牌视觉规范 v5】\n以下规则只补充本次任务未明确指定的部分；若与本次明确要求冲突，"
          "一律以本次要求为准。不得把常见内容主题自动加入画面。\n必须避免：色=红");
  EXPECT_EQ(stored["visualProfileId"], "one-avoid");
  // A chat record carries the profile id but not the capsule, whose rules are already spelled out
  // in `text`.
  EXPECT_FALSE(stored.contains("visualProfile"));
  EXPECT_FALSE(stored.contains("targetSessionId"));
  // Names pair with images by index, and a blank name is stored as null.
  EXPECT_EQ(stored["images"][0]["name"], "封面");
  EXPECT_EQ(stored["images"][1]["name"], nullptr);
  EXPECT_EQ(stored["images"][9]["path"], "/missing.png");
  EXPECT_EQ(stored["delivery"], nullptr);

  auto reply = finish_chat_delivery(*deps_.env, *q, false, std::nullopt, std::nullopt,
                                    "连接本机 VANTREL 失败（refused）");
  EXPECT_FALSE(reply.auto_delivered);
  EXPECT_EQ(reply.path, q->file.string());
  EXPECT_EQ(
      nlohmann::json::parse(test::read_file(q->file))["delivery"],
      nlohmann::json::parse(
          R"({"sessionId":null,"delivered":false,"notice":"连接本机 VANTREL 失败（refused）"})"));

  // A profile without rules leaves the text as the message; two messages never share a file.
  auto plain = queue_chat_message(deps_, {"hi", {}, {}, "no-rules"});
  // No profile this time, with the same message and the same fixed time as `plain`.
  auto again = queue_chat_message(deps_, {"hi", {}, {}, std::nullopt});
  ASSERT_TRUE(plain && again);
  EXPECT_NE(plain->file, again->file);
  EXPECT_EQ(plain->record.text, "hi");
  EXPECT_EQ(plain->record.visual_profile_id, "no-rules");
}

}  // namespace
}  // namespace qv::core::local_agents::virid_od
