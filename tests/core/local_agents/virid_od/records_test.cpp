/*
 * Covers the base the other card code rests on: which request ids are valid, which folder a card
 * uses, and how delivery records are written, read back and fail. Records go through a temporary
 * file that is renamed over the target, and the failure test breaks each stage of that path in
 * turn. The last test checks the shape of two start arguments, which may come as objects or as
 * arrays.
 */
#include "core/local_agents/virid_od/records.h"

#include <gtest/gtest.h>

#include "core/local_agents/virid_od/folders.h"
#include "support/files.h"
#include "support/json_write.h"
#include "tests/common/error_text.h"
#include "tests/common/faulty_file_env.h"
#include "tests/common/scratch_dir.h"
#include "tests/core/local_agents/virid_od/request_ids.h"

namespace qv::core::local_agents::virid_od {
namespace {
namespace fs = std::filesystem;
using test::error_text;

using testing::kId;

TEST(ViridOdFolders, RequestIdRule) {
  // A valid id is 13 digits, a hyphen and a hyphenated UUID in either case, with nothing after it.
  // The braced entry keeps the full length, since the braces replace the first and last hex digit,
  // so a length check alone would let it through.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(kId), true},
      {"1734300000000-0F8FAD5B-D9CB-469F-A165-70867728950E", true},  // upper-case hex
      {"173430000000-0f8fad5b-d9cb-469f-a165-70867728950e", false},  // 12 digits
      {"1734300000000-0f8fad5bd9cb469fa16570867728950e", false},     // UUID without hyphens
      {"1734300000000_0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"1734300000000-0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"173430000000a-0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"1734300000000-{f8fad5b-d9cb-469f-a165-70867728950}", false},
      {"1734300000000-0f8fad5b-d9cb-469f-a165-70867728950e/", false},
      {"../../../../etc/passwd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_request_id(c.id), c.ok) << c.id;
    // The path builder applies the same rule, so an id with slashes or dots is refused before it
    // becomes part of a path.
    auto file = agent_ds_request_file("/card", c.id, "results");
    EXPECT_EQ(error_text(file), c.ok ? "<ok>" : "Virid OD 工作流请求标识无效") << c.id;
    // Dereferenced only for accepted ids, as a failed result holds no value.
    if (c.ok) EXPECT_EQ(*file, fs::path("/card/results") / (c.id + ".json"));
  }
}

TEST(ViridOdFolders, CardFolderIsTheCodexFolderOnlyWhenItExists) {
  test::ScratchDir app;
  auto inbox = app.path() / ".agent-z" / "ds-inbox";
  EXPECT_EQ(agent_ds_inbox_dir(app.path()), inbox);
  EXPECT_EQ(agent_ds_workspace_dir(app.path()), app.path() / ".agent-z" / "workspace");
  // Nothing has been created yet: without a folder of its own the card falls back to the shared
  // inbox.
  EXPECT_EQ(*find_card_folder(app.path(), kId), inbox);
  // The mere presence of this directory switches the answer; the lookup itself has not created it.
  fs::create_directories(inbox / "codex" / std::string(kId));
  EXPECT_EQ(*find_card_folder(app.path(), kId), inbox / "codex" / std::string(kId));
  EXPECT_EQ(error_text(find_card_folder(app.path(), "x")), "Virid OD 工作流请求标识无效");
}

// `must`, `prefer` and the content themes stay empty on purpose of the expected text below, where
// they appear as empty arrays and not as missing keys.
visual_profile::VisualProfileCapsule sample_capsule() {
  visual_profile::VisualProfileCapsule c;
  c.profile_id = "p1";
  c.version = 3;
  c.source_scope_hash = "h";
  c.summary = "s";
  c.avoid = {{"颜色", "荧光", "avoid"}};
  c.hash = "x";
  return c;
}

TEST(ViridOdRecords, RecordFileFormKeepsFieldOrderAndHasNoFinalNewline) {
  test::ScratchDir dir;
  // Three images but two names. The first name is trimmed, the second is blank and the third is
  // absent, and both of the latter become null.
  auto record =
      new_agent_ds_delivery("m", "t", {"/a.png", "/b.png", "/c.png"}, {"  图片 1 ", "   "},
                            std::string("p1"), "2026-12-16T17:00:00.000+00:00");
  record.visual_profile = sample_capsule();
  record.target_session_id = "session-quorvelle-x";
  // Neither `deep` nor `pending` exists, so the writer has to create the parents.
  auto target = dir / "deep" / "pending" / (std::string(kId) + ".json");
  ASSERT_EQ(error_text(serialize_agent_ds_delivery(files::real_file_env(), target, record)),
            "<ok>");
  // Compared as text because comparing parsed JSON would miss a change in key order, indentation
  // or the ending.
  std::string expected = R"({
  "version": 1,
  "kind": "quorvelle-agent-ds-delivery",
  "createdAt": "2026-12-16T17:00:00.000+00:00",
  "visualProfileId": "p1",
  "visualProfile": {
    "schemaVersion": 1,
    "profileId": "p1",
    "version": 3,
    "sourceScopeHash": "h",
    "summary": "s",
    "must": [],
    "prefer": [],
    "avoid": [
      {
        "category": "颜色",
        "value": "荧光",
        "polarity": "avoid"
      }
    ],
    "contentThemes": [],
    "hash": "x"
  },
  "message": "m",
  "text": "t",
  "images": [
    {
      "path": "/a.png",
      "name": "图片 1"
    },
    {
      "path": "/b.png",
      "name": null
    },
    {
      "path": "/c.png",
      "name": null
    }
  ],
  "delivery": null,
  "targetSessionId": "session-quorvelle-x"
})";
  EXPECT_EQ(test::read_file(target), expected);
  // The temporary sibling is gone once it has been renamed over the target.
  EXPECT_FALSE(test::path_present(target.string() + ".tmp"));

