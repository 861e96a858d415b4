// Starting unified agent runs against the fake backend: the refusal order, the manifest bytes and
// what is sent, and the clean-up after each kind of failure.
#include "core/agent_runs/unified_start.h"

#include "core/agent_runs/agent_run_cloud.h"
#include "core/file_workspace/restore_record.h"
#include "support/ids.h"

namespace qv::core::agent_runs {
namespace {

using nlohmann::json;
using test::agent_reply;
using test::AgentRunObject;
using test::text_of;

// Fixture for starts against the scripted backend. The peers it hands out write into the prepared
// and events lists, which keep growing until a test clears them, and args() gives a request that
// passes every check, so a test changes just the part it is about.
class UnifiedStart : public AgentRunCloud {
 protected:
  // These are the ids that args() refers to; without them a start would be refused for a missing
  // project, thread or asset.
  void SetUp() override {
    lib.add_project("p1");
    lib.add_thread("p1", "t1");
    lib.add_asset("a1");
    lib.add_asset("a2");
  }

  AgentStartPeers peers() {
    return {
        .cloud = *cloud,
        .prepare =
            [this](std::filesystem::path path) -> boost::asio::awaitable<Result<std::string>> {
          // The path is a by-value parameter, so the coroutine frame owns its copy and does not
          // depend on the caller's.
          prepared.push_back(path.filename().string());
          co_return "jpeg-of-" + path.filename().string();
        },
        .emit = [this](std::string_view name,
                       const json& payload) { events.emplace_back(std::string(name), payload); }};
  }

  // The prompt has blanks around it and the two tokens are written with and without "@", so one
  // plain start also covers trimming and token matching. An empty list gives a start without
  // pictures.
  CloudAgentStartArgs args(std::vector<std::string> assets = {"a1", "a2"}) {
    CloudAgentStartArgs a;
    a.intent_prompt = "  make @one like @two  ";
    for (std::size_t i = 0; i < assets.size(); ++i) {
      a.references.push_back({.node_id = std::nullopt,
                              .asset_id = assets[i],
                              .prompt_token = i == 0 ? "one" : "@two"});
    }
    a.project_id = "p1";
    a.thread_id = "t1";
    a.html_options = HtmlLayoutOptions{900, 700, 1, "full_page_and_slices", 900, 0, "opaque"};
    return a;
  }

  // Runs the coroutine to its end, so rows, requests and events are all in place when this
  // returns. The peers are new for each start, but they record into the same lists.
  Result<CloudAgentRunRecord> start(CloudAgentStartArgs a) {
    return run(start_cloud_agent_run(lib.db(), peers(), std::move(a)));
  }

  // A create reply with one slot per picture, in the order given.
  json create_reply(std::vector<std::uint64_t> ordinals = {1, 2}) {
    // Each upload address carries its ordinal, so a test can tell from the path alone which slot a
    // picture went to, whatever order the slots were listed in.
    json slots = json::array();
    for (auto n : ordinals) {
      slots.push_back(
          {{"ordinal", n}, {"uploadUrl", backend().upload_url("img" + std::to_string(n))}});
    }
    return {{"runId", "r1"},
            {"conversationId", "conv1"},
            {"agentRuntime", "vantrel"},
            {"budgetCredits", 12.5},
            {"uploadUrl", backend().upload_url("manifest")},
            {"inputUploads", slots}};
  }

  test::FakeCloudBackend& backend() { return account.backend(); }
  // The query names no launch, so it is meant for a canvas with a single prompt card; the tests
  // that start repeatedly empty the canvas before each start.
  std::string prompt_status() {
    return lib.text(
        "SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE kind='prompt'");
  }
  // Joins name and status into one text per event, with "?" where a payload has no status, so the
  // whole sequence can be compared at once.
  std::vector<std::string> statuses_announced() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) {
      out.push_back(name + ":" + payload.value("status", std::string("?")));
    }
    return out;
  }

  std::vector<std::string> prepared;
  // Payloads are stored as copies, because the callback gets them only by reference.
  std::vector<std::pair<std::string, json>> events;
};

