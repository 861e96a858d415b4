/*
 * Covers the start of a card request from the argument checks to the delivery note.
 * prepare_card_start refuses, reports a duplicate, or creates the folders, queues a pending file
 * and returns its paths and record. finish_local_card_start then writes the delivery outcome into
 * the queued or archived file and builds the reply. The fixture gives fixed answers for clock,
 * executable path, gate and profile, so results can be compared as text. Two further tests check
 * the session id against a Python calculation and the prompts against stored files.
 */
#include "core/local_agents/virid_od/card_start.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/build_paths.h"
#include "common/providers.h"
#include "core/local_agents/virid_od/folders.h"
#include "support/files.h"
#include "tests/common/error_text.h"
#include "tests/common/python_oracle.h"
#include "tests/common/scratch_dir.h"
#include "tests/core/local_agents/virid_od/request_ids.h"

namespace qv::core::local_agents::virid_od {
namespace {
namespace fs = std::filesystem;
using test::error_text;
using testing::kId;

constexpr const char* kProject = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kNode = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Holds a full set of dependencies for prepare_card_start. The callbacks read gate_open_ and
// capsule_ through this when they are called, so a test can change both after construction.
class CardStartTest : public ::testing::Test {
 protected:
  CardStartTest() {
    deps_.app_data = dir_.path();
    deps_.env = &files::real_file_env();
    deps_.load_capsule =
        [this](const std::string& id) -> Result<visual_profile::VisualProfileCapsule> {
      // p1 is the one profile that exists here; another id takes the failure path.
      if (id != "p1") return fail(AppError::other("视觉设定不存在"));
      return capsule_;
    };
    deps_.dev_gate = [this]() -> Result<void> {
      if (gate_open_) return {};
      return fail(AppError::other("Virid OD 仅在开发构建中开放"));
    };
    deps_.own_executable = [] {
      // The golden test replaces this exact path with {EXE}, so both places must change together.
      return Result<fs::path>(fs::path("/opt/quorvelle/quorvelle_desktop"));
    };
    deps_.now_text = [] { return std::string("2026-12-16T17:00:00.000+00:00"); };
    deps_.providers = test::shared_providers();
    capsule_.profile_id = "p1";
    // A start has to name this version; the refusal case with version 2 is out of date against it.
    capsule_.version = 3;
    // The first two values come back joined by = at the end of the queued text, which the local
    // queue test compares.
    capsule_.must = {{"构图", "留白", "must"}};
  }
  // Arguments of a valid agent-text start without images, profile or transport. Tests alter the
  // returned copy, so a refusal comes from what they changed.
  CardStartArgs args() {
    CardStartArgs a;
    a.request_id = std::string(kId);
    a.instruction = "改写";
    a.source = "原文";
    a.purpose = "agent-text";
    a.image_provider = "codex";
    a.session_scope = WorkflowSessionScope{kProject, kNode};
    return a;
  }
  // An accepted start queues a file. A second call with the same id then takes the duplicate path,
  // which also reads as "<ok>".
  std::string refusal(const CardStartArgs& a) { return error_text(prepare_card_start(deps_, a)); }