  // Read back and written again with an outcome: the same record, the outcome in place.
  auto back = read_agent_ds_delivery(nlohmann::json::parse(test::read_file(target)));
  ASSERT_TRUE(back);
  // Replaces the null that a new record carries, as happens once a delivery attempt has ended.
  back->delivery = DeliveryOutcome{std::nullopt, false, "未送达"};
  ASSERT_TRUE(serialize_agent_ds_delivery(files::real_file_env(), target, *back));
  auto again = nlohmann::json::parse(test::read_file(target));
  EXPECT_EQ(again["delivery"],
            nlohmann::json::parse(R"({"sessionId":null,"delivered":false,"notice":"未送达"})"));
  // The embedded profile must survive the round trip, or recording an outcome would lose it.
  EXPECT_EQ(again["visualProfile"]["avoid"][0]["value"], "荧光");
}

// Two kinds of absence: `visualProfileId` and `delivery` stay as null, while `visualProfile` and
// `targetSessionId` disappear altogether.
TEST(ViridOdRecords, WithoutProfileTheKeysAreLeftOutOrNull) {
  auto record = new_agent_ds_delivery("m", "t", {}, {}, std::nullopt, "now");
  EXPECT_EQ(json::write_compact(agent_ds_delivery_json(record)).value(),
            R"({"version":1,"kind":"quorvelle-agent-ds-delivery","createdAt":"now",)"
            R"("visualProfileId":null,"message":"m","text":"t","images":[],"delivery":null})");
  // In the reply both session fields are kept as null, so its set of keys does not vary.
  AgentDsDeliveryResult reply{"/p", std::nullopt, std::nullopt, false, "n"};
  EXPECT_EQ(
      serialize_agent_ds_delivery_result(reply),
      R"({"path":"/p","sessionId":null,"sessionTitle":null,"autoDelivered":false,"notice":"n"})");
}

TEST(ViridOdRecords, WriterFailuresCarryTheirTexts) {
  test::ScratchDir dir;
  nlohmann::ordered_json v = {{"a", 1}};
  // A bare file name has an empty parent path and is refused before anything is written.
  EXPECT_EQ(error_text(write_card_delivery(files::real_file_env(), "x.json", v)),
            "Virid OD 投递路径无父目录");
  // A regular file where a directory is needed makes the creation fail. Only the prefix is
  // compared, since the rest is the system's own wording.
  test::write_file(dir / "file", "x");
  EXPECT_EQ(
      error_text(write_card_delivery(files::real_file_env(), dir / "file" / "sub" / "a.json", v))
          .rfind("创建 Virid OD 投递目录失败: ", 0),
      0u);
  // The byte 0xff never occurs in valid UTF-8, so nlohmann cannot serialise the string and the
  // failure comes from that stage.
  nlohmann::ordered_json bad = std::string("\xff");
  EXPECT_EQ(error_text(write_card_delivery(files::real_file_env(), dir / "a.json", bad))
                .rfind("序列化 Virid OD 投递失败: ", 0),
            0u);
  test::FaultyFileEnv faulty;
  // Zero writes are let through, so the very first one fails as if the disk were full.
  faulty.fail_writes_after(0, ENOSPC);
  EXPECT_EQ(error_text(write_card_delivery(faulty, dir / "b.json", v)),
            "写出 Virid OD 投递失败: " + IoError::from_errno(ENOSPC).display());
  test::FaultyFileEnv no_rename;
  test::write_file(dir / "c.json", "old");
  // The write succeeds and only the final rename fails, which is the moment when both the old and
  // the new content exist.
  no_rename.fail_renames(EIO, 1);
  EXPECT_EQ(error_text(write_card_delivery(no_rename, dir / "c.json", v)),
            std::string("提交 Virid OD 投递失败: ") + std::strerror(EIO));
  // The old file stays whole; the temporary stays and the next write replaces both.
  EXPECT_EQ(test::read_file(dir / "c.json"), "old");
  EXPECT_TRUE(test::path_present(dir / "c.json.tmp"));
  ASSERT_TRUE(write_card_delivery(files::real_file_env(), dir / "c.json", v));
  EXPECT_EQ(test::read_file(dir / "c.json"), "{\n  \"a\": 1\n}");
  EXPECT_FALSE(test::path_present(dir / "c.json.tmp"));
}

TEST(ViridOdRecords, ScopeAndProfileArguments) {
  auto j = [](const char* s) { return nlohmann::json::parse(s); };
  const char* p = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Braces and capitals on purpose: the reader must return the id as it was written, not in a
  // normalised form.
  const char* n = "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}";
  auto scope = read_session_scope(j(R"({"projectId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                                    R"("nodeId":"{7C9E6679-7425-40DE-944B-E07FC1F90AE7}"})"));
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->project_id, p);
  EXPECT_EQ(scope->node_id, n);
  // The array form is read by position, with the project before the node.
  EXPECT_TRUE(read_session_scope(nlohmann::json::array({p, n})));
  // Both ids are fine here; the extra key `x` alone causes the refusal.
  EXPECT_FALSE(read_session_scope(j(
      R"({"projectId":"0f8fad5b-d9cb-469f-a165-70867728950e","nodeId":"0f8fad5b-d9cb-469f-a165-70867728950e","x":1})")));
  // The shape only: ids that are not UUIDs are the start's own refusal, later.
  auto loose = read_session_scope(nlohmann::json::array({p, "nope"}));
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->node_id, "nope");
  // Covers a missing field, a number, a null, a short array, a nested array, a bare string and an
  // empty object.
  for (const char* bad :
       {R"({"projectId":"x"})", R"({"projectId":"x","nodeId":7})",
        R"({"projectId":null,"nodeId":"y"})", R"(["x"])", R"(["x",["y"]])", R"("x")", R"({})"}) {
    EXPECT_FALSE(read_session_scope(j(bad))) << bad;
  }
  // Unlike the scope, a profile argument tolerates an unknown key.
  auto profile = read_visual_profile_arg(j(R"({"profileId":"a","version":4,"extra":true})"));
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->version, 4);
  // Any sign is accepted at this point, but the version has to be an integer: -2 passes and 1.5
  // does not.
  EXPECT_TRUE(read_visual_profile_arg(j(R"(["a",-2])")));
  EXPECT_FALSE(read_visual_profile_arg(j(R"({"profileId":"a","version":1.5})")));
}

}  // namespace
}  // namespace qv::core::local_agents::virid_od
