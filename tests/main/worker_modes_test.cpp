/*
 * Starts the desktop binary with worker flags and compares exit code and output streams, for
 * probing a video, making a thumbnail, resetting logins and waiting for a generation answer. The
 * wait talks through JSON files: Bridge writes request, response and completion marker into a
 * folder, and the worker or a direct agent_wait call reads them and yields one line of text. The
 * rules beneath it, reading one bridge file and comparing a response with its request, are also
 * called directly.
 */
#include "main/worker_modes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/build_paths.h"
#include "common/cli_launcher.h"
#include "common/scratch_dir.h"
#include "common/secret_service.h"
#include "media/media_test_util.h"
#include "platform/app_paths.h"
#include "platform/credential_store.h"
#include "platform/process.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qv::test::ScratchDir;
using qv::test::write_file;
using qv::testing::run_tool;

constexpr const char* kId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

qv::testing::ToolRun desktop(const std::vector<std::string>& args) {
  return run_tool(QV_DESKTOP_BIN, args);
}

// The flag itself is not counted: the probe wants exactly one value, the thumbnail worker three
// and the generation wait two. One too few and one too many are both tried.
TEST(WorkerModesTest, WrongArgumentCountsAndFlags) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--video-probe-worker"}, 2, ""},
      {{"--video-probe-worker", "a.mp4", "b.mp4"}, 2, ""},
      {{"--video-thumbnail-worker", "v.mp4", "o.jpg"}, 2, ""},
      {{"--video-thumbnail-worker", "v.mp4", "o.jpg", "480", "x"}, 2, ""},
      {{"--agent-wait-generation", "folder"},
       1,
       "用法：--agent-wait-generation 请求目录 生图调用UUID\n"},
      {{"--agent-wait-generation", "folder", kId, "extra"},
       1,
       "用法：--agent-wait-generation 请求目录 生图调用UUID\n"},
  };
  for (const auto& c : cases) {
    auto r = desktop(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " x" << c.args.size();
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// The range is 1 to 1024, with at most one leading plus. 4294967296 is 2^32, which would become 0
// if cut to 32 bits, and the twenty nines overflow 64 bits too; both must give no value instead of
// a wrapped one.
TEST(WorkerModesTest, MaximumSideParsing) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  } cases[] = {{"1024", 1024},     {"+1", 1},
               {"480", 480},       {"0", {}},
               {"1025", {}},       {"-5", {}},
               {"", {}},           {"+", {}},
               {"12a", {}},        {" 12", {}},
               {"++1", {}},        {"0001", 1},
               {"4294967296", {}}, {"99999999999999999999", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_max_side(c.text), c.want) << c.text;

  // The worker refuses a bad value before it touches the video.
  for (const char* bad : {"0", "1025", "-5", "4294967296", "12a"}) {
    // Neither path exists, so code 2 proves the order of checks: a missing video with a valid size
    // ends with code 1 in the thumbnail test below.
    auto r = desktop({"--video-thumbnail-worker", "/nonexistent.mp4", "/nonexistent.jpg", bad});
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_EQ(r.out + r.err, "") << bad;
  }
}

TEST(WorkerModesTest, ProbeWorkerPrintsOneJsonLineOrNothing) {
  ScratchDir dir;
  const fs::path plain =
      qv::testing::make_media(dir / "plain.mp4", qv::testing::h264_args(64, 36, 1.0));
  const fs::path rotated = qv::testing::make_rotated_cw90(plain, dir / "rotated.mp4");
  auto r = desktop({"--video-probe-worker", rotated.string()});
  EXPECT_EQ(r.code, 0);
  // The 64x36 video turned by a quarter is reported as 36x64. ext and size stay empty and 0
  // although the file has an extension and bytes, so neither can be learned from this line.
  EXPECT_EQ(r.out, "{\"ext\":\"\",\"width\":36,\"height\":64,\"size\":0,\"duration\":1.0}\n");
  EXPECT_EQ(r.err, "");

  const fs::path audio =
      qv::testing::make_media(dir / "voice.m4a", {"-f", "lavfi", "-i", "sine=d=1"});
  for (const fs::path& bad : {audio, dir / "missing.mp4"}) {
    auto f = desktop({"--video-probe-worker", bad.string()});
    EXPECT_EQ(f.code, 1) << bad;
    EXPECT_EQ(f.out + f.err, "") << bad;
  }
}

TEST(WorkerModesTest, ThumbnailWorkerWritesOnlyItsOutput) {
  ScratchDir dir;
  const fs::path wide =
      qv::testing::make_media(dir / "wide.mp4", qv::testing::h264_args(640, 360, 0.5));
  const fs::path rotated = qv::testing::make_rotated_cw90(wide, dir / "rotated.mp4");
  // The limit applies to the longer side and the other follows in proportion: 640x360 at 64 gives
  // 360 * 64 / 640 = 36, and the turned 360x640 at 100 gives 56.25, stored as 56. The failing case
  // leaves w and h at 0 because it never reaches the size checks.
  struct Case {
    fs::path video;
    std::string output;  // file name inside its own folder
    std::string max_side;
    int code;
    uint32_t w, h;
  } cases[] = {
      {wide, "t.jpg", "64", 0, 64, 36},
      {wide, "t.jpg", "+1024", 0, 640, 360},  // never enlarged
      {rotated, "t.jpg", "100", 0, 56, 100},  // turned upright
      // An output named like a bitmap is not mistaken for the intermediate frame.
      {wide, "t.bmp", "480", 0, 480, 270},
      {dir / "missing.mp4", "t.jpg", "480", 1, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // An empty folder per case lets the listing show exactly what the worker left behind,
    // including any intermediate frame.
    const fs::path folder = dir / ("case" + std::to_string(n++));
    fs::create_directories(folder);
    auto r = desktop(
        {"--video-thumbnail-worker", c.video.string(), (folder / c.output).string(), c.max_side});
    EXPECT_EQ(r.code, c.code) << folder;
    EXPECT_EQ(r.out + r.err, "") << folder;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
    if (c.code != 0) {
      EXPECT_TRUE(left.empty()) << folder;
      continue;
    }
    EXPECT_EQ(left, std::vector<std::string>{c.output}) << folder;
    auto jpeg = qv::testing::jpeg_facts(qv::test::read_file(folder / c.output));
    EXPECT_TRUE(jpeg.ok && jpeg.baseline && jpeg.full_chroma) << folder;
    EXPECT_EQ(jpeg.width, c.w) << folder;
    EXPECT_EQ(jpeg.height, c.h) << folder;
  }
}

TEST(WorkerModesTest, LoginResetOnlyAsFirstArgument) {
  // No value means that no worker mode was recognised. The flag counts only directly after the
  // program name, so a deep link that carries it further back must not wipe the logins.
  EXPECT_FALSE(run_worker_mode({"prog", "deep-link", "--reset-install-auth"}).has_value());
  EXPECT_FALSE(run_worker_mode({"prog"}).has_value());
  EXPECT_FALSE(run_worker_mode({"prog", "--VIDEO-PROBE-WORKER", "x"}).has_value());
}

// Runs the reset on app, passed through the environment, instead of the user's own data folder. If
// run_process gives no result, the failure is recorded and a default RunOutput returned, so the
// caller still goes on to its own checks.
platform::RunOutput reset_mode(const fs::path& app) {
  platform::ProcessOptions o;
  o.program = QV_DESKTOP_BIN;
  o.args = {"--reset-install-auth", "ignored"};
  o.env[platform::kAppDataDirEnv] = app.string();
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  auto r = platform::run_process(o, {.timeout = std::chrono::seconds(120)});
  EXPECT_TRUE(r.has_value());
  return r.value_or(platform::RunOutput{});
}

// The whole reset as a user runs it, against a real Secret Service and a running launcher whose
// tool has a child of its own: silent success, and nothing of the logins or the CLIs is left.
TEST(WorkerModesTest, LoginResetClearsEverythingSilently) {
  ScratchDir dir;
  const fs::path app = dir / "app";
  test::SecretServiceSession keyring(dir / "keyring");
  test::store_secret(platform::kCredentialService, platform::kRefreshTokenUser, "refresh");
  write_file(app / "cli-profiles/codex/auth.json", "{\"tokens\":{}}");
  write_file(app / "cli-profiles/dreamina/AppData/Roaming/login", "x");

  platform::ProcessOptions run;
  run.program = test::install_cli_launcher(app);
  // The shell starts a sleep in the background, prints the sleep's process id ($!) and its own
  // ($$), then waits. The reset must end both, the grandchild as well as the launcher's direct
  // child.
  run.args = {"--plain", "/bin/sh", "-c", "sleep 600 & echo $! $$; wait"};
  run.stdout_mode = platform::Stdio::Pipe;
  auto launcher = platform::ChildProcess::spawn(run);
  ASSERT_TRUE(launcher.has_value());
  // Reading both ids first makes sure the tool and its child are running when the reset starts;
  // otherwise the test could pass with nothing to stop.
  const auto pids = test::read_pids(launcher->stdout_fd(), 2);

  const auto r = reset_mode(app);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::lookup_secret(platform::kCredentialService, platform::kRefreshTokenUser),
            std::nullopt);
  EXPECT_FALSE(fs::exists(app / "cli-profiles/codex/auth.json"));
  EXPECT_FALSE(fs::exists(app / "cli-profiles/dreamina/AppData/Roaming/login"));
  EXPECT_FALSE(fs::exists(app / "installation-auth-reset.pending"));
  EXPECT_EQ(launcher->wait()->code, 125);
  for (int pid : pids) EXPECT_FALSE(test::process_alive(pid)) << pid;
}

TEST(WorkerModesTest, AFailedLoginResetSaysWhyAndKeepsItsMarker) {
  ScratchDir dir;
  const fs::path app = dir / "app";
  // A file beneath auth.json makes auth.json a non-empty folder, so removing it as a plain file
  // fails and the reset ends with an io error.
  write_file(app / "cli-profiles/codex/auth.json/in-the-way", "x");
  const auto r = reset_mode(app);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_TRUE(r.err.starts_with("Quorvelle login reset: io: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(test::read_file(app / "installation-auth-reset.pending"), "1");
}

// ---- generation wait ------------------------------------------------------------------------

json request_doc(const std::string& id) {
  return {{"id", id}, {"prompt", "a cat"}, {"images", json::array({"a.png"})}, {"ratio", "1:1"}};
}

json response_doc(const std::string& id) {
  // The generation member repeats the request, which is how an answer is matched to its call.
  return {{"response", {{"zeta", 1.5}, {"alpha", "图"}}},
          {"generation", request_doc(id)},
          {"extra", nullptr}};
}

// The file name req-7.json repeats the last component of folder, from which the worker derives it,
// so folder must end in req-7.
struct Bridge {
  fs::path folder;
  void request(const std::string& text) const {
    write_file(folder / "generation-requests" / "req-7.json", text);
  }
  void response(const std::string& text) const {
    write_file(folder / "generation-responses" / "req-7.json", text);
  }
  void complete() const { write_file(folder / "completion.json", "{}"); }
};

TEST(AgentWaitTest, OutcomesOfOneRound) {
  // The answer is printed as one compact line with sorted keys and unescaped UTF-8, although the
  // first case stores it indented by dump(2).
  const std::string good_out =
      R"({"extra":null,"generation":{"id":")" + std::string(kId) +
      R"(","images":["a.png"],"prompt":"a cat","ratio":"1:1"},"response":{"alpha":"图","zeta":1.5}})";
  json ratio_kind = response_doc(kId);
  ratio_kind["generation"]["ratio"] = 1.0;
  json req_ratio_int = request_doc(kId);
  req_ratio_int["ratio"] = 1;
  json no_response = response_doc(kId);
  no_response["response"] = "text";

  // Cases with an empty setup have no request file, so the one with a bad UUID also shows that the
  // id is checked before the request is looked for.
  struct Case {
    const char* name;
    std::function<void(const Bridge&)> setup;
    std::string id = kId;
    bool ok;
    std::string line;  // stdout on success, stderr otherwise (without the line feed)
  } cases[] = {
      {"matching response",
       [&](const Bridge& b) {
         b.request(request_doc(kId).dump());
         b.response(response_doc(kId).dump(2));
       },
       kId, true, good_out},
      {"uuid in braces is accepted and compared as given",
       [&](const Bridge& b) {
         // The braces take part in the comparison, so the request file must carry the same braced
         // text as the argument.
         std::string braced = std::string("{") + kId + "}";
         b.request(request_doc(braced).dump());
         b.response(response_doc(braced).dump());
       },
       std::string("{") + kId + "}", true,
       R"({"extra":null,"generation":{"id":"{)" + std::string(kId) +
           R"(}","images":["a.png"],"prompt":"a cat","ratio":"1:1"},"response":{"alpha":"图","zeta":1.5}})"},
      {"not a uuid", [](const Bridge&) {}, "not-a-uuid", false, "生图调用 UUID 无效"},
      {"completion marker wins",
       [&](const Bridge& b) {
         b.request(request_doc(kId).dump());
         b.response(response_doc(kId).dump());
         // A complete matching answer is already there, yet the marker decides the outcome.
         b.complete();
       },
       kId, false, "Agent 请求已结束或停止"},
      {"request missing", [](const Bridge&) {}, kId, false, "生图请求不存在；请先提交请求文件"},
      {"request id of another call",
       [&](const Bridge& b) {
         // Upper case gives the same UUID by value, but ids are compared as text, so this is
         // another call. No response is written: the request alone stops the wait.
         std::string upper = kId;
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
         b.request(request_doc(upper).dump());
       },
       kId, false, "生图调用身份已改变，停止等待"},
      {"1.0 is not 1",
       [&](const Bridge& b) {
         // nlohmann's == calls 1 and 1.0 equal, so the comparison has to look at the kind of
         // number as well as its value.
         b.request(req_ratio_int.dump());
         json r = response_doc(kId);
         r["generation"]["ratio"] = 1.0;
         b.response(r.dump());
       },
       kId, false, "生图响应与请求不一致"},
      {"response member not an object",
       [&](const Bridge& b) {
         b.request(request_doc(kId).dump());
         b.response(no_response.dump());
       },
       kId, false, "生图响应与请求不一致"},
      {"request file too large", [&](const Bridge& b) { b.request(std::string(128001, ' ')); }, kId,
       false, "生图桥文件过大"},
      {"response half written",
       [&](const Bridge& b) {
         b.request(request_doc(kId).dump());
         // The text breaks off after 23 characters, inside the id string, hence the column in the
         // message. A half-written file ends the wait instead of being read again, so a writer
         // must put the response in place whole.
         b.response(R"({"generation": {"id": ")");
       },
       kId, false, "生图桥文件无效：EOF while parsing a string at line 1 column 23"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    Bridge b{dir / "req-7"};
    c.setup(b);
    // Driven through the real program: exit code and exact streams.
    auto r = desktop({"--agent-wait-generation", b.folder.string(), c.id});
    EXPECT_EQ(r.code, c.ok ? 0 : 1) << c.name;
    EXPECT_EQ(r.out, c.ok ? c.line + "\n" : "") << c.name;
    EXPECT_EQ(r.err, c.ok ? "" : c.line + "\n") << c.name;
  }
}

