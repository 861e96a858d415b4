/*
 * Checks how an image or video request is taken in: how a provider id is classified, how command
 * arguments decode, what is written down for diagnostics, and which requests validation refuses
 * and with what text. Arguments start as the JSON of minimal(), go through decode() and are then
 * changed field by field. The Validation fixture takes them through two steps in a fixed order:
 * open_generation_attempt gives the attempt id that validate_generation_request is then called
 * with. The steps of one test share one database, so a task or attempt stored early in a test is
 * still there for its later checks.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "common/generation_records.h"
#include "common/providers.h"
#include "common/test_library.h"
#include "core/agent_ds/visual_rules.h"
#include "core/generation/generation_request.h"
#include "core/generation/task_store.h"
#include "lib/dispatcher.h"
#include "support/ids.h"

namespace qv::core::generation {
namespace {

using nlohmann::json;
using test::kProviders;

// Wraps the JSON in a call context and lets it decode its own arguments, so the tests see the same
// error a command would get. Failures come back as a Result, not as an exception.
Result<CreateImageArgs> decode(const json& args) {
  lib::CallContext ctx("codex_create_image", lib::CallArgs{args}, "main", nullptr, nullptr);
  return ctx.args<CreateImageArgs>();
}

// The base that the decode tests alter. Dropping referenceImages or nulling jobId makes it fail,
// as RefusalsNameTheKey shows. The job id "J" is also the one VisualProfileTurns stores a task
// under, so requests built from here meet that task.
json minimal() {
  return {{"prompt", "一只猫"}, {"referenceImages", json::array()}, {"jobId", "J"}};
}

// What an id is follows the engines the table declares; one left out names nothing, and its
// empty prefixes match no id.
TEST(ProviderClassification, ByTheDeclaredEngines) {
  using C = ProviderClasses;
  // A table with a single engine: ids that the full table recognises must come out as a plain C{}
  // here.
  const ProviderTable codex_only({kProviders.of(EngineKind::kCodex)});
  struct Case {
    const ProviderTable* table;
    std::optional<std::string> provider;
    // The medium is part of the answer: the same cloud image id is multi_capable when asked for an
    // image and loses that flag when asked for a video.
    bool video;
    C want;
  } cases[] = {
      {&kProviders, std::nullopt, false, C{.codex = true}},
      {&kProviders, "codex", false, C{.codex = true}},
      {&kProviders, "default", false, C{.codex = true}},
      {&kProviders, "codex-cli", false, C{}},
      {&kProviders, "Codex", false, C{}},
      {&kProviders, "", false, C{}},
      {&kProviders, "jimeng", true,
       C{.dreamina = true, .dreamina_own_id = true, .multi_capable = true}},
      {&kProviders, "dreamina", false, C{.dreamina = true, .multi_capable = true}},
      {&kProviders, "quorvelle-cloud-image_hd", false, C{.cloud = true, .multi_capable = true}},
      {&kProviders, "quorvelle-cloud-image_hd", true, C{.cloud = true}},
      {&kProviders, "quorvelle-cloud-video_seedance25_720p", true,
       C{.cloud = true, .seedance = true}},
      {&codex_only, std::nullopt, false, C{.codex = true}},
      {&codex_only, "jimeng", true, C{}},
      {&codex_only, "quorvelle-cloud-video_seedance25_720p", true, C{}},
      {&codex_only, "", false, C{}},
  };
  // Rows name only the flags they expect to be set; the others keep their defaults and take part
  // in the comparison too.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_provider(*c.table, c.provider, c.video), c.want)
        << c.provider.value_or("<none>") << (c.table == &codex_only ? " (Codex only)" : "");
  }
}

// Each optional argument may arrive in more than one JSON shape, and these shapes must decode to
// the same value.
TEST(CreateImageArgsDecode, OptionalShapesAndNulls) {
  const VideoOptions vo{"text2video", "seedance", 5, "720p"};
  auto as_object = minimal();
  as_object["videoOptions"] = {{"kind", "text2video"},
                               {"model_version", "seedance"},
                               {"duration", 5},
                               {"video_resolution", "720p"}};
  as_object["creativeRelation"] = "branch";
  auto as_array = minimal();
  // The positional form: the four values stand in the order of the VideoOptions fields, without
  // their names.
  as_array["videoOptions"] = {"text2video", "seedance", 5, "720p"};
  // This builds the object {"branch": null}, a variant written as a key with an empty payload,
  // which must equal the plain string "branch" used above.
  as_array["creativeRelation"] = {{"branch", nullptr}};
  for (const auto& args : {as_object, as_array}) {
    auto a = decode(args);
    ASSERT_TRUE(a) << format_app_error(a.error());
    EXPECT_EQ(a->video_options, vo);
    EXPECT_EQ(a->creative_relation, CreativeRelation::kBranch);
  }

  // null is absent, including for the members with a default.
  auto nulls = minimal();
  for (const char* k : {"count", "media", "transparent", "exactReferences", "videoOptions",
                        "referenceNodeIds", "creativeRelation", "internalAgent"}) {
    nulls[k] = nullptr;
  }
  auto a = decode(nulls);
  ASSERT_TRUE(a) << format_app_error(a.error());
  // Comparing with the decoded minimal request covers every nulled key at once: a null must give
  // exactly what leaving the key out gives.
  EXPECT_EQ(*a, *decode(minimal()));
  // An absent count stays absent and is not turned into 1, so later code can tell "not given" from
  // a number.
  EXPECT_EQ(a->count, std::nullopt);

  // Inside the list a null is an element of its own, unlike a null for the whole key: ["n1", null]
  // keeps length 2, so the positions of the ids do not shift.
  auto ids = minimal();
  ids["referenceNodeIds"] = {"n1", nullptr};
  EXPECT_EQ(decode(ids)->reference_node_ids,
            (std::vector<std::optional<std::string>>{"n1", std::nullopt}));
}

// A refusal must begin with the top-level argument at fault, even when the cause lies deeper.
TEST(CreateImageArgsDecode, RefusalsNameTheKey) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* key;
    const char* detail;
  };
  const Case cases[] = {
      {"direct relation", [](json& a) { a["creativeRelation"] = "direct"; }, "creativeRelation",
       "unknown variant `direct`"},
      {"missing references", [](json& a) { a.erase("referenceImages"); }, "referenceImages",
       "referenceImages"},
      {"null job id", [](json& a) { a["jobId"] = nullptr; }, "jobId", ""},
      {"negative count", [](json& a) { a["count"] = -1; }, "count", "-1"},
      {"unknown video option",
       [](json& a) {
         // The four known members plus one extra: an unknown member is an error and is not
         // ignored. The message names videoOptions as the key and fps only as the detail.
         a["videoOptions"] = {{"kind", "k"},
                              {"model_version", "m"},
                              {"duration", 5},
                              {"video_resolution", "r"},
                              {"fps", 24}};
       },
       "videoOptions", "unknown field `fps`"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that one row's change cannot reach the next.
    auto args = minimal();
    c.change(args);
    auto a = decode(args);
    ASSERT_FALSE(a) << c.name;
    const auto text = format_app_error(a.error());
    EXPECT_TRUE(text.starts_with(std::string("invalid args `") + c.key + "`")) << c.name << text;
    // An empty detail is found in any text, so the null job id row checks the key alone.
    EXPECT_NE(text.find(c.detail), std::string::npos) << c.name << ": " << text;
  }
}

// Compares the whole dumped text, so a key that is added, dropped or renamed fails the test. The
// keys are expected in alphabetical order, and unset values appear as null instead of being left
// out.
TEST(DiagnosticRequest, ExactlyTheRequestKeysAbsentAsNull) {
  auto args = *decode(minimal());
  args.video_options = VideoOptions{"text2video", "m", 5, "720p"};
  args.count = 2;
  // A list holding one empty id must be written as [null], not as [] or null.
  args.reference_node_ids = std::vector<std::optional<std::string>>{std::nullopt};
  // Set on purpose although the expected text has no such key: the field must not leak into the
  // diagnostics.
  args.visual_profile_id = "not a request key";
  const auto r = diagnostic_request(args);
  EXPECT_EQ(
      r.dump(),
      R"({"count":2,"exactReferences":null,"jobId":"J","media":null,"parentAssetPath":null,)"
      R"("parentNodeId":null,"projectId":null,"prompt":"一只猫","promptRaw":null,"provider":null,)"
      R"("ratio":null,"referenceImages":[],"referenceNodeIds":[null],"sessionId":null,)"
      R"("threadId":null,"transparent":null,"turnKey":null,"videoOptions":{"duration":5,)"
      R"("kind":"text2video","model_version":"m","video_resolution":"720p"}})");
}

// A library with two projects, each with a thread of its own. Thread U exists but belongs to Q,
// which makes "wrong project" a different case from "no such thread".
class Validation : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project("P");
    lib.add_project("Q");
    lib.add_thread("P", "T");
    lib.add_thread("Q", "U");
  }
  // A request that passes validation as it stands, so a refusal in a test comes from what that
  // test changed.
  CreateImageArgs base() {
    auto a = *decode(minimal());
    a.project_id = "P";
    a.thread_id = "T";
    return a;
  }
  // Opens an attempt and validates against it. The arguments are taken by value, so a caller can
  // validate the same request several times; they are moved only after the attempt has been opened
  // from them.
  Result<ValidatedRequest> validate(CreateImageArgs a) {
    auto attempt = open_generation_attempt(lib.db(), a);
    EXPECT_TRUE(attempt) << format_app_error(attempt.error());
    return validate_generation_request(lib.db(), kProviders, *attempt, std::move(a));
  }
  test::TestLibrary lib;
};

// Several rows break more than one rule at once, and the expected text tells which check must come
// first. The order of the checks is therefore part of what is tested, as the user sees only the
// first refusal.
TEST_F(Validation, RefusalsInOrderWithTheirTexts) {
  using Change = std::function<void(CreateImageArgs&)>;
  const VideoOptions vo{"text2video", "m", 5, "720p"};
  const std::string seedance = "quorvelle-cloud-video_seedance25_pro";
  struct Case {
    const char* name;
    Change change;
    const char* want;  // "" passes
  };
  const Case cases[] = {
      {"plain codex image", [](auto&) {}, ""},
      {"unknown media before all else",
       [](auto& a) {
         // Count and project are wrong as well, yet the text about the medium must win.
         a.media = "audio";
         a.count = 9;
         a.project_id.reset();
       },
       "不支持的生成媒体类型"},
      {"video without options even on jimeng",
       [](auto& a) {
         // A count of 3 would be refused for a video too; the missing options must be reported
         // before it.
         a.media = "video";
         a.provider = "jimeng";
         a.count = 3;
       },
       "请选择方舟或即梦 Seedance 2.5 视频参数"},
      {"video options on a cloud image id",
       [&](auto& a) {
         a.media = "video";
         a.provider = "quorvelle-cloud-image_hd";
         a.video_options = vo;
       },
       "请选择方舟或即梦 Seedance 2.5 视频参数"},
      {"video on dreamina alias",
       [&](auto& a) {
         // The same options get past this check under the id of the "two videos" row, where only
         // the count is refused. The alias is accepted for images, as "three on dreamina" shows,
         // but not for video.
         a.media = "video";
         a.provider = "dreamina";
         a.video_options = vo;
       },
       "请选择方舟或即梦 Seedance 2.5 视频参数"},
      {"image carrying video options before the count",
       [&](auto& a) {
         // Two faults again: the options that do not belong to an image are reported ahead of the
         // count of 9.
         a.video_options = vo;
         a.count = 9;
       },
       "图片生成不能携带视频参数"},
      {"five images",
       [](auto& a) {
         // This engine does take several images, so only the upper limit can refuse here. The
         // limit is inclusive: 5 fails, and 4 passes in a row below.
         a.provider = "jimeng";
         a.count = 5;
       },
       "每次最多生成 4 张图片"},
      {"four on codex", [](auto& a) { a.count = 4; },
       "当前生成引擎不支持多张，请改用即梦或 Quorvelle Cloud"},
      {"four on jimeng",
       [](auto& a) {
         a.provider = "jimeng";
         a.count = 4;
       },
       ""},
      {"three on dreamina",
       [](auto& a) {
         a.provider = "dreamina";
         a.count = 3;
       },
       ""},
      {"four on any cloud id",
       [](auto& a) {
         // The bare prefix, with no model after it, is enough to count as a cloud id.
         a.provider = "quorvelle-cloud";
         a.count = 4;
       },
       ""},
      {"count zero passes", [](auto& a) { a.count = 0; }, ""},
      {"two videos",
       [&](auto& a) {
         a.media = "video";
         a.provider = "jimeng";
         a.video_options = vo;
         a.count = 2;
       },
       "视频生成暂不支持一次多张"},
      {"seedance video",
       [&](auto& a) {
         a.media = "video";
         a.provider = seedance;
         a.video_options = vo;
       },
       ""},
      {"transparent cloud image",
       [](auto& a) {
         a.provider = "quorvelle-cloud-fast";
         a.transparent = true;
       },
       ""},
      {"transparent codex", [](auto& a) { a.transparent = true; },
       "透明图层仅即梦或 Quorvelle Cloud 生图支持"},
      {"transparent video on jimeng",
       [&](auto& a) {
         a.media = "video";
         a.provider = "jimeng";
         a.video_options = vo;
         a.transparent = true;
       },
       "透明图层仅即梦或 Quorvelle Cloud 生图支持"},
      {"no project", [](auto& a) { a.project_id.reset(); },
       "新生成任务必须归属于项目画板中的创作线程"},
      {"no thread on jimeng",
       [](auto& a) {
         a.provider = "jimeng";
         a.thread_id.reset();
       },
       "新生成任务必须归属于项目画板中的创作线程"},
      {"agent thread missing",
       [](auto& a) {
         a.internal_agent = true;
         a.thread_id = "nope";
       },
       "Agent 所属创作线程不存在"},
      {"agent thread of another project",
       [](auto& a) {
         // The thread exists, but under project Q, while the request says P. The next row sends
         // the same mismatch without internal_agent and passes, so this comparison applies to
         // agent turns alone.
         a.internal_agent = true;
         a.thread_id = "U";
       },
       "Agent 生图项目与线程不匹配"},
      {"foreign thread is not checked for user turns", [](auto& a) { a.thread_id = "U"; }, ""},
      {"unknown profile", [](auto& a) { a.visual_profile_id = "nope"; }, "视觉设定不存在"},
  };
  for (const auto& c : cases) {
    auto a = base();
    // A job id per row, so that no two rows ask about the same job.
    a.job_id = ids::new_ulid();
    c.change(a);
    auto v = validate(a);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(v) << c.name << ": " << format_app_error(v.error());
    } else {
      // ASSERT, because the lines after it read the error, which an accepted request does not
      // have.
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().kind(), AppError::Kind::Other) << c.name;
      EXPECT_EQ(format_app_error(v.error()), c.want) << c.name;
    }
  }
  // Validation only judges: whether a row passed or was refused, no task is queued and no
  // diagnostic row leaves the validation phase.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM task_queue"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM generation_diagnostics WHERE phase != 'validation'"),
            0);
}

// A request that already carries a diagnostic id continues that attempt; without one a new row is
// written, holding the text of diagnostic_request.
TEST_F(Validation, AttemptOpenedOnlyWithoutDiagnosticId) {
  auto a = base();
  auto opened = open_generation_attempt(lib.db(), a);
  ASSERT_TRUE(opened) << format_app_error(opened.error());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM generation_diagnostics"), 1);
  EXPECT_EQ(lib.text("SELECT request_json FROM generation_diagnostics"),
            diagnostic_request(a).dump());
  a.diagnostic_id = *opened;
  // The given id comes back unchanged, and the count below stays at 1.
  EXPECT_EQ(open_generation_attempt(lib.db(), a), *opened);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM generation_diagnostics"), 1);

  // A validation against an attempt that does not exist fails before any check.
  a.media = "audio";
  auto v = validate_generation_request(lib.db(), kProviders, "missing", a);
  ASSERT_FALSE(v);
  // The medium is wrong too, and its check is the first of the request checks. A different text
  // therefore shows that the attempt was looked up earlier still.
  EXPECT_NE(format_app_error(v.error()), "不支持的生成媒体类型");
}

// A missing turn key is replaced by a new ULID, while a given one is kept as it is, even when it
// is no ULID.
TEST_F(Validation, TurnKeyGivenOrNew) {
  auto a = base();
  EXPECT_TRUE(ids::is_ulid(validate(a)->turn_key));
  a.turn_key = "given";
  EXPECT_EQ(validate(a)->turn_key, "given");
}

// Adds one confirmed visual profile with a single rule, to test how a request's profile and the
// capsule of an already stored job work together.
class VisualProfileTurns : public Validation {
 protected:
  void SetUp() override {
    Validation::SetUp();
    auto conn = lib.db().lock();
    // The profile goes in before the rule that names it. It belongs to no project, and requests of
    // project P can still use it.
    for (const auto* sql :
         {"INSERT INTO project_visual_profiles (id, project_id, source_folder_id, name, "
          "version, status, summary, source_scope_hash, source_count, source_payload, "
          "content_themes, created_at, confirmed_at, extractor) VALUES ('VP', NULL, 'F', 'n', "
          "4, 'confirmed', 's', 'h', 1, '[]', '[]', 100, 100, 'local_baseline')",
          "INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity, "
          "confidence) VALUES ('r1', 'VP', 'palette', '暖色', 'must', 1)"}) {
      auto r = conn.execute(sql);
      ASSERT_TRUE(r) << format_app_error(r.error());
    }
  }
  // A stored job of id "J" carrying `capsule`.
  void store_job(const core::visual_profile::VisualProfileCapsule& capsule) {
    // The id must equal the jobId of minimal(), as that is how validation finds this task for the
    // request.
    auto job = test::make_job("J", 100);
    job.visual_profile = capsule;
    test::insert_task(lib.db(), "J", "generation", test::job_payload(job), "done", 100);
  }
};

// Goes through three states of the task queue: no stored job, a job with the current capsule, and
// a job with a different one. Once a job is stored, its capsule decides, and a request may not
// swap it.
TEST_F(VisualProfileTurns, StoredJobKeepsItsCapsule) {
  auto loaded = core::visual_profile::load_confirmed_visual_profile_capsule(lib.db(), "VP");
  ASSERT_TRUE(loaded) << format_app_error(loaded.error());
  auto other = *loaded;
  // Stands for another version of the profile: same content, but a hash and version that do not
  // match what VP loads as.
  other.hash = std::string(64, 'b');
  other.version = 9;

  auto first = base();
  first.visual_profile_id = "VP";
  auto v = validate(first);
  ASSERT_TRUE(v) << format_app_error(v.error());
  EXPECT_EQ(v->capsule, *loaded);
  EXPECT_EQ(v->applied_prompt, core::agent_ds::visual_rule_labels("一只猫", *loaded));
  // Guards the line above: if the labels added nothing to the prompt, that comparison would pass
  // without proving anything.
  EXPECT_NE(v->applied_prompt, "一只猫");

  store_job(*loaded);
  EXPECT_EQ(validate(first)->capsule, *loaded) << "same hash passes";
  EXPECT_EQ(validate(base())->capsule, *loaded) << "no profile keeps the stored one";

  // The next job is stored under the same id, so the first has to go.
  lib.exec("DELETE FROM task_queue");
  store_job(other);
  // Without a profile in the request the stored capsule is used as it is, although VP now loads as
  // something else.
  EXPECT_EQ(validate(base())->applied_prompt, core::agent_ds::visual_rule_labels("一只猫", other));
  // Here the request names VP, whose hash differs from the stored one, so it is refused instead of
  // changing the look halfway through a job.
  auto switched = validate(first);
  ASSERT_FALSE(switched);
  EXPECT_EQ(format_app_error(switched.error()), "进行中的生成会话不能切换视觉设定版本；请新建会话");
}

}  // namespace
}  // namespace qv::core::generation
