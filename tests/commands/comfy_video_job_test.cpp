/*
 * Drives the local video commands against a scripted ComfyUI server and a temporary library. A
 * test sets the server's queue, history and replies, makes a start, status or cancel call, then
 * compares the reply with the job record on disk, the library's tables, the emitted events and the
 * number of posts. The job moves forward when a call looks at the server, so a test changes the
 * queue or history first and calls status afterwards. One rule runs through the job tests: a
 * request id is posted to ComfyUI at most once, whatever happens to the reply.
 */
#include <gtest/gtest.h>

#include <thread>

#include "comfy/comfy_progress.h"
#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/pictures.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "core/comfy/job_record.h"
#include "fakes/comfy_download/account.h"
#include "fakes/comfy_server/comfy_server.h"
#include "net/cloud_access.h"
#include "platform/process.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The request id ties one job together: it is the socket client id, part of the uploaded picture's
// name, the mark in the queue entry's extra data and the key of the record file. Tests that pass
// another spelling expect it to come back to this lower-case form.
const std::string kId = "0f8f1a2e-0000-4000-8000-00000000abcd";

using test::SwitchableAccount;

// Holds a signed-in user, a project with one 320 x 180 picture, and a server that accepts one
// prompt as p1 and shows it pending. That default lets a plain start succeed; a test overrides
// just the routes it cares about.
class ComfyVideoJob : public ::testing::Test {
 protected:
  // Commands are registered before the fields of deps are filled, so they have to reach the
  // library, account and progress registry through the shared deps when a call runs, not copy them
  // at registration.
  ComfyVideoJob() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    app_.deps->db = lib_.shared();
    app_.deps->paths = std::make_shared<core::assets::LibraryPaths>(lib_.paths());
    app_.deps->cloud = account_;
    // Short retry and tick intervals let the progress socket connect and report well inside the
    // waiting loops of the tests.
    app_.deps->comfy_progress = std::make_shared<comfy::ComfyProgressRegistry>(
        runtime_.executor(), comfy::ProgressLimits{.retry = 20ms, .tick = 50ms});
    lib_.add_project("proj");
    lib_.add_asset_at("frame", test::write_photo(lib_.dir() / "frame.jpg", 320, 180, 1));
    comfy_.set("GET", "/object_info", {.body = test::h3_catalogue().dump()});
    comfy_.set("POST", "/upload/image",
               {.body = R"({"name":")" + kId + R"(-first.png","subfolder":"quorvelle"})"});
    comfy_.set("POST", "/prompt", {.body = R"({"prompt_id":"p1","number":1})"});
    // The start reply already depends on this queue: p1 must be pending for the job to read as
    // queued.
    set_queue({}, {"p1"});
    comfy_.set("GET", "/history/p1", {.body = "{}"});
    comfy_.set("GET", "/history?max_items=500", {.body = "{}"});
  }
  // Members are destroyed in reverse order, so the server and dispatcher go before the runtime.
  // Shutting the runtime down first keeps background work from using them after they are gone.
  ~ComfyVideoJob() override { runtime_.shutdown(); }

  // The endpoint carries a trailing slash on purpose: requests still have to hit the scripted
  // paths, so the commands must cope with it.
  json input(const char* prompt = "海浪") const {
    return {{"endpoint", comfy_.endpoint() + "/"},
            {"seconds", 5},
            {"ratio", "16:9"},
            {"resolution", 0.8},
            {"firstFrame", "frame"},
            {"lastFrame", nullptr},
            {"prompt", prompt}};
  }
  // Optional arguments are left out of the JSON when unset, not sent as null, so a start without
  // input really lacks the key.
  test::CallResult call(const std::string& action, std::optional<json> in = std::nullopt,
                        const std::string& id = kId, const std::string& project = "proj",
                        std::optional<std::string> node = std::nullopt) {
    json args = {{"action", action}, {"projectId", project}, {"requestId", id}};
    if (in) args["input"] = *in;
    if (node) args["nodeId"] = *node;
    return test::call(dispatcher_, "comfy_video", args);
  }
  // A queue entry as ComfyUI lists it: number, prompt id, graph, extra data.
  json entry(const std::string& prompt_id) const {
    // The request id in the fourth element is what lets a job without a known prompt id be found
    // again; the prompt id alone would not link the entry to it.
    return json::array({1, prompt_id, json::object(), {{"quorvelle_request_id", kId}}});
  }
  // Replaces the whole queue answer, so a prompt moves from pending to running, or disappears, by
  // calling this again with new lists.
  void set_queue(std::vector<std::string> running, std::vector<std::string> pending) {
    json q = {{"queue_running", json::array()}, {"queue_pending", json::array()}};
    for (auto& p : running) q["queue_running"].push_back(entry(p));
    for (auto& p : pending) q["queue_pending"].push_back(entry(p));
    comfy_.set("GET", "/queue", {.body = q.dump()});
  }
  // ComfyUI ends the prompt with a one-second MP4; returns the file it serves.
  std::filesystem::path finish() {
    // A real file is encoded because the import works on an actual video; its 64 x 48 size also
    // decides the height of the node placed on the canvas.
    const auto video = lib_.dir() / "out.mp4";
    platform::ProcessOptions ff{
        .program = "ffmpeg",
        .args = {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=24", "-t", "1",
                 "-pix_fmt", "yuv420p", video.string()}};
    EXPECT_TRUE(platform::run_process(ff)->status.success());
    comfy_.set("GET", "/view?filename=Quorvelle_00001_.mp4&subfolder=video%2FQuorvelle&type=output",
               {.body = test::read_file(video), .content_type = "video/mp4"});
    // The prompt leaves the queue as its history appears, so a later status call finds the result
    // in the history alone. The two message timestamps, 100 and 350, give the elapsed time of 250
    // ms.
    set_queue({}, {});
    comfy_.set(
        "GET", "/history/p1",
        {.body =
             json{{"p1",
                   {{"status",
                     {{"status_str", "success"},
                      {"completed", true},
                      {"messages",
                       json::array({json::array({"execution_start",
                                                 {{"prompt_id", "p1"}, {"timestamp", 100}}}),
                                    json::array({"execution_success",
                                                 {{"prompt_id", "p1"}, {"timestamp", 350}}})})}}},
                    {"outputs",
                     {{"27",
                       {{"images", json::array({{{"filename", "Quorvelle_00001_.mp4"},
                                                 {"subfolder", "video/Quorvelle"},
                                                 {"type", "output"}}})}}}}}}}}
                 .dump()});
    return video;
  }
  // Reads the file afresh on each call, so assertions see what was stored on disk and not a value
  // held in memory. It dereferences the result unchecked, so a test may call it only once a start
  // has written the record.
  core::comfy::Record record() {
    return *core::comfy::read_comfy_job_record(
        test::read_file(core::comfy::comfy_job_record_path(lib_.root(), kId)));
  }

  test::TestLibrary lib_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
  test::FakeComfyServer comfy_;
  std::shared_ptr<SwitchableAccount> account_ = std::make_shared<SwitchableAccount>();
};