TEST(AgentWaitTest, FolderWithoutUsableLastComponent) {
  // The last path component names the bridge files; the root and a trailing ".." give no such
  // name.
  for (const char* folder : {"/", "..", "a/.."}) {
    auto r = agent_wait(folder, kId, {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, "请求目录无效") << folder;
  }
  ScratchDir dir;
  Bridge b{dir / "req-7"};
  b.request(request_doc(kId).dump());
  b.response(response_doc(kId).dump());
  // A trailing separator or "." still names the folder.
  EXPECT_TRUE(agent_wait(b.folder.string() + "/", kId, {}).ok);
  EXPECT_TRUE(agent_wait(b.folder.string() + "/.", kId, {}).ok);
}

TEST(AgentWaitTest, ResponseOfAnEarlierCallIsNotAnAnswer) {
  ScratchDir dir;
  Bridge b{dir / "req-7"};
  b.request(request_doc(kId).dump());
  // An answer with another call's id is no error, unlike a differing ratio under the right id: it
  // is passed over and the wait goes on, here until the zero timeout ends it.
  b.response(response_doc("0f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b").dump());
  auto r = agent_wait(b.folder, kId, {.timeout = std::chrono::milliseconds(0)});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.line, "等待生图响应超时；保留原调用 id，不要重复生图");
}