  test::ScratchDir dir_;
  CardStartDeps deps_;
  visual_profile::VisualProfileCapsule capsule_;
  bool gate_open_ = false;
};

TEST_F(CardStartTest, RefusalsInTheirOrder) {
  struct Case {
    std::string name;
    bool gate_open;
    std::function<void(CardStartArgs&)> change;
    std::string error;
  } cases[] = {
      {"version changed beats the gate", false,
       [](CardStartArgs& a) {
         // Planning behind a closed gate would be refused anyway. The version text must win, which
         // shows that the profile is checked before the gate.
         a.purpose = "planning";
         a.visual_profile = WorkflowVisualProfile{"p1", 2};
       },
       "连接的视觉规范版本已改变，请重新选择"},
      {"profile missing", true,
       [](CardStartArgs& a) {
         a.visual_profile = WorkflowVisualProfile{"x", 3};
       },
       "视觉设定不存在"},
      {"gate closed for planning", false, [](CardStartArgs& a) { a.purpose = "planning"; },
       "Virid OD 仅在开发构建中开放"},
      {"codex with planning", true,
       [](CardStartArgs& a) {
         // The gate is open here, so the refusal must come from the channel: codex-cli does not go
         // with planning.
         a.purpose = "planning";
         a.transport = "codex-cli";
       },
       "不支持的本机 Agent 通道"},
      {"transport case", false, [](CardStartArgs& a) { a.transport = "Local-ds"; },
       "不支持的本机 Agent 通道"},
      {"unknown purpose", true, [](CardStartArgs& a) { a.purpose = "draw"; },
       "不支持的工作流 Agent 任务"},
      {"images without agent-text", true,
       [](CardStartArgs& a) {
         // A start without a purpose is valid in itself, as the text-edit golden case shows, so
         // the images are the cause of this refusal.
         a.purpose.reset();
         a.images = std::vector<std::string>{"/a.png"};
       },
       "仅本机文字 Agent 支持图片附件"},
      {"bad id", false, [](CardStartArgs& a) { a.request_id = "1-2"; },
       "Virid OD 工作流请求标识无效"},
      {"blank instruction", false, [](CardStartArgs& a) { a.instruction = "  \u3000"; },
       "修改要求须为 1–4000 字，引用原文须为 1–16000 字"},
      {"provider", false, [](CardStartArgs& a) { a.image_provider = "Codex"; },
       "Agent 卡片缺少有效的默认生图 provider，请重新运行卡片"},
      {"no scope", false, [](CardStartArgs& a) { a.session_scope.reset(); },
       "缺少工作流卡片会话身份，请刷新桌面后重新运行"},
      {"scope not uuid", false,
       [](CardStartArgs& a) {
         a.session_scope = WorkflowSessionScope{kProject, "node-1"};
       },
       "工作流会话的项目或卡片标识无效"},
  };
  for (auto& c : cases) {
    // Set before the call, because the gate callback reads it while prepare_card_start runs.
    gate_open_ = c.gate_open;
    auto a = args();
    c.change(a);
    EXPECT_EQ(refusal(a), c.error) << c.name;
  }
  // Nothing was queued by a refusal, so the same id can start again.
  EXPECT_FALSE(fs::exists(agent_ds_inbox_dir(dir_.path()) / "pending"));
  // Set again so that the next check does not depend on the last row of the table.
  gate_open_ = false;
  EXPECT_EQ(refusal(args()), "<ok>");  // agent-text passes the closed gate
}

TEST_F(CardStartTest, TextLimitsCountUtf16Units) {
  // 2000 emoji take 8000 bytes but 4000 UTF-16 units, so they just fit as an instruction; one more
  // makes 4002. The last row has 1 + 3999 + 1 = 4001 units and is refused, so outer spaces count
  // too.
  std::string astral2000, astral2001;
  for (int i = 0; i < 2000; ++i) astral2000 += "\xf0\x9f\x98\x80";
  astral2001 = astral2000 + "\xf0\x9f\x98\x80";
  struct Case {
    std::string instruction, source;
    bool ok;
  } cases[] = {
      {std::string(4000, 'a'), "s", true},
      {std::string(4001, 'a'), "s", false},
      {"i", std::string(16000, 's'), true},
      {"i", std::string(16001, 's'), false},
      {astral2000, "s", true},
      {astral2001, "s", false},
      {" " + std::string(3999, 'a') + " ", "s", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto a = args();
    // Puts the case number in place of the character at index 12, so each accepted start is a
    // fresh one and not a duplicate of an earlier row.
    a.request_id =
        std::string(kId).substr(0, 12) + std::to_string(n++ % 10) + std::string(kId).substr(13);
    a.instruction = c.instruction;
    a.source = c.source;
    EXPECT_EQ(refusal(a) == "<ok>", c.ok) << c.instruction.size() << "/" << c.source.size();
  }
}

TEST_F(CardStartTest, LocalQueueDuplicateAndWriteBack) {
  auto a = args();
  a.images = std::vector<std::string>{"/a.png", "/b.png"};
  a.visual_profile = WorkflowVisualProfile{"p1", 3};
  auto prepared = prepare_card_start(deps_, a);
  ASSERT_TRUE(prepared) << error_text(prepared);
  // std::get throws if the start came back as a duplicate reply and not as a prepared start.
  auto& p = std::get<PreparedCardStart>(*prepared);
  auto inbox = agent_ds_inbox_dir(dir_.path());
  EXPECT_EQ(p.card_folder, inbox);
  EXPECT_EQ(p.pending_file, inbox / "pending" / (std::string(kId) + ".json"));
  for (const char* sub : {"results", "archive", "generation-requests", "generation-responses"}) {
    EXPECT_TRUE(fs::is_directory(inbox / sub)) << sub;
  }
  EXPECT_TRUE(fs::is_directory(inbox / "artifacts" / std::string(kId)));
  EXPECT_TRUE(fs::is_directory(dir_ / ".agent-z" / "workspace"));
  auto queued = nlohmann::json::parse(test::read_file(p.pending_file));
  // Picture names are numbered from 1, so the one at index 1 is called 图片 2.
  EXPECT_EQ(queued["images"][1], nlohmann::json({{"path", "/b.png"}, {"name", "图片 2"}}));
  EXPECT_EQ(queued["visualProfileId"], "p1");
  // Stays null until finish_local_card_start writes the outcome.
  EXPECT_EQ(queued["delivery"], nullptr);
  // The visual profile goes into text alone; message must stay free of it.
  EXPECT_EQ(queued["message"].get<std::string>().find("视觉"), std::string::npos);
  EXPECT_TRUE(queued["text"].get<std::string>().ends_with("必须保持：构图=留白"));
  // The session id follows from workspace, project and node and not from the request id, so later
  // requests of one card meet in the same session.
  EXPECT_EQ(queued["targetSessionId"], *new_card_session_id(p.workspace_text, {kProject, kNode}));

  auto reply = finish_local_card_start(*deps_.env, p, false, std::nullopt, std::nullopt, "未送达");
  // The path goes into the expected JSON without escaping, so the comparison holds for folders
  // without quotes or backslashes in their names.
  EXPECT_EQ(
      serialize_agent_ds_delivery_result(reply),
      R"({"path":")" + p.pending_file.string() +
          R"(","sessionId":null,"sessionTitle":null,"autoDelivered":false,"notice":"未送达"})");
  EXPECT_EQ(nlohmann::json::parse(test::read_file(p.pending_file))["delivery"],
            nlohmann::json::parse(R"({"sessionId":null,"delivered":false,"notice":"未送达"})"));