// Joins status and message into one line to compare. A failed call gives its raw text instead,
// which is a JSON string with its quotes, so a failure can't pass for a normal reply.
std::string reply_line(const test::CallResult& r) {
  if (!r.ok) return r.text;
  const auto v = r.value();
  return v["status"].get<std::string>() + " " + v["message"].get<std::string>();
}

TEST_F(ComfyVideoJob, RunsOnceFromStartToAnImportedVideo) {
  auto started = call("start", input());
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_EQ(
      started.text,
      R"({"status":"queued","message":"已加入本机队列","asset":null,"progress":null,"elapsedMs":null})");
  const auto posted = comfy_.requests();
  // The server also recorded the catalogue and upload requests, so the post has to be picked out
  // by its target.
  const auto post = std::find_if(posted.begin(), posted.end(),
                                 [](const auto& r) { return r.target == "/prompt"; });
  ASSERT_NE(post, posted.end());
  const auto body = json::parse(post->body);
  EXPECT_EQ(body["client_id"], kId);
  EXPECT_EQ(body["extra_data"],
            (json{{"quorvelle_request_id", kId}, {"workflow", "10_H3_768p_Turbo8_Review_First"}}));
  // The graph must use the name and subfolder the upload answer gave, joined by a slash, not the
  // local file name.
  EXPECT_EQ(body["prompt"]["5"]["inputs"]["image"], "quorvelle/" + kId + "-first.png");
  EXPECT_EQ(body["prompt"]["9"]["inputs"]["width"], 1216);
  EXPECT_EQ(body["prompt"]["27"]["inputs"]["filename_prefix"], "video/Quorvelle/" + kId);
  EXPECT_TRUE(record().submitted);
  EXPECT_EQ(record().prompt_id, "p1");

  // The same job named in another UUID form posts nothing again.
  auto again = call("start", input(), "{0F8F1A2E-0000-4000-8000-00000000ABCD}");
  EXPECT_EQ(reply_line(again), "queued 已加入本机队列");
  EXPECT_EQ(comfy_.count("POST", "/prompt"), 1);

  // Running, with the stage the socket told.
  set_queue({"p1"}, {});
  // A message sent before the client has connected would reach nobody, so the socket is awaited
  // first.
  ASSERT_TRUE(comfy_.wait_open_sockets(1));
  EXPECT_EQ(comfy_.open_socket_clients(), std::vector<std::string>{kId});
  comfy_.socket_send_text(
      R"({"type":"progress","data":{"node":"14","prompt_id":"p1","value":3,"max":8}})");
  json progress;
  // The socket message arrives on its own time, so status may report null progress for a while.
  // The loop allows 2000 rounds with 5 ms pauses, about 10 seconds, and the status must stay
  // running throughout.
  for (int i = 0; i < 2000 && progress.is_null(); ++i) {
    auto running = call("status");
    ASSERT_EQ(reply_line(running), "running 本机正在生成视频");
    progress = running.value()["progress"];
    if (progress.is_null()) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(progress, (json{{"label", "生成视频"}, {"value", 3.0}, {"max", 8.0}}));

  // Finished: downloaded, imported into the project, announced.
  const auto video = finish();
  // This one status call fetches the file, imports it and writes the asset id and time to the
  // record.
  auto done = call("status");
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_EQ(reply_line(done), "done 视频已生成");
  EXPECT_EQ(done.value()["elapsedMs"], 250);
  const auto asset_id = done.value()["asset"]["id"].get<std::string>();
  EXPECT_EQ(record().asset_id, asset_id);
  EXPECT_EQ(record().elapsed_ms, 250u);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets WHERE source='comfy-h3'"), 1);
  EXPECT_EQ(
      lib_.count("SELECT COUNT(*) FROM project_assets WHERE project_id='proj' AND asset_id='" +
                 asset_id + "'"),
      1);
  // The download kept under the request id must be gone once the library owns the video.
  EXPECT_FALSE(test::path_present(lib_.root() / "comfy-video" / (kId + ".mp4")));
  EXPECT_EQ(test::read_file(done.value()["asset"]["store_path"].get<std::string>()),
            test::read_file(video));
  // Asked again, it answers from the record and announces the asset again.
  EXPECT_EQ(reply_line(call("status")), "done 视频已生成");
  // Two done replies make two announcements, so a window that missed the first still refreshes;
  // the asset itself was counted once above.
  int changed = 0;
  for (const auto& e : app_.events())
    changed += e.name == "library://assets-changed" && e.payload.is_null();
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(comfy_.count("POST", "/prompt"), 1);
}

TEST_F(ComfyVideoJob, ARunFromACardIsListedUntilItEndsAndItsVideoIsPlacedBesideTheCardOnce) {
  // The card sits at 40,80 and is 260 wide; the position expected for the output further down is
  // worked out from these numbers.
  lib_.exec(
      "INSERT INTO creative_threads (id,project_id,title,origin,archived_at,created_at,updated_at) "
      "VALUES ('t1','proj','t','direct',NULL,1,1);"
      "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,"
      "width,height,z_index,position_locked,hidden_at,created_at,updated_at) VALUES "
      "('card','proj','t1','prompt',NULL,NULL,'{\"schema_version\":1,\"text\":\"t\"}',40,80,"
      "260,148,3,0,NULL,1,1);");
  auto runs = [&] {
    return test::call(dispatcher_, "comfy_video_runs", json{{"projectId", "proj"}});
  };
  ASSERT_EQ(runs().text, "[]");
  ASSERT_TRUE(call("start", input(), kId, "proj", "card").ok);
  EXPECT_EQ(record().node, "card");
  // The input comes back exactly as it was given, including the endpoint's trailing slash.
  EXPECT_EQ(runs().value(),
            json::array({{{"requestId", kId}, {"nodeId", "card"}, {"input", input()}}}));
  // Another project's page, or another account's, sees none of it.
  EXPECT_EQ(test::call(dispatcher_, "comfy_video_runs", json{{"projectId", "other"}}).text, "[]");
  account_->set_user("user-2");
  EXPECT_EQ(runs().text, "[]");
  // The owner has to be restored before the status calls below, since a job refuses another user.
  account_->set_user("user-1");

  finish();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(reply_line(call("status")), "done 视频已生成");
  EXPECT_EQ(runs().text, "[]");
  // Both status calls saw the end; the video lies once beside the card, linked from it (a 64 x 48
  // video: 142.5 tall at the card's width, plus its caption).
  EXPECT_EQ(lib_.text("SELECT role||' '||thread_id||' '||x||','||y||' '||width||'x'||height||' '||"
                      "(asset_id=(SELECT id FROM assets WHERE source='comfy-h3')) FROM "
                      "canvas_nodes WHERE id='" +
                      kId + "-out-0'"),
            "output t1 372.0,80.0 190.0x172.5 1");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM canvas_nodes WHERE kind='asset'"), 1);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM canvas_edges WHERE id='" + kId +
                       "-produced-0' AND from_node_id='card' AND kind='produced'"),
            1);
  // Every window heard each call (the start, both ends), and the canvas change with each end.
  std::vector<std::string> heard;
  for (const auto& e : app_.events()) {
    if (e.name == "comfy://video-changed") {
      EXPECT_EQ(e.payload["nodeId"], "card");
      EXPECT_EQ(e.payload["requestId"], kId);
      heard.push_back(e.payload["reply"]["status"]);
    }
    if (e.name == "creative://changed") heard.push_back("canvas");
  }
  // The canvas change comes before the done message, so a window that reacts to done can already
  // find the node.
  EXPECT_EQ(heard, (std::vector<std::string>{"queued", "canvas", "done", "canvas", "done"}));
}

