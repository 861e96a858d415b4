// Drives qv-test-host, the headless host of the real back end, the way curl and a browser do.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/scratch_dir.h"
#include "lib/call_args_bound.h"
#include "platform/process.h"
#include "tests/host/call_parking.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ChildOutput;
using test::ScratchDir;
using test::write_file;

// The reply of one curl run. A run that could not be made leaves the default status 0, which
// matches no status a test expects, so the comparison after it fails as well.
struct HttpResult {
  int status = 0;
  std::string body;
};

// Gives each test its own host process on its own scratch folders and port. Tests reach it over
// HTTP through curl() and invoke(), both of which need the url_ and token_ that SetUp read from
// the host's output.
class TestHostTest : public ::testing::Test {
 protected:
  // Starts the host and waits until it has printed its ready line; before that neither the port
  // nor the token is known. Port 0 lets the system choose a free port, so hosts running side by
  // side do not collide.
  void SetUp() override {
    // Imports land in the default data folder under the home folder: keep it in the scratch one.
    host_.emplace(QV_TEST_HOST_BIN, std::vector<std::string>{"--port", "0"},
                  std::map<std::string, std::optional<std::string>>{
                      {"QUORVELLE_APP_DATA_DIR", (dir_ / "data").string()},
                      {"HOME", (dir_ / "home").string()},
                      {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                      {"NO_COLOR", "1"}});
    auto line =
        host_->wait_for_line([](const std::string& l) { return l.starts_with("{\"url\""); });
    // The assertion ends SetUp here when no ready line came, because the next step dereferences
    // `line`. The host's output is printed to show why it did not start.
    ASSERT_TRUE(line) << host_->output();
    auto ready = json::parse(*line);
    // Paths are appended to this address without a separator ("invoke/ping", "events"), so it has
    // to end with a slash.
    url_ = ready["url"];
    token_ = ready["token"];
    ASSERT_EQ(token_.size(), 64u);
  }

  // curl with the given extra arguments against `path`; the status code comes back separately.
  HttpResult curl(const std::string& path, std::vector<std::string> extra) {
    // Has curl write the body to stdout, then a newline and the status code, so one pipe carries
    // both. The `extra` arguments go before the address.
    platform::ProcessOptions opt;
    opt.program = "curl";
    opt.args = {"-s", "-o", "-", "-w", "\n%{http_code}"};
    opt.args.insert(opt.args.end(), extra.begin(), extra.end());
    opt.args.push_back(url_ + path);
    opt.stdout_mode = platform::Stdio::Pipe;
    // The timeout keeps a host that does not answer from hanging the test run, and the output cap
    // of 64 MiB leaves ample room for the largest body read here, 3 MiB.
    auto r =
        platform::run_process(opt, {.timeout = std::chrono::seconds(60), .output_cap = 64u << 20});
    EXPECT_TRUE(r.has_value());
    // EXPECT_TRUE records the failure but does not return, so this check is what keeps the code
    // below from reading a missing result.
    if (!r) return {};
    // The body may hold newlines of its own, so the cut is at the last one, which curl's -w wrote.
    // For the output "a\nb\n200" the body is "a\nb" and the status 200; an empty body gives
    // "\n200" and a cut at 0.
    auto cut = r->out.rfind('\n');
    return {std::stoi(r->out.substr(cut + 1)), r->out.substr(0, cut)};
  }

  // Posts a command call and returns its reply. The body goes to curl's --data-binary, so a body
  // that begins with "@" names a file whose content is sent instead.
  HttpResult invoke(const std::string& name, const std::string& body,
                    std::vector<std::string> headers = {}, bool with_token = true) {
    std::vector<std::string> args = {"-X", "POST", "--data-binary", body};
    bool typed = false;
    for (const auto& h : headers) {
      args.push_back("-H");
      args.push_back(h);
      // A caller's own content type suppresses the JSON default below, so the request does not
      // carry two. The match is on the exact spelling "Content-Type".
      typed = typed || h.starts_with("Content-Type");
    }
    if (!typed) args.insert(args.end(), {"-H", "Content-Type: application/json"});
    // A test that sends its own Authorization header passes with_token as false; otherwise both
    // headers would go out.
    if (with_token) args.insert(args.end(), {"-H", "Authorization: Bearer " + token_});
    // As the page's bridge does: the name is one encoded path segment.
    std::string encoded;
    // Just the two special characters found in the command names used here are encoded:
    // "plugin:dialog|open" becomes "plugin%3Adialog%7Copen". A name with a slash, a space or a
    // percent sign would need more cases.
    for (char ch : name) {
      if (ch == ':') {
        encoded += "%3A";
      } else if (ch == '|') {
        encoded += "%7C";
      } else {
        encoded += ch;
      }
    }
    return curl("invoke/" + encoded, args);
  }

  // Declared before host_ and so destroyed after it: the folders the host was started on outlast
  // the object that holds the process.
  ScratchDir dir_;
  std::optional<ChildOutput> host_;
  std::string url_, token_;
};

// Runs a table of calls against one host, so the rows share its state. They cover argument errors,
// unknown commands, per-window permissions and duplicate keys.
TEST_F(TestHostTest, CurlRoundTrips) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> headers;
    int status;
    // Compared as a parsed value, so the key order and spacing of the reply do not matter. A plain
    // string here stands for a JSON string, quotes included on the wire.
    json reply;
  } cases[] = {
      {"ping", R"({"name":"curl"})", {}, 200, "pong, curl"},
      {"ping", R"({"name":"甲乙","unused":[1,2]})", {}, 200, "pong, 甲乙"},
      {"ping",
       "{}",
       {},
       400,
       "invalid args `name` for command `ping`: command ping missing required key name"},
      {"ping",
       R"({"name":5})",
       {},
       400,
       "invalid args `name` for command `ping`: invalid type: integer `5`, expected a string"},
      {"ping",
       "raw",
       {"Content-Type: application/octet-stream"},
       400,
       "invalid args `name` for command `ping`: command ping expected a value for key name but "
       "the IPC call used a bytes payload"},
      {"pingx", "{}", {}, 400, "Command pingx not found"},
      {"plugin:dialog|open",
       "{}",
       {"X-Quorvelle-Window: snip-0"},
       400,
       "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:app|version", "{}", {"X-Quorvelle-Window: pin-1"}, 200, "26.10.2301"},
      {"library_root", "{}", {}, 200, (dir_ / "data").string()},
      // A record argument refuses a key given twice; the arguments object keeps the last.
      {"list_library_view",
       R"({"filter":{"search":"a","search":"b"}})",
       {},
       400,
       "json: duplicate field `search` at line 1 column 32"},
      {"list_library_view",
       R"({"filter":{"search":"a"},"filter":{"search":"zzz"}})",
       {},
       200,
       json{{"assets", json::array()}, {"memberships", json::array()}, {"total", 0}}},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.name, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.body << ": " << r.body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which
    // equals no expected reply; the row is then reported and the loop goes on. In the duplicate
    // key row, column 32 is the closing quote of the second "search", counted from 1.
    EXPECT_EQ(json::parse(r.body, nullptr, false), c.reply) << c.name << " " << c.body;
  }
  // The start of the health text is left open and just its end is compared: full text search is
  // present and, on a fresh library, no task is queued.
  auto health = invoke("db_health", "{}");
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(json::parse(health.body).get<std::string>().ends_with("| fts5=true | queued_tasks=0"))
      << health.body;
}

