/*
 * Starts the host program as a child process and talks to it from outside, over HTTP and a
 * WebSocket. The constructor waits for one JSON line of output that carries the address and the
 * token, and later calls are built from these two. A call is a curl process: start_post spawns it,
 * answer_of drains its pipe and splits body from status, and the other call methods combine these
 * steps. HostEvents connects with the same token and keeps the events it reads across calls, so a
 * later wait can be met by an earlier event.
 */
#include "common/test_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdlib>

namespace qv::test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using nlohmann::json;

namespace {

std::map<std::string, std::optional<std::string>> host_env(
    const fs::path& dir, std::map<std::string, std::optional<std::string>> extra) {
  // Imports land in the default data folder under the home folder: keep it in the scratch one.
  std::map<std::string, std::optional<std::string>> env = {
      {"QUORVELLE_APP_DATA_DIR", (dir / "data").string()},
      {"HOME", (dir / "home").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
      {"NO_COLOR", "1"}};
  // Assigned after the defaults, so a caller's entry wins: an extra "HOME" replaces the scratch
  // one.
  for (auto& [k, v] : extra) env[k] = std::move(v);
  return env;
}

std::vector<std::string> host_args(std::vector<std::string> options) {
  // Port 0 lets the system pick a free port, so hosts running side by side do not collide. The
  // port is therefore known only from the ready line.
  std::vector<std::string> args = {"--port", "0"};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

}  // namespace

TestHost::TestHost(const fs::path& dir, std::map<std::string, std::optional<std::string>> env,
                   std::vector<std::string> options, const fs::path& program)
    : child_(program, host_args(std::move(options)), host_env(dir, std::move(env))) {
  // Matches by prefix, so "url" must be the first member of the host's ready object; other lines
  // before it are passed over.
  auto line = child_.wait_for_line([](const std::string& l) { return l.starts_with("{\"url\""); });
  EXPECT_TRUE(line) << child_.output();
  // ASSERT_ macros cannot be used in a constructor, so the failure is recorded above and the rest
  // is skipped; the address and token then stay empty.
  if (!line) return;
  auto ready = json::parse(*line);
  url_ = ready["url"];
  token_ = ready["token"];
  // A missing or null "collect" leaves the address empty instead of throwing.
  if (ready.contains("collect") && ready["collect"].is_string()) collect_url_ = ready["collect"];
}

platform::ChildProcess TestHost::start_post(const std::string& path, const std::string& body) {
  platform::ProcessOptions opt;
  opt.program = "curl";
  // With -w curl prints a line feed and the status after the body on the same output: a body "ok"
  // with status 200 arrives as "ok\n200", which answer_of takes apart. The path is appended to
  // url_ as it is, with no slash put between them.
  opt.args = {"-s",
              "-o",
              "-",
              "-w",
              "\n%{http_code}",
              "-X",
              "POST",
              "--data-binary",
              body,
              "-H",
              "Content-Type: application/json",
              "-H",
              "Authorization: Bearer " + token_,
              url_ + path};
  opt.stdout_mode = platform::Stdio::Pipe;
  auto child = platform::ChildProcess::spawn(opt);
  EXPECT_TRUE(child);
  return std::move(*child);
}

platform::ChildProcess TestHost::start_invoke(const std::string& name, const json& args) {
  return start_post("invoke/" + name, args.dump());
}

std::pair<int, std::string> TestHost::post(const std::string& path, const std::string& body) {
  auto call = start_post(path, body);
  return answer_of(call);
}

std::pair<int, std::string> TestHost::answer_of(platform::ChildProcess& call) {
  std::string out;
  char buf[4096];
  // Reads to the end of the pipe before waiting. The other way round, a reply larger than the
  // pipe's buffer would block curl while this process waited for it to exit.
  for (ssize_t n; (n = ::read(call.stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, n);
  EXPECT_TRUE(call.wait());
  // The last line feed is the one -w added, so line feeds inside the body survive: "a\nb\n404" is
  // cut at 3 and gives 404 with "a\nb".
  const auto cut = out.rfind('\n');
  EXPECT_NE(cut, std::string::npos) << out;
  if (cut == std::string::npos) return {0, out};
  return {std::atoi(out.c_str() + cut + 1), out.substr(0, cut)};
}

json TestHost::reply_of(platform::ChildProcess& call) {
  auto [status, body] = answer_of(call);
  EXPECT_EQ(status, 200) << body;
  // Status 0 means there was no HTTP reply: curl prints 000 then, and answer_of gives 0 when the
  // status line is missing.
  if (status == 0) return nullptr;
  // Parses without exceptions: a reply that is not JSON gives a discarded value, so the status
  // failure above is still reported in the normal way.
  return json::parse(body, nullptr, false);
}

json TestHost::invoke(const std::string& name, const json& args) {
  auto call = start_invoke(name, args);
  return reply_of(call);
}

std::string TestHost::invoke_text(const std::string& name, const json& args) {
  auto call = start_invoke(name, args);
  auto [status, body] = answer_of(call);
  EXPECT_EQ(status, 200) << body;
  return status == 200 ? std::move(body) : std::string();
}

std::string project_with_thread(TestHost& host, const std::string& name) {
  const json made = host.invoke("create_blank_project", {{"name", name}});
  const std::string project = made["project"]["id"];
  // The reply is dropped, but invoke has already checked its status.
  host.invoke(
      "project_thread_create",
      {{"value", {{"id", "T"}, {"projectId", project}, {"title", "t"}, {"origin", "direct"}}}});
  return project;
}

fs::path library_db(TestHost& host) {
  return fs::path(host.invoke("library_root", json::object()).get<std::string>()) / "library.db";
}

// The stream is built on the io_context, so it is declared after it and destroyed before it.
struct HostEvents::Socket {
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws{io};
};

// Connects and shakes hands with blocking calls that throw on failure, so a constructed object has
// an open socket. The token travels in the query of the upgrade request, not in a header.
HostEvents::HostEvents(const TestHost& host) : socket_(std::make_unique<Socket>()) {
  auto u = boost::urls::parse_uri(host.url()).value();
  asio::ip::tcp::resolver resolver(socket_->io);
  asio::connect(socket_->ws.next_layer(),
                resolver.resolve(std::string(u.host()), std::string(u.port())));
  socket_->ws.handshake(std::string(u.host()) + ":" + std::string(u.port()),
                        "/events?token=" + host.token());
}

// Defined here, where Socket is a complete type, as the unique_ptr needs for its delete.
HostEvents::~HostEvents() = default;

bool HostEvents::read_until(const std::function<bool(const std::vector<json>&)>& done) {
  // One deadline for the whole call, not one per event, so a steady stream of unwanted events
  // cannot extend the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done(events_)) {
    beast::flat_buffer buffer;
    bool read = false;
    beast::error_code ec;
    socket_->ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
      ec = e;
      read = true;
    });
    // An io_context that has run out of work stays stopped. Without the restart the second read
    // would return at once and look like a timeout.
    socket_->io.restart();
    socket_->io.run_until(until);
    // Two different failures end here: no event before the deadline (read is false), or a socket
    // error (ec is set).
    if (!read || ec) {
      ADD_FAILURE() << "events: " << (read ? ec.message() : "none within the bound") << " after "
                    << events_.size() << " events";
      return false;
    }
    // The raw text is kept because the parsed object sorts its members by name. Both lists grow
    // together, so the same index means the same event.
    texts_.push_back(beast::buffers_to_string(buffer.data()));
    events_.push_back(json::parse(texts_.back()));
  }
  return true;
}

}  // namespace qv::test