TEST_F(ComfyVideoJob, RefusedSubmissionStaysFailed) {
  // The refusal is a definite answer, unlike a lost reply: the failure is stored and a later
  // status repeats it. The server's JSON is quoted in compact form, without the spaces it was sent
  // with.
  comfy_.set("POST", "/prompt",
             {.status = 400, .body = R"({"error": {"type": "prompt_outputs_failed_validation"}})"});
  auto started = call("start", input());
  EXPECT_FALSE(started.ok);
  const std::string text =
      R"(ComfyUI 拒绝生成（400 Bad Request）：{"error":{"type":"prompt_outputs_failed_validation"}})";
  EXPECT_EQ(started.text, json(text).dump());
  EXPECT_EQ(reply_line(call("status")), "failed " + text);
  EXPECT_EQ(record().failure, text);
}

TEST_F(ComfyVideoJob, ALostSubmissionReplyIsFoundAgainByItsRequestId) {
  comfy_.set("POST", "/prompt", {.raw = ""});
  auto started = call("start", input());
  EXPECT_FALSE(started.ok);
  EXPECT_TRUE(json::parse(started.text).get<std::string>().starts_with("提交结果未知："))
      << started.text;
  // Submitted without a prompt id means the post may or may not have arrived. From here the job
  // can only be searched for, by the request id in the queue entry.
  EXPECT_TRUE(record().submitted);
  EXPECT_FALSE(record().prompt_id);
  set_queue({}, {"p7"});
  EXPECT_EQ(reply_line(call("status")), "queued 已加入本机队列");
  EXPECT_EQ(record().prompt_id, "p7");
  // A prompt missing from both queue and history is reported as unknown, not failed, because it
  // may still exist; posting again could generate the video twice.
  set_queue({}, {});
  comfy_.set("GET", "/history/p7", {.body = "{}"});
  EXPECT_EQ(reply_line(call("status")),
            "unknown 原任务暂不可见，请确认 ComfyUI 仍在运行；不会自动重新提交");
  EXPECT_EQ(comfy_.count("POST", "/prompt"), 1);
}