// Tries the entry points without a valid token: a command with none and with a wrong one, the
// event socket, and a local file.
TEST_F(TestHostTest, TheTokenIsRequired) {
  EXPECT_EQ(invoke("ping", R"({"name":"x"})", {}, /*with_token=*/false).status, 401);
  // The wrong token has the right length of 64 characters, so a check of length alone would let it
  // through and fail here.
  EXPECT_EQ(
      invoke("ping", R"({"name":"x"})", {"Authorization: Bearer " + std::string(64, '0')}, false)
          .status,
      401);
  // The upgrade headers are complete, so the 401 comes from the missing token and not from a
  // malformed handshake.
  EXPECT_EQ(curl("events",
                 {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                  "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="})
                .status,
            401);
  // The file exists inside the served folder, so the refusal cannot be mistaken for a missing
  // file.
  write_file(dir_ / "data/images/a.txt", "abcdefgh");
  EXPECT_EQ(curl("__asset/" + (dir_ / "data/images/a.txt").string(), {}).status, 401);
}

TEST_F(TestHostTest, FileDialogsAnswerWhatATestQueued) {
  // Posts one dialog answer and returns the status. The token is added by hand because this path
  // is not a command and does not go through invoke().
  auto queue = [&](const std::string& body, bool with_token = true) {
    std::vector<std::string> args = {"-X", "POST", "--data-binary", body};
    if (with_token) args.insert(args.end(), {"-H", "Authorization: Bearer " + token_});
    return curl("__dialog", args).status;
  };
  EXPECT_EQ(queue("[\"/a/1.png\",\"/b/2.png\"]", false), 401);
  // Neither this body nor the one refused above may enter the queue: the first dialog below has to
  // get the first accepted answer.
  EXPECT_EQ(queue("not json"), 400);
  // One posted body is one answer, so this array of two paths serves a single open dialog that
  // picked two files.
  EXPECT_EQ(queue("[\"/a/1.png\",\"/b/2.png\"]"), 204);
  EXPECT_EQ(queue("\"/out/x.zip\""), 204);
  // Answers come out in order, one per dialog, open and save alike; then dialogs are unavailable.
  EXPECT_EQ(json::parse(invoke("plugin:dialog|open", "{}").body),
            json::parse(R"(["/a/1.png","/b/2.png"])"));
  EXPECT_EQ(json::parse(invoke("plugin:dialog|save", "{}").body), "/out/x.zip");
  auto none = invoke("plugin:dialog|open", "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(json::parse(none.body), "plugin:dialog|open is unsupported on this platform");
  // A window that may not open dialogs is refused before the queue is touched.
  EXPECT_EQ(queue("null"), 204);
  EXPECT_EQ(invoke("plugin:dialog|open", "{}", {"X-Quorvelle-Window: snip-0"}).status, 400);
  // The queued null is still there after the refused window, which shows that the refusal did not
  // use it up. It is an answer in its own right, unlike the empty queue above, which gives status
  // 400.
  EXPECT_EQ(invoke("plugin:dialog|open", "{}").body, "null");
}

TEST_F(TestHostTest, TheSignedInUserIsWhatATestSet) {
  auto set = [&](const std::string& body, bool with_token = true) {
    std::vector<std::string> args = {"-X", "POST", "--data-binary", body};
    if (with_token) args.insert(args.end(), {"-H", "Authorization: Bearer " + token_});
    return curl("__account", args).status;
  };
  // A command that answers differently once someone is signed in.
  auto video_status = [&] {
    // The command is refused in both states and its text tells them apart: without a user it asks
    // for a sign-in, with one it gets as far as looking for the project "none", which does not
    // exist.
    return json::parse(invoke("comfy_video",
                              R"({"action":"status","projectId":"none",)"
                              R"("requestId":"0f8f1a2e-0000-4000-8000-000000000001"})")
                           .body);
  };
  EXPECT_EQ(video_status(), "请先登录 Quorvelle 账号");
  EXPECT_EQ(set(R"({"userId":"user-1"})", false), 401);
  // Asked again because a 401 alone would not show that the refused request left the user unset.
  EXPECT_EQ(video_status(), "请先登录 Quorvelle 账号");
  EXPECT_EQ(set("not json"), 400);
  EXPECT_EQ(set(R"({"user":"user-1"})"), 400);
  // Without -X or data curl sends a GET, which this path refuses even with a valid token.
  EXPECT_EQ(curl("__account", {"-H", "Authorization: Bearer " + token_}).status, 405);
  EXPECT_EQ(set(R"({"userId":"user-1"})"), 204);
  EXPECT_EQ(video_status(), "项目不存在");
  EXPECT_EQ(set("null"), 204);
  EXPECT_EQ(video_status(), "请先登录 Quorvelle 账号");
  // Memory only: nothing of the user reaches the data directory.
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "data")) {
    if (e.is_regular_file()) {
      EXPECT_EQ(test::read_file(e.path()).find("user-1"), std::string::npos) << e.path();
    }
  }
}