  // A second start of the id is a no-op with the duplicate notice.
  auto before = test::read_file(p.pending_file);
  // These arguments lack the images and the profile of the first start. The id alone makes it a
  // duplicate, and the queued file must not change by a byte.
  auto again = prepare_card_start(deps_, args());
  ASSERT_TRUE(again);
  auto dup = std::get<AgentDsDeliveryResult>(*again);
  EXPECT_EQ(dup.notice, "请求已投递，等待原请求结果；未重复发送");
  EXPECT_FALSE(dup.auto_delivered);
  EXPECT_EQ(test::read_file(p.pending_file), before);

  // An archived copy takes the write-back; a write-back that fails still replies.
  test::write_file(p.archive_file, "{}");
  // The pending file still exists beside the archived one, and the update must land in the
  // archived copy.
  auto delivered = finish_local_card_start(*deps_.env, p, true, "s-1", "标题", std::nullopt);
  EXPECT_TRUE(delivered.auto_delivered);
  EXPECT_EQ(delivered.session_title, "标题");
  EXPECT_EQ(nlohmann::json::parse(test::read_file(p.archive_file))["delivery"]["sessionId"], "s-1");
  // With the archive gone the write-back has to use the pending file, and a plain file in place of
  // its folder makes that write fail.
  fs::remove(p.archive_file);
  fs::remove_all(inbox / "pending");
  test::write_file(inbox / "pending", "a file where the folder was");
  EXPECT_TRUE(finish_local_card_start(*deps_.env, p, true, "s-1", std::nullopt, std::nullopt)
                  .auto_delivered);
}

TEST(CardSessionId, PythonRecomputesIt) {
  if (!test::have_python3()) GTEST_SKIP() << "python3 missing";
  // The braces and capitals stay in the expected hash input, so the id must be built from the
  // scope as given and not from a normalised UUID.
  WorkflowSessionScope scope{"{0F8FAD5B-D9CB-469F-A165-70867728950E}", kNode};
  // The quote, the control byte and the non-ASCII character exercise JSON escaping. The text must
  // not hold a newline, because the Python side splits its input into exactly three parts.
  std::string ws =
      "/home/u/.local/share/com.quorvelle.desktop/.agent-z/work\"space\x01\xe5\x9b\xbe";
  auto id = new_card_session_id(ws, scope);
  ASSERT_TRUE(id);
  // The id is a fixed prefix plus the SHA-256 hex of a compact JSON array, hashed as UTF-8 with
  // non-ASCII characters left unescaped.
  auto py = test::run_python3(
      "import sys, json, hashlib\n"
      "ws, p, n = sys.stdin.read().split('\\n')\n"
      "t = json.dumps([ws, p, n], separators=(',', ':'), ensure_ascii=False)\n"
      "print('session-quorvelle-' + hashlib.sha256(t.encode('utf-8')).hexdigest(), end='')\n",
      ws + "\n" + scope.project_id + "\n" + scope.node_id);
  EXPECT_EQ(*id, py);
  EXPECT_EQ(*new_card_session_id(ws, scope), *id);
  // Changing the node alone must give another session.
  EXPECT_NE(*new_card_session_id(ws, {scope.project_id, kProject}), *id);
}

// One golden prompt per purpose × transport × sessionGeneration; paths stand as {CARD} and
// {EXE}. QV_UPDATE_GOLDENS=1 writes them.
TEST_F(CardStartTest, PromptGoldens) {
  // Planning is refused behind a closed gate, so its golden cases need it open.
  gate_open_ = true;
  struct Case {
    const char* file;
    std::optional<std::string> purpose;
    std::optional<std::string> transport;
    bool session_generation;
  } cases[] = {
      {"text-edit.local.txt", std::nullopt, std::nullopt, false},
      {"planning.local.txt", "planning", std::nullopt, false},
      {"planning-v2.local.txt", "planning-v2", "local-ds", false},
      {"agent-text.local.plain.txt", "agent-text", std::nullopt, false},
      {"agent-text.local.session.txt", "agent-text", std::nullopt, true},
      {"agent-text.codex.plain.txt", "agent-text", "codex-cli", false},
      {"agent-text.codex.session.txt", "agent-text", "codex-cli", true},
  };
  auto golden_dir = fs::path(QV_SOURCE_DIR) / "tests/fixtures/virid_od_prompts";
  int n = 0;
  for (const auto& c : cases) {
    // A new app folder for each case keeps earlier requests out. It lasts until the end of the
    // loop body, so the card folder still exists when its path is resolved below.
    test::ScratchDir app;
    deps_.app_data = app.path();
    auto a = args();
    // One digit keeps the length of the id; from a tenth further case on, the number would need
    // two digits and lengthen it.
    a.request_id =
        std::string(kId).substr(0, 12) + std::to_string(n++) + std::string(kId).substr(13);
    a.purpose = c.purpose;
    a.transport = c.transport;
    a.session_generation = c.session_generation;
    auto prepared = prepare_card_start(deps_, a);
    ASSERT_TRUE(prepared) << c.file << error_text(prepared);
    auto& p = std::get<PreparedCardStart>(*prepared);
    std::string text = p.record.text;
    auto replace_all = [&](const std::string& from, const std::string& to) {
      // The search resumes behind the inserted text, so a replacement that contained the searched
      // text could not loop forever.
      for (auto at = text.find(from); at != std::string::npos;
           at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    };
    // canonical throws unless the folder exists, which prepare_card_start has seen to. This step
    // must come before {ID}: a folder path that contains the request id would no longer match
    // afterwards.
    replace_all(fs::canonical(p.card_folder).string(), "{CARD}");
    replace_all(a.request_id, "{ID}");
    replace_all("/opt/quorvelle/quorvelle_desktop", "{EXE}");
    // The variable counts as set with any value, even 0 or an empty one. Such a run overwrites the
    // stored prompts and compares nothing with them.
    if (std::getenv("QV_UPDATE_GOLDENS")) {
      test::write_file(golden_dir / c.file, text);
    } else {
      EXPECT_EQ(text, test::read_file(golden_dir / c.file)) << c.file;
    }
    // `message` is the prompt alone: the visual section only joins `text` of agent-text.
    if (c.purpose == std::optional<std::string>("agent-text")) {
      // args() names no visual profile, and the two texts must differ for agent-text all the same.
      EXPECT_NE(p.record.text, p.record.message);
    } else {
      EXPECT_EQ(p.record.text, p.record.message);
    }
  }
}

}  // namespace
}  // namespace qv::core::local_agents::virid_od