TEST_F(ComfyVideoJob, CallsAreCheckedBeforeAnythingIsWrittenOrSent) {
  const auto no_record = core::comfy::comfy_job_record_path(lib_.root(), kId);
  // Without a record, status admits it knows nothing while cancel can truthfully say nothing was
  // submitted. Neither call may create a record as a side effect.
  EXPECT_EQ(reply_line(call("status")), "unknown 未找到本地提交记录；请核对本机队列，不会重新提交");
  EXPECT_EQ(reply_line(call("cancel")), "cancelled 已取消，未提交生成");
  EXPECT_FALSE(test::path_present(no_record));
  const struct {
    std::string action;
    std::optional<json> in;
    std::string id;
    std::string project;
    const char* text;
  } refused[] = {
      {"start", input(), "not-a-uuid", "proj", "任务身份无效"},
      {"start", input(), kId, "nope", "项目不存在"},
      {"start", std::nullopt, kId, "proj", "缺少视频参数"},
      {"start", input("   "), kId, "proj", "请提供首帧及 1–16000 字提示词"},
      {"start", input(std::string(16001, 'x').c_str()), kId, "proj",
       "请提供首帧及 1–16000 字提示词"},
      {"start",
       [&] {
         auto i = input();
         i["ratio"] = "16:10";
         return i;
       }(),
       kId, "proj", "不支持的宽高比"},
      {"start",
       [&] {
         auto i = input();
         i["endpoint"] = "http://10.0.0.2:8188";
         return i;
       }(),
       kId, "proj",
       "ComfyUI 仅支持本机 HTTP 地址（127.0.0.1、localhost 或 [::1]），不能包含路径或凭据"},
  };
  for (const auto& r : refused) {
    auto got = call(r.action, r.in, r.id, r.project);
    EXPECT_FALSE(got.ok) << r.text;
    EXPECT_EQ(got.text, json(r.text).dump());
  }
  EXPECT_FALSE(test::path_present(no_record));
  // No request at all was made, so the checks also come before the catalogue query and the picture
  // upload, not just before the post.
  EXPECT_TRUE(comfy_.requests().empty());

  // A prompt of exactly 16000 characters is taken; then the job belongs to its first values.
  ASSERT_TRUE(call("start", input(std::string(16000, 'x').c_str())).ok);
  EXPECT_EQ(call("start", input("other")).text, json("任务归属或参数不匹配").dump());
  // The second project has to exist, otherwise the call could be refused for a missing project and
  // not for the wrong owner.
  lib_.add_project("other");
  EXPECT_EQ(call("status", std::nullopt, kId, "other").text, json("任务归属或参数不匹配").dump());
  account_->set_user("user-2");
  EXPECT_EQ(call("status").text, json("任务归属或参数不匹配").dump());
  account_->set_user(std::nullopt);
  EXPECT_FALSE(call("status").ok);
  EXPECT_EQ(comfy_.count("POST", "/prompt"), 1);
}