TEST_F(TestHostTest, PagesCarryTheBridge) {
  // Pages and the bridge script are requested without a token, unlike commands, events and local
  // files.
  auto page = curl("", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<script src=\"/__qv/bridge.js\"></script>"), std::string::npos);
  EXPECT_NE(page.body.find("<title>Quorvelle</title>"), std::string::npos);
  EXPECT_EQ(curl("settings", {}).body, page.body);  // unknown pages fall back to the main page
  auto shot = curl("screenshot.html?screenshot=pin", {});
  EXPECT_NE(shot.body.find("栖羽截图"), std::string::npos);
  auto bridge = curl("__qv/bridge.js", {});
  EXPECT_EQ(bridge.status, 200);
  EXPECT_NE(bridge.body.find("__QV__"), std::string::npos);
}

TEST_F(TestHostTest, LocalFilesInsideTheScopeWithRanges) {
  write_file(dir_ / "data/images/a.txt", "abcdefgh");
  write_file(dir_ / "outside.txt", "secret");
  auto q = "?token=" + token_;
  // Both ends of a byte range are inclusive, counted from 0: bytes 2 to 4 of "abcdefgh" are "cde",
  // and the status is 206 and not 200.
  auto part = curl("__asset/" + (dir_ / "data/images/a.txt").string() + q, {"-r", "2-4"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "cde");
  auto whole = curl("__asset/" + (dir_ / "data/images/a.txt").string() + q, {});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "abcdefgh");
  EXPECT_EQ(curl("__asset/" + (dir_ / "outside.txt").string() + q, {}).status, 403);
  // curl normally resolves "../" before sending, which would repeat the case above. With
  // --path-as-is the host gets the dotted path and has to see for itself that it leads out of the
  // data folder.
  EXPECT_EQ(
      curl("__asset/" + (dir_ / "data/images/../../outside.txt").string() + q, {"--path-as-is"})
          .status,
      403);

  // Inside the scope but nothing to serve: answered, with no bytes, and the host lives on.
  fs::create_directories(dir_ / "data/images/folder");
  // A folder and a missing file are each asked for whole and with a range, since a range needs a
  // file size that neither can give.
  for (const char* rel : {"data/images/folder", "data/images/gone.txt"}) {
    for (std::vector<std::string> range : {std::vector<std::string>{}, {"-r", "0-3"}}) {
      auto r = curl("__asset/" + (dir_ / rel).string() + q, range);
      EXPECT_TRUE(r.status == 404 || r.status == 403) << rel << " " << r.status;
      EXPECT_EQ(r.body, "") << rel;
    }
  }
  EXPECT_EQ(curl("__asset/" + (dir_ / "data/images/a.txt").string() + q, {}).body, "abcdefgh");
}

