// Starting agent runs and running their local tasks through the dispatcher: the argument errors
// of the start, a start with real JPEG references against the fake backend, and a local task
// made by the fake Codex CLI.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/cloud_agent_fixture.h"
#include "common/agent_run_rows.h"
#include "common/digest.h"
#include "common/pictures.h"
#include "fakes/codex/codex_sandbox.h"
#include "support/json_write.h"

namespace qv::commands {
namespace {

using nlohmann::json;

// Starts from one complete set of valid arguments, which a test either breaks in a single place or
// sends as it stands.
class CloudAgentStart : public CloudAgentFixture {
 protected:
  // The two references differ on purpose: one token is written bare as "a", the other as "@b" with
  // a null nodeId, while the prompt says "@a" and "@b". Both spellings have to match their mention
  // in the prompt, which the successful start checks through the rewritten goal.
  json start_args() {
    return {{"intentPrompt", "把 @a 和 @b 合成海报"},
            {"references",
             json::array({{{"assetId", "j1"}, {"promptToken", "a"}},
                          {{"assetId", "j2"}, {"promptToken", "@b"}, {"nodeId", nullptr}}})},
            {"projectId", "p1"},
            {"threadId", "t1"},
            {"imageProvider", "codex"},
            {"htmlOptions",
             {{"viewportWidth", 900},
              {"viewportHeight", 700},
              {"deviceScaleFactor", 1},
              {"captureMode", "full_page_and_slices"},
              {"sliceHeight", 900},
              {"overlap", 0},
              {"background", "opaque"}}}};
  }
};

// Each case damages one argument of an otherwise valid call, so the refusal can be put down to
// that argument. The messages are compared whole, which makes their exact wording part of what
// callers may rely on.
TEST_F(CloudAgentStart, ArgumentsThatDoNotReadRefuseTheCallBeforeAnything) {
  const std::string pre = "invalid args `";
  struct Case {
    std::function<void(json&)> change;
    std::string want;
  };
  // The two array cases expect a length error rather than a type error, because a struct may also
  // be given as a sequence of its fields. An empty array is then 0 of 1 elements for textRewrite,
  // and a one-element array is 1 of 7 for preferenceCapsule.
  const std::vector<Case> cases = {
      {[](json& a) { a.erase("references"); },
       "invalid args `references` for command `cloud_agent_start`: command cloud_agent_start "
       "missing required key references"},
      {[](json& a) { a["references"] = nullptr; },
       "invalid args `references` for command `cloud_agent_start`: invalid type: null, expected "
       "a sequence"},
      {[](json& a) {
         // The known field source is present too, so the extra field is the one thing left to
         // refuse.
         a["textRewrite"] = {{"source", "x"}, {"tone", "calm"}};
       },
       "invalid args `textRewrite` for command `cloud_agent_start`: unknown field `tone`, "
       "expected `source`"},
      {[](json& a) { a["textRewrite"] = json::array(); },
       "invalid args `textRewrite` for command `cloud_agent_start`: invalid length 0, expected "
       "struct AgentTextRewrite with 1 element"},
      {[](json& a) { a["htmlOptions"]["deviceScaleFactor"] = 1.5; },
       "invalid args `htmlOptions` for command `cloud_agent_start`: invalid type: floating point "
       "`1.5`, expected u8"},
      {[](json& a) { a["preferenceCapsule"] = json::array({1}); },
       "invalid args `preferenceCapsule` for command `cloud_agent_start`: invalid length 1, "
       "expected struct PreferenceCapsule with 7 elements"},
      {[](json& a) { a["imageProvider"] = 3; },
       "invalid args `imageProvider` for command `cloud_agent_start`: invalid type: integer `3`, "
       "expected a string"},
      // Read, then refused by the start itself.
      {[](json& a) { a["agentRuntime"] = "VANTREL"; }, "新 Agent 任务必须使用 VANTREL runtime"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Built anew in each round, because the changes are not undone and would otherwise pile up
    // from case to case.
    json a = start_args();
    cases[i].change(a);
    auto r = test::call(dispatcher_, "cloud_agent_start", a);
    EXPECT_FALSE(r.ok) << i;
    EXPECT_EQ(r.value(), cases[i].want) << i;
  }
  // Checked once after the loop, so it covers all the cases together, including the last one,
  // whose arguments can be read but whose runtime is refused. No run may have been created for any
  // of them.
  EXPECT_TRUE(account_.backend().requests_to(test::agent_run_path()).empty());
}

// Follows one start from end to end: the create request, the upload of the manifest and both
// pictures, the stored row and the events sent to the app. The references are files on disk, so
// their bytes are really read and sent.
TEST_F(CloudAgentStart, StartsWithRealJpegReferences) {
  for (const char* id : {"j1", "j2"}) {
    const auto path = lib_.dir() / (std::string(id) + ".jpg");
    // The digit of the id is the third argument, 1 for "j1" and 2 for "j2", so the two files are
    // not made from the same input.
    test::write_file(path, test::photo_bytes(640, 480, id[1] - '0', test::ImageFormat::Jpeg));
    lib_.add_asset_at(id, path);
  }
  auto& backend = account_.backend();
  // The slots are listed with ordinal 2 before ordinal 1. An upload that paired pictures with
  // slots by position instead of by ordinal would fail the path check below.
  json slots = json::array({{{"ordinal", 2}, {"uploadUrl", backend.upload_url("in-2")}},
                            {{"ordinal", 1}, {"uploadUrl", backend.upload_url("in-1")}}});
  // The replies follow the order of the requests: the create call gets the run id and the upload
  // addresses, the next call gets a plain ok, and the last gets the queued run. The run object is
  // given the id run-9 so that it agrees with the create reply.
  script({test::agent_reply({{"runId", "run-9"},
                             {"conversationId", "conv-9"},
                             {"agentRuntime", "vantrel"},
                             {"uploadUrl", backend.upload_url("manifest")},
                             {"inputUploads", slots}}),
          test::agent_reply({{"ok", true}}),
          test::AgentRunObject("queued").run_field("id", "run-9").reply()});
  auto r = test::call(dispatcher_, "cloud_agent_start", start_args());
  ASSERT_TRUE(r.ok) << r.text;
  const json reply = r.value();
  EXPECT_EQ(reply["runId"], "run-9");
  EXPECT_EQ(reply["status"], "queued");

  const json create = json::parse(backend.requests_to(test::agent_run_path()).at(0).body);
  // The mentions are renumbered by the order of the references: j1 with token "a" becomes 图1, and
  // j2 with token "@b" becomes 图2.
  EXPECT_EQ(create["goal"], "把 @图1 和 @图2 合成海报");
  const auto uploads = backend.uploads();
  ASSERT_EQ(uploads.size(), 3u);
  // The manifest goes up first. Its hash was already in the create request, whose reply carried
  // the upload address, so the bytes sent afterwards must still be the ones that were hashed.
  EXPECT_EQ(uploads[0].sha256, create["inputManifestHash"]);
  // Index 0 is the manifest, so i doubles as the ordinal: uploads[1] must have gone to in-1 and
  // uploads[2] to in-2.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(uploads[i].complete);
    EXPECT_TRUE(uploads[i].path.ends_with("in-" + std::to_string(i)));
    EXPECT_EQ(uploads[i].headers.at("content-type"), "image/jpeg");
  }
  // The launch id is made during the start and is not known beforehand, so it is read back from
  // the row. The idempotency key must be built from that same stored id.
  const std::string launch = lib_.text("SELECT creative_launch_id FROM cloud_agent_runs");
  EXPECT_EQ(create["idempotencyKey"], "desktop-unified-agent-" + launch);
  EXPECT_EQ(lib_.text("SELECT status FROM cloud_agent_runs"), "queued");
  const std::string stored = lib_.text("SELECT snapshot_json FROM cloud_agent_runs");
  // Parsing and dumping again gives compact text with sorted keys. Equality therefore means the
  // snapshot was stored in just that form, without extra spaces or another key order.
  EXPECT_EQ(stored, json::parse(stored).dump());
  std::vector<std::string> statuses;
  for (const auto& e : app_.events()) {
    if (e.name == "creative://changed") statuses.push_back(e.payload.value("status", ""));
  }
  // Order and repeats both count: queued is expected twice, and one event more or less fails the
  // test. An event without a status would show up here as an empty string.
  EXPECT_EQ(statuses, (std::vector<std::string>{"uploading", "queued", "queued"}));
}

// Runs the same task twice. The upload fails the first time, so the second call has to deliver the
// picture already made instead of starting the CLI again.
TEST_F(CloudAgentStart, ALocalTaskIsMadeByTheCodexCliOnceAndDelivered) {
  test::CodexSandbox box;
  box.set_env("FAKE_CODEX_IMAGES", "s/out.png");
  lib_.add_asset("ref1");
  test::insert_run(lib_, {.status = "awaiting_local_task",
                          .reference_asset_ids = R"(["ref1"])",
                          .project_id = std::nullopt,
                          .thread_id = std::nullopt,
                          .launch_id = std::nullopt});
  json run = test::AgentRunObject("awaiting_local_task").json();
  // Both calls are shown this same pending task with call id c1, which makes the second a retry
  // and not a new task.
  run["pendingLocalTask"] = {{"callId", "c1"},
                             {"provider", "codex"},
                             {"prompt", "变成蓝色"},
                             {"inputs", json::array({{{"stepId", "ref-1"}}})}};
  auto& backend = account_.backend();
  // Scripts a single failure for this upload name. The first call uses it up, and the second
  // call's upload goes through.
  backend.script_upload("lt", {{.status = 500}});
  // Two replies are enough here, the run and an upload address, because the call ends at the
  // failed upload and reports no completion.
  script({test::agent_reply(run), test::agent_reply({{"uploadUrl", backend.upload_url("lt")}})});
  auto first = test::call(dispatcher_, "cloud_agent_execute_local_task", json{{"runId", "r1"}});
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.value(), "cloud: 本机 CLI 生图结果上传失败（HTTP 500）");