TEST_F(ComfyVideoJob, CancelWaitsUntilComfyUiLetsThePromptGo) {
  ASSERT_TRUE(call("start", input()).ok);
  // The hook empties the queue in answer to the cancel request, which lets the command see the
  // prompt gone and report the interruption.
  comfy_.set("POST", "/api/jobs/p1/cancel",
             {.body = R"({"cancelled":true})", .then = [this] { set_queue({}, {}); }});
  EXPECT_EQ(reply_line(call("cancel")), "cancelled 本机生成已中断");
  EXPECT_EQ(comfy_.count("POST", "/api/jobs/p1/cancel"), 1);
  EXPECT_TRUE(record().cancelled);
  // The wording differs from the cancel reply because this answer rests on the stored
  // cancellation; a prompt that is merely out of sight would read as unknown.
  EXPECT_EQ(reply_line(call("status")), "cancelled 本机生成已取消");
}

TEST_F(ComfyVideoJob, CancelOnAComfyUiWithoutTheCancelPathWritesNothing) {
  ASSERT_TRUE(call("start", input()).ok);
  comfy_.set("POST", "/api/jobs/p1/cancel", {.status = 404, .body = "{}"});
  EXPECT_EQ(
      call("cancel").text,
      json("此 ComfyUI 版本不支持按任务安全中断，请更新 ComfyUI；当前任务尚未确认停止").dump());
  // The prompt may still be running, so marking the record cancelled would lose track of a job
  // that can yet finish.
  EXPECT_FALSE(record().cancelled);
}