TEST_F(TestHostTest, ReadFileAnswersTheBytesThemselves) {
  std::string bytes(3u << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the usual power-of-two buffer
  // sizes, so a lost or swapped block changes the content. It also holds zero bytes, newlines and
  // values above 127, which a text conversion would damage.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  write_file(dir_ / "data/images/big.bin", bytes);
  write_file(dir_ / "data/images/empty.bin", "");
  auto read = [&](const fs::path& p) {
    return invoke("plugin:fs|read_file", json{{"path", p.string()}}.dump());
  };
  auto big = read(dir_ / "data/images/big.bin");
  EXPECT_EQ(big.status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of binary
  // data.
  EXPECT_TRUE(big.body == bytes) << big.body.size();
  auto empty = read(dir_ / "data/images/empty.bin");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  // This file was never written, so the answer shows that the path is judged before the file is
  // looked for.
  auto denied = read(dir_ / "outside.bin");
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(json::parse(denied.body), "forbidden path: " + (dir_ / "outside.bin").string());
}

TEST_F(TestHostTest, LineReadersOverHttp) {
  write_file(dir_ / "data/notes.txt", "一\ntwo\n");
  write_file(dir_ / "outside.txt", "secret\n");
  auto open = [&](const fs::path& p) {
    return invoke("plugin:fs|read_text_file_lines", json{{"path", p.string()}}.dump());
  };
  auto opened = open(dir_ / "data/notes.txt");
  ASSERT_EQ(opened.status, 200) << opened.body;
  // The open call answers with a bare resource id; the calls for the next line take it back as the
  // `rid` argument. The host keeps the reading position between these separate requests.
  std::string rid = json{{"rid", json::parse(opened.body)}}.dump();
  EXPECT_EQ(invoke("plugin:fs|read_text_file_lines_next", rid).body, "\"一\"");
  EXPECT_EQ(invoke("plugin:fs|read_text_file_lines_next", rid).body, "\"two\"");
  // The newline that ends "two" does not start a further, empty line: after two lines the reader
  // answers null.
  EXPECT_EQ(invoke("plugin:fs|read_text_file_lines_next", rid).body, "null");

  auto denied = open(dir_ / "outside.txt");
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(json::parse(denied.body), "forbidden path: " + (dir_ / "outside.txt").string());
}

TEST_F(TestHostTest, EventsReachTheWebSocket) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  auto u = boost::urls::parse_uri(url_).value();
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  asio::connect(ws.next_layer(), resolver.resolve(std::string(u.host()), std::string(u.port())));
  // The token travels in the query here, not in a header. The handshake has to finish before the
  // event is emitted, or the event could go out with no listener connected.
  ws.handshake(std::string(u.host()) + ":" + std::string(u.port()), "/events?token=" + token_);

  auto r = invoke("plugin:event|emit", R"({"event":"test://hello","payload":{"n":[1,"二"]}})");
  ASSERT_EQ(r.status, 200) << r.body;

  beast::flat_buffer buffer;
  beast::error_code ec;
  // A blocking read would hang if no event came. The asynchronous one runs under run_for, which
  // returns after a minute at the latest; in that case `ec` is still clear and the buffer empty,
  // which is why the size is checked too.
  ws.async_read(buffer, [&](beast::error_code e, std::size_t) { ec = e; });
  io.run_for(std::chrono::seconds(60));
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_GT(buffer.size(), 0u) << "no event within the bound";
  auto message = json::parse(beast::buffers_to_string(buffer.data()));
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(message, (json{{"event", "test://hello"}, {"payload", {{"n", {1, "二"}}}}}));
}

// The peak resident memory of process `pid` so far, in KiB ("VmHWM").
std::size_t host_peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // "VmHWM:" is six characters long. stoul skips the blanks after it and stops at the unit, so
    // "VmHWM:   12345 kB" gives 12345.
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

TEST_F(TestHostTest, OversizedArgumentsAreRefusedBeforeParsing) {
  // The peak is a high-water mark that does not fall again, so comparing it before and after also
  // catches memory that was freed before the reply.
  const auto peak_before = host_peak_kib(host_->pid());
  // 16 MB of text that a parser would make 8 million values of: some 300 MB of tree.
  std::string many = R"({"name":"x","pad":[1)";
  while (many.size() < (16u << 20)) many += ",1";
  many += "]}";
  // Bodies this large go to curl as files: an argument of a program is at most 128 KiB.
  write_file(dir_ / "many.json", many);
  // The "@" makes curl read the body from the file.
  auto refused = invoke("ping", "@" + (dir_ / "many.json").string());
  EXPECT_EQ(refused.status, 400) << refused.body.substr(0, 200);
  EXPECT_EQ(json::parse(refused.body, nullptr, false), lib::kCallArgsTooManyValuesText);
  // The host never held much more than the text itself.
  EXPECT_LT(host_peak_kib(host_->pid()) - peak_before, 96u << 10);

  // An announced length over the bound is refused before the body is read.
  auto announced = invoke("ping", R"({"name":"x"})",
                          {"Content-Length: " + std::to_string(lib::kMaxCallArgsBytes + 1)});
  // The real body has 12 bytes, so a host that waited for the announced length would not answer in
  // time. The caller's Content-Length takes the place of the one curl would compute.
  EXPECT_EQ(announced.status, 400);
  EXPECT_EQ(json::parse(announced.body, nullptr, false), lib::kCallArgsTooLargeText);

  // The host goes on serving; the same value as a string is a small tree and passes.
  write_file(dir_ / "long.json", R"({"name":"x","pad":")" + std::string(16u << 20, '1') + R"("})");
  // About as many bytes as the refused body, but the padding is one string and so one value; this
  // shows that the first refusal was about the number of values and not the size.
  auto ok = invoke("ping", "@" + (dir_ / "long.json").string());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "\"pong, x\"");
}

// The entries of /proc/<pid>/<what> now (its threads under "task", its descriptors under "fd").
std::size_t proc_entries(pid_t pid, const char* what) {
  std::size_t n = 0;
  std::error_code ec;
  // Threads and descriptors can vanish during the walk, so errors go to `ec` and do not throw. An
  // error ends the count with what was seen so far, and a process that is gone gives 0.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// True once `holds` does, false when a minute passes first.
bool within_a_minute(const std::function<bool()>& holds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The condition is tested before the clock, so it is checked at least once, and once more after
  // the last sleep.
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What the peer sends on `socket` until it closes its end; nothing when a minute passes first.
std::optional<std::string> read_until_closed(boost::asio::ip::tcp::socket& socket) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    // The time left is worked out anew on each pass, so the minute bounds the whole exchange and a
    // peer that trickles bytes cannot extend it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{socket.native_handle(), POLLIN, 0};
    // The sign is checked first because poll takes a negative timeout as no limit. A timeout and a
    // poll error both end as "not closed".
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char buf[4096];
    const auto n = ::read(socket.native_handle(), buf, sizeof(buf));
    // Zero is an orderly close and a negative result an error such as a reset; either way the
    // connection is over. A peer that closed without sending gives an empty string, which differs
    // from nullopt.
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

TEST_F(TestHostTest, CallsThatNeverAnswerHoldNoThreadEach) {
  namespace asio = boost::asio;
  // A served call comes before the counts, so that what the host sets up for its first request is
  // part of the baseline.
  ASSERT_EQ(invoke("ping", R"({"name":"x"})").status, 200);
  const pid_t pid = host_->pid();
  const std::size_t threads_before = proc_entries(pid, "task");
  const std::size_t fds_before = proc_entries(pid, "fd");

  auto u = boost::urls::parse_uri(url_).value();
  const asio::ip::tcp::endpoint at(asio::ip::make_address(std::string(u.host())),
                                   static_cast<unsigned short>(std::stoi(std::string(u.port()))));
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> clients;
  // Sends a call on a new connection without reading the reply. The socket stays in `clients`,
  // which keeps the connection open. The returned reference is valid until the next call(), as
  // growing the vector may move the sockets.
  auto call = [&]() -> asio::ip::tcp::socket& {
    auto& socket = clients.emplace_back(io);
    socket.connect(at);
    asio::write(socket, asio::buffer("POST /invoke/restart_app HTTP/1.1\r\nHost: " +
                                     std::string(u.host()) + "\r\nAuthorization: Bearer " + token_ +
                                     "\r\nContent-Type: application/json\r\n"
                                     "Content-Length: 2\r\n\r\n{}"));
    return socket;
  };
  // Waits for one "restart requested" line per call, which shows that the host has taken the calls
  // in and not just that the bytes were sent.
  auto restarts_requested = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!host_->wait_for_line([](const std::string& l) {
            return l.find("restart requested") != std::string::npos;
          })) {
        return false;
      }
    }
    return true;
  };

  // restart_app never answers: 300 calls stay pending, each on its own connection.
  constexpr std::size_t kCalls = 300;
  for (std::size_t i = 0; i < kCalls; ++i) call();
  ASSERT_TRUE(restarts_requested(kCalls)) << host_->output().substr(0, 4000);
  // One thread per pending call would add about 300, so a margin of 8 tells the two designs apart.
  // The wait gives threads that took part in accepting the calls time to end.
  EXPECT_TRUE(within_a_minute([&] { return proc_entries(pid, "task") <= threads_before + 8; }))
      << proc_entries(pid, "task") << " threads, " << threads_before << " before the calls";
  // Other calls are still served meanwhile.
  EXPECT_EQ(invoke("ping", R"({"name":"y"})").body, "\"pong, y\"");

  // Pending calls are bounded: past the bound a call is refused at once.
  for (std::size_t i = kCalls; i < testhost::CallParking::kMaxParked; ++i) call();
  // The pending calls now number exactly kMaxParked. Waiting for the remaining lines makes sure
  // that they all hold their places before the one call too many is sent.
  ASSERT_TRUE(restarts_requested(testhost::CallParking::kMaxParked - kCalls));
  // Reading until the close also checks that the host ends the refused connection itself; if it
  // stayed open, the result would be empty after a minute.
  auto over = read_until_closed(call());
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->starts_with("HTTP/1.1 503")) << *over;
  EXPECT_NE(over->find(testhost::CallParking::kFullText), std::string::npos) << *over;

  // The clients hang up: the host closes their connections, none having sent a byte.
  for (auto& socket : clients) {
    boost::system::error_code ec;  // the refused call's connection is closed already
    // Closes just the sending half: the host sees the end of the stream, while this side can still
    // read whatever the host sends and notice its close.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  std::size_t answered = 0, open = 0;
  for (auto& socket : clients) {
    auto rest = read_until_closed(socket);
    // No result means that the connection was still open after a minute; a result with bytes means
    // that a pending call got an answer. The refused call's reply was read above, so its socket
    // yields an empty string here and does not count as answered.
    open += !rest;
    answered += rest && !rest->empty();
  }
  EXPECT_EQ(open, 0u);
  EXPECT_EQ(answered, 0u);
  // Checked after the closes were seen. A descriptor kept per call would leave hundreds above the
  // baseline; the margin of 4 allows for a few unrelated ones.
  EXPECT_LE(proc_entries(pid, "fd"), fds_before + 4);
  EXPECT_EQ(invoke("ping", R"({"name":"z"})").body, "\"pong, z\"");
}

// Starts a host on a data folder whose workspace file is cut off in the middle of an array. It
// does not use the fixture, whose SetUp expects a ready line that this host is not meant to print.
TEST(TestHostStartTest, AFailedSetupEndsWith101AndTheErrorText) {
  ScratchDir dir;
  write_file(dir / "data/file-workspace.json", "{\"places\": [");
  ChildOutput host(QV_TEST_HOST_BIN, {"--port", "0"},
                   {{"QUORVELLE_APP_DATA_DIR", (dir / "data").string()}, {"NO_COLOR", "1"}});
  // The exit is awaited before the output is searched for the error text.
  EXPECT_EQ(host.wait_exit(), 101);
  EXPECT_NE(host.output().find("json: EOF while parsing"), std::string::npos) << host.output();
}

}  // namespace
}  // namespace qv::shell