TEST(AgentWaitTest, WaitsUntilTheAnswerArrives) {
  ScratchDir dir;
  Bridge b{dir / "req-7"};
  b.request(request_doc(kId).dump());
  b.response(response_doc("0f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b").dump());

  platform::ProcessOptions o;
  o.program = QV_DESKTOP_BIN;
  o.args = {"--agent-wait-generation", b.folder.string(), kId};
  o.stdout_mode = platform::Stdio::Pipe;
  auto child = platform::ChildProcess::spawn(o);
  ASSERT_TRUE(child);
  // The writer replaces the response whole.
  write_file(dir / "resp.tmp", response_doc(kId).dump());
  // The rename stays inside one scratch folder, so it swaps the response in one step and the
  // worker reads either the old text or the complete new one. Whether the child has already seen
  // the old response is left open; both orders must end in the same answer.
  fs::rename(dir / "resp.tmp", b.folder / "generation-responses" / "req-7.json");
  auto st = child->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(st && *st) << "the wait did not end";
  EXPECT_EQ((*st)->code, 0);
  // Reading after the exit is enough because the one short line fits in the pipe, so the child
  // never blocks on writing it.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  EXPECT_TRUE(out.starts_with("{\"extra\":null,\"generation\":{")) << out;
}

TEST(BridgeFileTest, ReadOutcomes) {
  ScratchDir dir;
  EXPECT_EQ(read_bridge_file(dir / "none.json").kind, BridgeRead::Kind::Missing);

  // One bracket, 127998 spaces and one bracket make 128000 bytes, the largest size accepted; the
  // wait test above refuses 128001.
  std::string at_limit = "[" + std::string(127998, ' ') + "]";
  write_file(dir / "limit.json", at_limit);
  EXPECT_EQ(read_bridge_file(dir / "limit.json").kind, BridgeRead::Kind::Value);

  // 127 nested arrays are still read and 128 are refused, which pins the depth limit from both
  // sides.
  std::string deep_ok(127, '[');
  deep_ok += std::string(127, ']');
  write_file(dir / "deep-ok.json", deep_ok);
  EXPECT_EQ(read_bridge_file(dir / "deep-ok.json").kind, BridgeRead::Kind::Value);
  std::string too_deep(128, '[');
  too_deep += std::string(128, ']');
  write_file(dir / "deep.json", too_deep);
  auto deep = read_bridge_file(dir / "deep.json");
  ASSERT_EQ(deep.kind, BridgeRead::Kind::Failure);
  EXPECT_TRUE(deep.failure.starts_with("生图桥文件无效：recursion limit exceeded")) << deep.failure;

  fs::create_directories(dir / "folder.json");
  auto folder = read_bridge_file(dir / "folder.json");
  EXPECT_EQ(folder.kind, BridgeRead::Kind::Failure);  // reading a folder fails with the OS text
  EXPECT_NE(folder.failure.find("(os error"), std::string::npos) << folder.failure;
}