TEST_F(ComfyVideoJob, CheckAnswersWithTheReadyLineOrTheFirstProblem) {
  // The endpoint is normalised first: a trailing slash never doubles the path.
  auto ready =
      test::call(dispatcher_, "comfy_video_check",
                 json{{"endpoint", "HTTP://127.0.0.1:" + std::to_string(comfy_.port()) + "/"}});
  ASSERT_TRUE(ready.ok) << ready.text;
  EXPECT_EQ(ready.value(), "已连接 · 10_H3_768p_Turbo8_Review_First 所需节点与模型可用");

  // Removing a single node type from the catalogue is enough to make the workflow unsupported,
  // even though the server answers normally.
  auto catalogue = test::h3_catalogue();
  catalogue.erase("MiniMaxH3SigmaShift");
  comfy_.set("GET", "/object_info", {.body = catalogue.dump()});
  auto unsupported =
      test::call(dispatcher_, "comfy_video_check", json{{"endpoint", comfy_.endpoint()}});
  EXPECT_FALSE(unsupported.ok);
  EXPECT_EQ(unsupported.text, R"("本机 ComfyUI 尚不支持此 H3 工作流，需要准备兼容版本")");
  EXPECT_EQ(comfy_.count("GET", "/object_info"), 2);

  const struct {
    json args;
    const char* text;
  } refused[] = {
      {json{{"endpoint", "http://192.168.0.2:8188"}},
       R"("ComfyUI 仅支持本机 HTTP 地址（127.0.0.1、localhost 或 [::1]），不能包含路径或凭据")"},
      {json{{"endpoint", "127.0.0.1:8188"}},
       R"("请输入本机 ComfyUI 地址，例如 http://127.0.0.1:8000")"},
  };
  for (const auto& r : refused) {
    auto got = test::call(dispatcher_, "comfy_video_check", r.args);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, r.text);
  }
  auto missing = test::call(dispatcher_, "comfy_video_check", json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("invalid args `endpoint` for command `comfy_video_check`"),
            std::string::npos)
      << missing.text;
  // The count is still two, from the ready and unsupported checks: refused or missing endpoints
  // are turned down before any request goes out.
  EXPECT_EQ(comfy_.count("GET", "/object_info"), 2);
}

}  // namespace
}  // namespace qv::commands
