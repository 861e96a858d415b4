// A generation turn through qv-test-host with the fake Codex CLI, as the page sends it: the
// events on /events, then the library file read with sqlite3 and Python's json; and a host
// killed while the CLI holds the run open, then started again.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/generation_host.h"
#include "common/library_checks.h"
#include "common/scratch_dir.h"
#include "fakes/codex/codex_sandbox.h"
#include "platform/process.h"

namespace qv::commands::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using nlohmann::json;

using test::run_program;

// Runs the test host as a child process and talks to it over HTTP as a page would. The child is
// bound to this object, so a test that needs the host gone before starting another gives it a
// scope of its own.
class Host {
 public:
  explicit Host(const fs::path& data) {
    // Port 0 lets the system choose a free port, so hosts never compete for a fixed one; the real
    // address comes back in the ready line. The data folder is the caller's, which lets a second
    // host open what the first one left.
    child_.emplace(QV_TEST_HOST_BIN, std::vector<std::string>{"--port", "0"},
                   std::map<std::string, std::optional<std::string>>{
                       {"QUORVELLE_APP_DATA_DIR", data.string()}, {"NO_COLOR", "1"}});
    // Passes over other output until the JSON line with the address and token, which also shows
    // that the host is ready to be called.
    auto line =
        child_->wait_for_line([](const std::string& l) { return l.starts_with("{\"url\""); });
    EXPECT_TRUE(line) << child_->output();
    // ASSERT_* cannot be used in a constructor, so a missing line is recorded as a failure and the
    // object is left with an empty address and token.
    if (!line) return;
    auto ready = json::parse(*line);
    url_ = ready["url"];
    token_ = ready["token"];
  }
  // The reply's status line and body.
  // A call the host may not live to answer gives status 0.
  std::pair<int, std::string> invoke(const std::string& name, const json& body,
                                     bool may_fail = false) {
    // The body goes in on stdin and -w adds a line break and the status after the reply. The path
    // is joined straight to url_, so the host's address has to end in a slash.
    auto out = run_program("curl",
                           {"-s", "-o", "-", "-w", "\n%{http_code}", "-X", "POST", "--data-binary",
                            "@-", "-H", "Content-Type: application/json", "-H",
                            "Authorization: Bearer " + token_, url_ + "invoke/" + name},
                           body.dump(), may_fail);
    // Cuts at the last line break, so a reply that has line breaks of its own stays whole. For
    // example, "job-1" in quotes, a line break and 200 gives status 200 and the quoted id as the
    // body. Without an answer curl prints 000, which reads as 0.
    auto cut = out.rfind('\n');
    if (cut == std::string::npos) return {0, out};
    return {std::stoi(out.substr(cut + 1)), out.substr(0, cut)};
  }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return child_->pid(); }
  void wait_gone() { child_->wait_exit(); }

 private:
  std::optional<test::ChildOutput> child_;
  std::string url_, token_;
};

// The events of /events until `last` matches one, or the bound passes.
class EventStream {
 public:
  // Connects and completes the handshake before returning, so a stream made ahead of a turn is
  // already listening when the turn begins. The token travels in the query string here and not in
  // a header.
  explicit EventStream(const Host& host) : ws_(io_) {
    auto u = boost::urls::parse_uri(host.url()).value();
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve(std::string(u.host()), std::string(u.port())));
    ws_.handshake(std::string(u.host()) + ":" + std::string(u.port()),
                  "/events?token=" + host.token());
  }
  std::vector<json> until(const std::function<bool(const json&)>& last) {
    std::vector<json> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      beast::flat_buffer buffer;
      bool read = false;
      ws_.async_read(buffer, [&](beast::error_code e, std::size_t) { read = !e; });
      // An io_context that has run out of work stays stopped; without the restart, run_for would
      // return at once from the second event on.
      io_.restart();
      io_.run_for(std::chrono::seconds(5));
      if (!read) continue;
      got.push_back(json::parse(beast::buffers_to_string(buffer.data())));
      // The matching event is kept, so it is the last element of the result.
      if (last(got.back())) break;
    }
    return got;
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_;
};

// The project and thread ids must be those make_project creates, and the tests look the job up as
// job-1. No provider is named; the stored record then shows codex-cli.
json turn_request() {
  return {{"prompt", "画一只猫"}, {"referenceImages", json::array()},
          {"projectId", "h-1"},   {"threadId", "t1"},
          {"jobId", "job-1"},     {"turnKey", "turn-1"}};
}