TEST(BridgeFileTest, GenerationComparison) {
  // The member named other has no partner in the response and still nothing differs: only id,
  // prompt, images and ratio are compared.
  const json req = {
      {"id", "x"}, {"prompt", "p"}, {"images", {1, 2}}, {"ratio", "1:1"}, {"other", 1}};
  auto with = [&](auto edit) {
    json resp = {
        {"generation", {{"id", "x"}, {"prompt", "p"}, {"images", {1, 2}}, {"ratio", "1:1"}}}};
    edit(resp);
    return response_generation_differs(req, resp);
  };
  EXPECT_FALSE(with([](json&) {}));
  EXPECT_FALSE(with([](json& r) { r["generation"]["extra"] = true; }));
  // Number kind and order count inside arrays too: [1.0, 2] and [2, 1] both differ from [1, 2].
  EXPECT_TRUE(with([](json& r) { r["generation"]["images"] = {1.0, 2}; }));
  EXPECT_TRUE(with([](json& r) { r["generation"]["images"] = {2, 1}; }));
  EXPECT_TRUE(with([](json& r) { r["generation"].erase("ratio"); }));
  EXPECT_TRUE(with([](json& r) { r["generation"] = "x"; }));
  // Both absent counts as equal (null and null).
  json req2 = {{"id", "x"}};
  EXPECT_FALSE(response_generation_differs(req2, {{"generation", {{"id", "x"}}}}));
  // The null prompt matches the absent one, so the difference comes from ratio alone: 0 against
  // absent, which counts as null.
  EXPECT_TRUE(response_generation_differs(
      req2, {{"generation", {{"id", "x"}, {"prompt", nullptr}, {"ratio", 0}}}}));
}

}  // namespace
}  // namespace qv::app