// Several cases break more than one rule, and the expected message then shows which check comes
// first.
TEST_F(UnifiedStart, RefusalsComeInOrderAndLeaveNothingBehind) {
  // The second file is missing in all the cases, so each earlier refusal also proves that its
  // check runs before the files are read.
  lib.exec("UPDATE assets SET store_path='/nowhere/a2.png' WHERE id='a2'");
  struct Case {
    std::function<void(CloudAgentStartArgs&)> change;
    std::string want;
  };
  // The old skill outranks a bad runtime, the runtime outranks a missing thread, and the thread
  // outranks too many pictures. The long prompt near the end is exactly 4000 characters, so it
  // passes and the start gets as far as the missing file.
  const std::vector<Case> cases = {
      {[](auto& a) {
         a.skill_id = "quorvelle-html-layout-render";
         a.agent_runtime = "x";
       },
       "旧 Agent 模式已停止新建，请使用统一 Agent；已有任务仍可继续处理"},
      {[](auto& a) {
         // The runtime is compared exactly: upper case is refused here, and a trailing blank in
         // the next case.
         a.agent_runtime = "VANTREL";
         a.thread_id.reset();
       },
       "新 Agent 任务必须使用 VANTREL runtime"},
      {[](auto& a) { a.agent_runtime = "vantrel "; }, "新 Agent 任务必须使用 VANTREL runtime"},
      {[](auto& a) {
         // Grows the list from two to nine, one above the limit of eight. The missing thread is
         // still what gets reported.
         a.references.resize(9, CloudAgentReferenceRequest{a.references[0]});
         a.thread_id.reset();
       },
       "新 Agent Run 必须归属于项目画板中的创作线程"},
      {[](auto& a) { a.references.resize(9, CloudAgentReferenceRequest{a.references[0]}); },
       "Agent 最多处理 8 张参考图"},
      {[](auto& a) { a.html_options.reset(); }, "统一 Agent HTML 输出参数缺失"},
      {[](auto& a) {
         // Three faults at once: the viewport is reported before the unknown mode, and both come
         // before the project is looked up.
         a.html_options->viewport_width = 10;
         a.html_options->capture_mode = "poster";
         a.project_id = "gone";
       },
       "HTML 排版视口或背景参数无效"},
      {[](auto& a) { a.text_rewrite = AgentTextRewrite{"rewrite me"}; },
       "文本改写需要 1–16000 字原文，不支持图片或视觉规范输入"},
      {[](auto& a) {
         // With the pictures gone and no visual profile set, only the length, one character over
         // the limit, can cause the refusal.
         a.references.clear();
         a.text_rewrite = AgentTextRewrite{std::string(16001, 'x')};
       },
       "文本改写需要 1–16000 字原文，不支持图片或视觉规范输入"},
      {[](auto& a) { a.project_id = ""; }, "当前项目不存在"},
      {[](auto& a) { a.visual_profile_id = "vp-missing"; }, "视觉设定不存在"},
      {[](auto& a) { a.ratio = "16:10"; }, "Agent 画面比例无效"},
      {[](auto& a) { a.intent_prompt = "   "; }, "Agent 意图须为 1–4000 个字符"},
      {[](auto& a) { a.references[0].asset_id = "nope"; },
       "参考图不在素材库中，请先入库再启动 Agent"},
      {[](auto& a) { a.intent_prompt = std::string(4000, 'g'); }, "参考图 a2 的本地文件不存在"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case changes a fresh request, so no change carries over into the next.
    auto a = args();
    cases[i].change(a);
    auto r = start(std::move(a));
    EXPECT_EQ(r ? "<ok>" : text_of(r.error()), cases[i].want) << i;
  }
  // A refused start has sent no action and written neither a card nor a run.
  EXPECT_TRUE(actions().empty());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cloud_agent_runs"), 0);
  EXPECT_TRUE(events.empty());
  // Only the case that failed on the second file prepared the first.
  EXPECT_EQ(prepared, std::vector<std::string>{"a1.png"});
}

TEST_F(UnifiedStart, SendsTheManifestItHashedAndEachPictureToItsOwnSlot) {
  // Slots listed in reverse: each picture still goes to its ordinal.
  script({agent_reply(create_reply({2, 1})), agent_reply({{"ok", true}}),
          AgentRunObject("queued").run_field("id", "r1").reply()});
  // The three scripted replies answer create, enqueue and get, in that order.
  auto r = start(args());
  ASSERT_TRUE(r.has_value()) << text_of(r.error());

  const auto sent = actions();
  ASSERT_EQ(sent.size(), 3u);
  const json& create = sent[0];
  const std::string launch = stored("creative_launch_id");
  // The idempotency key is built from the launch id that is also stored with the run, so request
  // and row can be matched.
  EXPECT_EQ(create["idempotencyKey"], "desktop-unified-agent-" + launch);
  // The prompt arrives trimmed, with each token replaced by the position of its picture.
  EXPECT_EQ(create["goal"], "make @图1 like @图2");
  EXPECT_EQ(create["inputCount"], 2);
  EXPECT_EQ(create["agentRuntime"], "vantrel");
  EXPECT_EQ(create["imageProvider"], "cloud");
  EXPECT_EQ(create["skillId"], "quorvelle-unified-agent");
  // What was not chosen is left out of the request entirely, not sent as null.
  EXPECT_FALSE(create.contains("ratio"));
  EXPECT_FALSE(create.contains("visualProfile"));
  EXPECT_EQ(sent[1], (json{{"action", "enqueue"}, {"runId", "r1"}}));
  EXPECT_EQ(sent[2]["action"], "get");
  // The body goes out with its keys in byte order.
  const auto raw = backend().requests_to(test::agent_run_path()).front().body;
  // The json type keeps object keys sorted, so dumping the parsed body again gives the same bytes
  // only if it was sent compact and in key order.
  EXPECT_EQ(raw, create.dump());

  const auto uploads = backend().uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_TRUE(uploads[0].path.ends_with("manifest"));
  // The hash announced at create must match the bytes uploaded later, so the manifest has to be
  // final before the first request and must not change afterwards.
  EXPECT_EQ(uploads[0].sha256, create["inputManifestHash"]);
  EXPECT_EQ(uploads[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(uploads[0].headers.at("x-upsert"), "true");
  // The account's authorization does not go along to the upload address.
  EXPECT_FALSE(uploads[0].headers.contains("authorization"));
  EXPECT_TRUE(uploads[1].path.ends_with("img1"));
  // What is uploaded is the output of the preparation step, not the stored file: the hash is that
  // of the text the fixture returned for a1.png.
  EXPECT_EQ(uploads[1].sha256, file_workspace::sha256_hex("jpeg-of-a1.png"));
  EXPECT_EQ(uploads[1].headers.at("content-type"), "image/jpeg");
  EXPECT_TRUE(uploads[2].path.ends_with("img2"));

  EXPECT_EQ(r->status, "queued");
  EXPECT_EQ(stored("status"), "queued");
  EXPECT_EQ(stored("reference_asset_ids"), R"(["a1","a2"])");
  // The last two announcements carry the same status, and both are expected: a repeated status is
  // not held back.
  EXPECT_EQ(statuses_announced(),
            (std::vector<std::string>{"creative://changed:uploading", "creative://changed:queued",
                                      "creative://changed:queued"}));
}

TEST_F(UnifiedStart, ManifestHasItsMembersInOrderAndOnlyThoseThatApply) {
  // The smallest manifest: the empty reference list is still written, while the ratio, the rewrite
  // and the slice sizes are absent. The exact text is compared because the hash is taken over
  // these bytes, so a different member order would change it.
  HtmlLayoutOptions o{900, 700, 1, "viewport", std::nullopt, std::nullopt, "opaque"};
  UnifiedManifestFields f{.goal = "g", .html_output = o};
  EXPECT_EQ(build_unified_agent_manifest(f),
            R"({"schemaVersion":1,"goal":"g","references":[],"htmlOutput":{"viewport":)"
            R"({"widthCssPx":900,"heightCssPx":700,"deviceScaleFactor":1},"capture":)"
            R"({"mode":"viewport"},"background":"opaque"}})");
  // The source text keeps its outer blanks, unlike the prompt, which is trimmed.
  f.text_rewrite = AgentTextRewrite{" 原文 "};
  f.ratio = "1:1";
  f.html_output.capture_mode = "full_page_and_slices";
  f.html_output.slice_height = 900;
  // An overlap of 0 is a set value and has to appear in the manifest, unlike an empty one.
  f.html_output.overlap = 0;
  // The first two pictures have equal content: they share a hash but need separate artifact ids,
  // so an id cannot be derived from the content alone.
  f.references = format_image_ref_list({"abc", "abc", "d"});
  // Parsing sorts the members, so from here on only the values are checked, not their order.
  const auto m = json::parse(build_unified_agent_manifest(f));
  EXPECT_EQ(m["textRewrite"], (json{{"source", " 原文 "}}));
  EXPECT_EQ(m["ratio"], "1:1");
  EXPECT_EQ(
      m["htmlOutput"]["capture"],
      (json{{"mode", "full_page_and_slices"}, {"sliceHeightCssPx", 900}, {"overlapCssPx", 0}}));
  const auto& refs = m["references"];
  ASSERT_EQ(refs.size(), 3u);
  // Tokens and ordinals count from 1, so the entry at index 2 is the third picture.
  EXPECT_EQ(refs[2]["token"], "@图3");
  EXPECT_EQ(refs[2]["ordinal"], 3);
  EXPECT_EQ(refs[0]["sha256"], refs[1]["sha256"]);
  EXPECT_NE(refs[0]["artifactId"], refs[1]["artifactId"]);
  EXPECT_TRUE(qv::ids::parse_uuid(refs[0]["artifactId"].get<std::string>()));
  EXPECT_EQ(refs[0]["artifactId"].get<std::string>().size(), 36u);
  // Index 14 is the version digit of a UUID, after eight digits, a dash, four digits and another
  // dash; 4 marks a random one.
  EXPECT_EQ(refs[0]["artifactId"].get<std::string>()[14], '4');
  EXPECT_EQ(refs[0]["bytes"], 3);
}

TEST_F(UnifiedStart, AnOversizedManifestIsRefusedBeforeAnythingIsDrawnOrSent) {
  auto a = args({});
  // A text rewrite gets past the check for missing layout options, which would refuse an ordinary
  // start.
  a.html_options.reset();
  // Each text passes its own limit; four-byte characters make the two together too large.
  std::string wide;
  // 4000 characters of four bytes are 16000 bytes, and the source below adds 64000, so the
  // manifest has to hold about 80000 bytes although both texts are within their character limits.
  for (int i = 0; i < 4000; ++i) wide += "\U0001F600";
  a.intent_prompt = wide;
  std::string source;
  for (int i = 0; i < 16000; ++i) source += "\U0001F600";
  a.text_rewrite = AgentTextRewrite{source};
  auto r = start(std::move(a));
  EXPECT_EQ(r ? "<ok>" : text_of(r.error()), "统一 Agent 输入清单过大");
  EXPECT_TRUE(actions().empty());
  // The size is checked before the prompt card is drawn, so no card is left to clean up.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes"), 0);
}

// How much is undone depends on the point reached. Without a usable run id and conversation id
// there is no row, and the launch is marked failed. Once both are known, a row exists and a cancel
// is sent. After a successful enqueue, a failed refresh no longer fails the start.
TEST_F(UnifiedStart, EachFailureCleansUpAsFarAsTheRunGot) {
  struct Case {
    std::string name;
    std::vector<test::ScriptedReply> replies;
    std::string error;
    std::string row;            // status of the stored row, "" for none
    std::string prompt;         // the launch's prompt card status
    std::string last_action;    // the last action sent
    bool failed_event = false;  // {status: failed, threadId} was emitted
  };
  // Each broken reply differs from the good one in a single member, so the error can be traced to
  // it.
  json no_run = create_reply();
  no_run.erase("runId");
  json number_conv = create_reply();
  number_conv["conversationId"] = 7;
  json upper = create_reply();
  upper["agentRuntime"] = "VANTREL";
  json no_slots = create_reply();
  no_slots.erase("inputUploads");
  json short_slots = create_reply({1});
  json twice = create_reply({2, 2});
  json float_ordinal = create_reply();
  // A float equal to 1 is still not accepted as an ordinal, so the first picture finds no slot.
  float_ordinal["inputUploads"][0]["ordinal"] = 1.0;
  // The row becomes cancelled only when the cancel reply says so. If the cancel is refused,
  // answered with "cancelling" or given no scripted reply, the row stays at cancel_requested. With
  // ordinal 2 listed twice the count is right, but picture 1 has no address.
  const std::vector<Case> cases = {
      {"create refused",
       {test::agent_error(500, "boom")},
       "cloud: boom",
       "",
       "failed",
       "create",
       true},
      {"no runId",
       {agent_reply(no_run)},
       "cloud: 创建统一 Agent Run 未返回 runId",
       "",
       "failed",
       "create",
       true},
      {"conversationId not text",
       {agent_reply(number_conv)},
       "cloud: 创建统一 Agent Run 未返回 conversationId",
       "",
       "failed",
       "create",
       true},
      {"runtime not locked",
       {agent_reply(upper), agent_reply({{"status", "cancelled"}})},
       "cloud: 统一 Agent Run 未锁定为 VANTREL runtime",
       "cancelled",
       "cancelled",
       "cancel"},
      {"no slot list",
       {agent_reply(no_slots), test::agent_error(500, "down")},
       "cloud: 创建统一 Agent Run 未返回参考图上传清单",
       "cancel_requested",
       "cancel_requested",
       "cancel"},
      {"short slot list",
       {agent_reply(short_slots), agent_reply({{"status", "cancelling"}})},
       "cloud: 统一 Agent 参考图上传清单数量不一致",
       "cancel_requested",
       "cancel_requested",
       "cancel"},
      {"ordinal 2 twice",
       {agent_reply(twice)},
       "cloud: 第 1 张统一 Agent 参考图缺少上传地址",
       "cancel_requested",
       "cancel_requested",
       "cancel"},
      {"ordinal 1.0",
       {agent_reply(float_ordinal)},
       "cloud: 第 1 张统一 Agent 参考图缺少上传地址",
       "cancel_requested",
       "cancel_requested",
       "cancel"},
      {"enqueue refused",
       {agent_reply(create_reply()), test::agent_error(409, "busy")},
       "cloud: busy",
       "cancel_requested",
       "cancel_requested",
       "cancel"},
      {"refresh fails",
       {agent_reply(create_reply()), agent_reply({}), test::agent_error(500, "x")},
       "<ok>",
       "queued",
       "queued",
       "get"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the rows of the previous case must go or they would show up
    // in the status query below.
    lib.exec("DELETE FROM cloud_agent_runs; DELETE FROM canvas_edges; DELETE FROM canvas_nodes;");
    events.clear();
    // The list of sent actions runs on across cases. Its earlier length is needed to prove that
    // this case sent something, and that the last action is not left over from the one before.
    const auto before = actions().size();
    script(c.replies);
    auto r = start(args());
    EXPECT_EQ(r ? "<ok>" : text_of(r.error()), c.error);
    // An aggregate without grouping returns one row even for an empty table, and COALESCE turns
    // its null into "", the mark for no row.
    EXPECT_EQ(lib.text("SELECT COALESCE(MAX(status),'') FROM cloud_agent_runs"), c.row);
    const auto sent = actions();
    ASSERT_GT(sent.size(), before);
    EXPECT_EQ(sent.back()["action"], c.last_action);
    bool failed_event = false;
    for (const auto& [name, payload] : events) {
      // The whole payload has to match, so an event with further members or for another thread
      // does not count.
      failed_event |= payload == json{{"status", "failed"}, {"threadId", "t1"}};
    }
    EXPECT_EQ(failed_event, c.failed_event);
    if (c.prompt == "failed") EXPECT_EQ(prompt_status(), "failed");
  }
}

// The first record can fail with no row (the insert refused) or after its row committed (only
// the canvas projection refused). Only the first leaves no run to draw the card, so only it
// fails the launch; neither reaches an upload.
TEST_F(UnifiedStart, AFirstRecordThatStoredNoRowFailsTheLaunch) {
  struct Case {
    std::string name;
    std::string trigger;
    std::string row;
    bool launch_failed;
  };
  // The first trigger stops the insert into the run table itself; the second lets the row in and
  // stops the later insert of its thread link, which leaves the row at "uploading".
  const std::vector<Case> cases = {
      {"insert refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON cloud_agent_runs "
       "BEGIN SELECT RAISE(ABORT, 'no room'); END;",
       "", true},
      {"projection refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON thread_agent_links "
       "BEGIN SELECT RAISE(ABORT, 'no room'); END;",
       "uploading", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib.exec("DELETE FROM cloud_agent_runs; DELETE FROM canvas_edges; DELETE FROM canvas_nodes;");
    // Set only after the clean-up and dropped at the end of each round, because both cases use the
    // same trigger name and the second must not meet the first one's block.
    lib.exec(c.trigger);
    events.clear();
    const auto before = actions().size();
    // One reply is enough, since no request beyond create is expected.
    script({agent_reply(create_reply())});
    auto r = start(args());
    ASSERT_FALSE(r);
    // The trigger's own text has to reach the caller, which shows that the start failed for the
    // intended reason.
    EXPECT_NE(text_of(r.error()).find("no room"), std::string::npos) << text_of(r.error());
    EXPECT_EQ(lib.text("SELECT COALESCE(MAX(status),'') FROM cloud_agent_runs"), c.row);
    const auto sent = actions();
    // Exactly one more action, so neither an enqueue nor a cancel follows, even where a row was
    // stored.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back()["action"], "create");
    EXPECT_TRUE(backend().uploads().empty());
    bool failed_event = false;
    for (const auto& [name, payload] : events) {
      failed_event |= payload == json{{"status", "failed"}, {"threadId", "t1"}};
    }
    EXPECT_EQ(failed_event, c.launch_failed);
    // Compared as two booleans, so the card must be failed in the first case and must not be
    // failed in the second.
    EXPECT_EQ(prompt_status() == "failed", c.launch_failed) << prompt_status();
    lib.exec("DROP TRIGGER refuse;");
  }
}

TEST_F(UnifiedStart, BudgetComesFromTheReplyWithNullKept) {
  struct Case {
    // The optional separates a reply without the member from one that carries an explicit null,
    // which a plain json value could not do.
    std::optional<json> budget;  // none: the member is left out
    json want;
  };
  // A missing budget becomes 30, while null and even text are stored as they came: the value's
  // type is not checked.
  const Case cases[] = {{std::nullopt, 30}, {json(nullptr), json(nullptr)}, {"ten", "ten"}};
  for (const auto& c : cases) {
    lib.exec("DELETE FROM cloud_agent_runs; DELETE FROM canvas_edges; DELETE FROM canvas_nodes;");
    json reply = create_reply();
    // The standard reply carries 12.5, which has to go first or the case without a budget would
    // not be tested.
    reply.erase("budgetCredits");
    if (c.budget) reply["budgetCredits"] = *c.budget;
    // The refresh is made to fail, so the returned snapshot is still the one built from the create
    // reply and not a fetched one.
    script({agent_reply(reply), agent_reply({}), test::agent_error(500, "x")});
    auto r = start(args());
    ASSERT_TRUE(r.has_value()) << text_of(r.error());
    EXPECT_EQ(r->snapshot["run"]["budget_credits"], c.want);
    EXPECT_TRUE(r->snapshot["run"]["visual_profile_id"].is_null());
    EXPECT_EQ(r->snapshot["run"]["skill_version"], "0.1.0");
  }
}

}  // namespace
}  // namespace qv::core::agent_runs