class CodexGenerateHost : public ::testing::Test {
 protected:
  // A skip raised here also keeps the test body from running, so a machine without one of these
  // programs reports a skip and not a failure.
  void SetUp() override {
    for (const char* p : {"curl", "sqlite3", "python3"}) {
      if (!test::have_program(p)) GTEST_SKIP() << p << " is not installed";
    }
    // Written before any host starts, so the host finds its workspace root inside the scratch
    // folder from its first moment.
    fs::create_directories(box.scratch() / "files");
    test::write_file(box.app_data() / "file-workspace.json",
                     json{{"root", (box.scratch() / "files").string()},
                          {"places", json::array()},
                          {"projects", json::object()}}
                         .dump());
  }
  // Needs a running host, and has to come before the turn, which names this project and thread.
  // The draft is itself JSON held in a string, hence the escaped quotes.
  void make_project(Host& host) {
    auto made = host.invoke(
        "project_canvas_materialize",
        json::parse(R"({"value":{"projectId":"h-1","name":"Host","workspacePath":"",)"
                    R"("workspaceKey":"k-h-1","kind":"user","titleSource":"manual",)"
                    R"("draftJson":"{\"schema_version\":1}"},"initialThreads":[{"id":"t1",)"
                    R"("projectId":"h-1","title":"T","origin":"direct"}],"initialNodes":[],)"
                    R"("initialView":null})"));
    ASSERT_EQ(made.first, 200) << made.second;
  }
  // The host may have the library open at the same time, so sqlite3 is told to wait up to 5000 ms
  // for a lock. Its output ends in a line break, which the expected texts include.
  std::string sql(const std::string& statement) {
    return run_program(
        "sqlite3", {"-cmd", ".timeout 5000", (box.app_data() / "library.db").string(), statement});
  }
  // Runs a Python program over the library file's rows and gives its output.
  std::string python(const std::string& program) {
    // With -c the path that follows becomes sys.argv[1] in the program.
    return run_program("python3", {"-c", program, (box.app_data() / "library.db").string()});
  }

  test::CodexSandbox box;
};

TEST_F(CodexGenerateHost, ATurnStreamsItsEventsInOrderAndLeavesADoneJobWithItsRecords) {
  box.set_env("FAKE_CODEX_IMAGES", "run/cat.png");
  box.fake_stdout({R"({"type":"thread.started","thread_id":"th-e2e"})",
                   R"({"type":"item.completed","item":{"type":"agent_message","text":"正在画"}})",
                   R"({"type":"item.completed","item":{"type":"agent_message","text":"画好了"}})"});
  Host host(box.app_data());
  make_project(host);
  // Opened before the turn is sent; opened later, it could miss the "started" chunk.
  EventStream events(host);
  auto reply = host.invoke("codex_create_image", turn_request());
  ASSERT_EQ(reply.first, 200) << reply.second;
  EXPECT_EQ(reply.second, R"("job-1")");

  // Reading stops at the "done" chunk. The "done" status expected among the changes must therefore
  // be sent ahead of that chunk.
  auto seen = events.until([](const json& e) {
    return e["event"] == "codex://chunk" && e["payload"]["kind"] == "done";
  });
  // Split by event name, so order is checked within each list and not between the two. Events of
  // other names are passed over.
  std::vector<std::string> chunks, changes;
  for (const auto& e : seen) {
    if (e["event"] == "codex://chunk") chunks.push_back(e["payload"]["kind"]);
    if (e["event"] == "creative://changed") changes.push_back(e["payload"]["status"]);
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"started", "delta", "delta", "done"}));
  EXPECT_EQ(changes, (std::vector<std::string>{"running", "done"}));

  EXPECT_EQ(sql("SELECT status FROM task_queue WHERE id='job-1'"), "done\n");
  // The pairs hook keeps objects as lists of pairs, so the program sees keys in the order they
  // were written. The job's payload is held to a fixed key order, and the generation record to 20
  // keys in sorted order.
  const std::string checks = python(R"(
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
payload = db.execute("SELECT payload FROM task_queue WHERE id='job-1'").fetchone()[0]
print(",".join(k for k, _ in json.loads(payload, object_pairs_hook=lambda p: p)))
meta = json.loads(db.execute("SELECT payload FROM analyses WHERE kind='generation_meta'").fetchone()[0],
                  object_pairs_hook=lambda p: p)
keys = [k for k, _ in meta]
print(len(keys), keys == sorted(keys))
d = dict(meta)
print(d["provider"], d["codex_thread"], d["session_id"], d["job_id"], d["turn_key"])
)");
  // The CLI's thread id, th-e2e, is stored twice in the record, as codex_thread and as session_id.
  EXPECT_EQ(checks,
            "internal_agent,id,media,provider,status,prompt,applied_prompt,references,"
            "reference_node_ids,session_id,conversation_id,thread_id,creative_session_id,turn_key,"
            "parent_node_id,parent_asset_path,creative_relation,project_id,ratio,visual_profile,"
            "submit_id,video_options,turns,error,queue_idx,created_at,started_at,finished_at\n"
            "20 True\n"
            "codex-cli th-e2e th-e2e job-1 turn-1\n");
}

TEST_F(CodexGenerateHost, AHostKilledMidRunFailsTheJobAtTheNextStartWithoutRunningItAgain) {
  box.set_env("FAKE_CODEX_IMAGES", "run/cat.png");
  // Holds the CLI inside its run, so the kill below is certain to land in the middle of the turn.
  box.close_gate();
  {
    Host host(box.app_data());
    make_project(host);
    // Made on another thread because the host dies before it can reply; may_fail accepts curl's
    // broken connection.
    auto call = std::async(std::launch::async,
                           [&] { return host.invoke("codex_create_image", turn_request(), true); });
    // Once the CLI has started, the turn is under way and its job has been written as running.
    ASSERT_TRUE(box.wait_started(1));
    // SIGKILL cannot be caught, so the host gets no chance to tidy its job row, as in a real
    // crash.
    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
    host.wait_gone();
    call.wait();
  }
  // The row as the dead host left it. This is the state the next start has to recognise and turn
  // into a failure.
  EXPECT_EQ(sql("SELECT status FROM task_queue WHERE id='job-1'"), "running\n");
  box.open_gate();
  Host again(box.app_data());
  // Polled because the new host counts as ready from its first JSON line, which may come before
  // the old row has been dealt with.
  ASSERT_TRUE(test::eventually([&] {
    return sql("SELECT status||'|'||error FROM task_queue WHERE id='job-1'") ==
           "failed|app 重启中断，codex 会话不可恢复\n";
  }));
  // The sandbox's file has one line for each CLI run. A single line across both hosts shows that
  // the second start failed the job without running it again.
  std::size_t started_runs = 0;
  {
    std::ifstream in(box.scratch() / "started");
    for (std::string l; std::getline(in, l);) ++started_runs;
  }
  EXPECT_EQ(started_runs, 1u);
}

}  // namespace
}  // namespace qv::commands::testing