  // The retry asks for the run and an upload address again, then reports completion, which gets
  // the empty reply, and finally reads the run, which is now running.
  script({test::agent_reply(run), test::agent_reply({{"uploadUrl", backend.upload_url("lt")}}),
          test::agent_reply({}), test::AgentRunObject("running").reply()});
  auto second = test::call(dispatcher_, "cloud_agent_execute_local_task", json{{"runId", "r1"}});
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_EQ(second.value()["status"], "running");
  // The fake CLI ran once in all; its picture went up twice, the same bytes both times.
  const auto records = box.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0]["stdin"].get<std::string>().starts_with("$imagegen\n"));
  const auto uploads = backend.uploads();
  // The attempt answered with HTTP 500 is counted as well, so its bytes can be compared with those
  // of the retry.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].sha256, uploads[1].sha256);
  const auto actions = test::agent_run_actions(backend);
  EXPECT_EQ(actions.back()["action"], "get");
  // Completion is reported just before the closing get, and the hash it names must be that of the
  // bytes that were uploaded.
  EXPECT_EQ(actions[actions.size() - 2]["action"], "local_task_complete");
  EXPECT_EQ(actions[actions.size() - 2]["sha256"], uploads[1].sha256);
}

// What the real Codex provider makes of the fake CLI's answers (two pictures, none, a failure
// longer than the report allows, a file that is no picture, one past the size limit): each is
// reported to the service with its code and at most 500 characters, and nothing stays in the cache.
TEST_F(CloudAgentStart, CodexCliAnswersThatAreNoSinglePictureAreReportedAsFailures) {
  const auto text_file = lib_.dir() / "not-a-picture.png";
  // The name ends in .png but the content is text, so the refusal has to come from looking at the
  // bytes.
  test::write_file(text_file, "just some text, no picture");
  const auto big_file = lib_.dir() / "big.png";
  std::string big = test::photo_bytes(32, 32, 1, test::ImageFormat::Png);
  // 20u << 20 is 20971520 bytes, so this file is one byte over 20 MiB. It still begins as a real
  // PNG, and the error expected for it is about size, not about an invalid picture.
  big.resize((20u << 20) + 1, '\0');
  test::write_file(big_file, big);
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string error;  // its start, for the long failure
  };
  const std::vector<Case> cases = {
      {"two pictures",
       {{"FAKE_CODEX_IMAGES", "s/a.png,s/b.png"}},
       "codex 必须返回且只能返回一张图片，实际为 2 张"},
      {"no picture",
       {{"FAKE_CODEX_IMAGES", ""}},
       "codex: codex 未生成图片 | codex 没有返回文字，也没有在 generated_images 中写入图片"},
      {"600-character failure",
       {{"FAKE_CODEX_IMAGES", ""},
        {"FAKE_CODEX_EXIT", "1"},
        {"FAKE_CODEX_STDERR", std::string(600, 'e')}},
       "codex: codex 执行失败（exit code: 1） | stderr: eeee"},
      {"not a picture",
       {{"FAKE_CODEX_IMAGES", "s/a.png"}, {"FAKE_CODEX_IMAGE_FILE", text_file.string()}},
       "codex 结果不是有效的图片文件"},
      {"20 MiB + 1",
       {{"FAKE_CODEX_IMAGES", "s/a.png"}, {"FAKE_CODEX_IMAGE_FILE", big_file.string()}},
       "codex 结果超出产物大小上限"},
  };
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes, which have the form
  // 10xxxxxx. "图" takes three bytes, two of them continuations, and counts as 1.
  const auto scalars = [](const std::string& text) {
    return std::count_if(text.begin(), text.end(),
                         [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
  };
  lib_.add_asset("ref1");
  test::insert_run(lib_, {.status = "awaiting_local_task",
                          .reference_asset_ids = R"(["ref1"])",
                          .project_id = std::nullopt,
                          .thread_id = std::nullopt,
                          .launch_id = std::nullopt});
  json run = test::AgentRunObject("awaiting_local_task").json();
  auto& backend = account_.backend();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A new sandbox for each case keeps one case's variables out of the next and lets the count of
    // one CLI run below apply to this case alone.
    test::CodexSandbox box;
    for (const auto& [name, value] : c.env) box.set_env(name, value);
    // The call id changes with each round, c0 to c4, so every case is a separate task on the same
    // run.
    run["pendingLocalTask"] = {{"callId", "c" + std::to_string(i)},
                               {"provider", "codex"},
                               {"prompt", "变成蓝色"},
                               {"inputs", json::array({{{"stepId", "ref-1"}}})}};
    script(
        {test::agent_reply(run), test::agent_reply({}), test::AgentRunObject("running").reply()});
    // The backend's list of actions grows over all the cases. With its old size n, this case's
    // three requests are at n, n + 1 and n + 2, and the failure report is the middle one.
    const auto before = test::agent_run_actions(backend).size();
    auto r = test::call(dispatcher_, "cloud_agent_execute_local_task", json{{"runId", "r1"}});
    EXPECT_FALSE(r.ok) << r.text;
    const std::string error = r.value().get<std::string>();
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    const auto sent = test::agent_run_actions(backend);
    ASSERT_EQ(sent.size(), before + 3);
    const json& report = sent[before + 1];
    EXPECT_EQ(report["action"], "local_task_fail");
    EXPECT_EQ(report["errorCode"], "codex_local_failed");
    const std::string safe = report["safeMessage"];
    // The first 500 characters of the error, whole characters only.
    EXPECT_TRUE(error.starts_with(safe)) << safe;
    // A short error must be reported whole and a longer one cut at exactly 500 characters.
    // Together with the prefix check this also rules out a cut inside a multi-byte character.
    EXPECT_EQ(scalars(safe), std::min<std::ptrdiff_t>(scalars(error), 500));
    EXPECT_EQ(box.records().size(), 1u);
    const auto cache = lib_.root() / "agent-local-results";
    // Passes when the folder was never made and also when it exists but is empty.
    EXPECT_FALSE(std::filesystem::exists(cache) && !std::filesystem::is_empty(cache));
  }
}

}  // namespace
}  // namespace qv::commands
