/*
 * Starts a private D-Bus session as a child process and points this process at it through
 * environment variables. The child's shell script reports over its standard output, first the bus
 * address and then a ready line, and the constructor blocks until both have come. Its standard
 * input is the lifeline: closing it ends the script and with it the session. The secret helpers
 * run secret-tool, which finds the bus through the same environment.
 */
#include "common/secret_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/scratch_dir.h"

namespace qv::test {

namespace fs = std::filesystem;

namespace {

// The session prints its bus address, starts the keyring (the password creates and unlocks
// the login keyring), says "ready" and lives until its standard input closes.
constexpr char kSessionScript[] =
    "echo \"$DBUS_SESSION_BUS_ADDRESS\"\n"
    "if [ \"$1\" = keyring ]; then\n"
    "  printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1\n"
    "fi\n"
    "echo ready\n"
    "exec cat >/dev/null\n";

platform::ProcessOptions secret_tool(std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.program = "secret-tool";
  o.args = std::move(args);
  o.stdin_mode = platform::Stdio::Pipe;
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  return o;
}

// A session bus that can start no service on demand, so that it has no Secret Service at all.
constexpr char kBareBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

SecretServiceSession::SecretServiceSession(const fs::path& dir, bool with_keyring) {
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "home");
  // The keyring daemon and libsecret in this process read the same data folder.
  data_env_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (dir / "data").c_str());
  platform::ProcessOptions o;
  o.program = "dbus-run-session";
  if (!with_keyring) {
    test::write_file(dir / "bare-bus.conf", kBareBusConfig);
    o.args = {"--config-file=" + (dir / "bare-bus.conf").string()};
  }
  // The second "sh" becomes $0 of the script, so "keyring" or "bus" arrives as $1, which the
  // script tests.
  o.args.insert(o.args.end(),
                {"--", "sh", "-c", kSessionScript, "sh", with_keyring ? "keyring" : "bus"});
  o.env["HOME"] = (dir / "home").string();
  o.stdin_mode = platform::Stdio::Pipe;
  o.stdout_mode = platform::Stdio::Pipe;
  auto child = platform::ChildProcess::spawn(o);
  if (!child) {
    ADD_FAILURE() << "dbus-run-session: " << format_app_error(child.error());
    return;
  }
  // Kept before the wait below, so that the destructor also ends the child when the session never
  // gets ready.
  session_.emplace(std::move(*child));
  std::string text;
  char buf[512];
  // A read may return any part of the output, so the text is gathered until it ends with the ready
  // line. If the keyring fails, the script exits and the read returns 0.
  while (!text.ends_with("ready\n")) {
    const ssize_t n = ::read(session_->stdout_fd(), buf, sizeof buf);
    if (n <= 0) {
      ADD_FAILURE() << "the session bus ended early: " << text;
      return;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  address_ = text.substr(0, text.find('\n'));
  // Set last: after a failed start the process keeps the bus address it had.
  bus_env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
}

SecretServiceSession::~SecretServiceSession() {
  // The old bus address comes back before the bus goes away; the data folder variable is restored
  // only after the wait, when the members are destroyed.
  bus_env_.reset();
  if (session_) {
    session_->close_stdin();
    (void)session_->wait_for(std::chrono::seconds(60));
  }
}

void store_secret(const std::string& service, const std::string& user, const std::string& secret) {
  // The secret travels on standard input, not among the arguments.
  auto r = platform::run_process(
      secret_tool({"store", "--label=test", "service", service, "username", user}), {}, secret);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->status.success()) << r->err;
}

std::optional<std::string> lookup_secret(const std::string& service, const std::string& user) {
  auto r = platform::run_process(secret_tool({"lookup", "service", service, "username", user}));
  EXPECT_TRUE(r.has_value());
  // A non-zero exit is taken as "no such item" and does not fail the test.
  if (!r || !r->status.success()) return std::nullopt;
  return r->out;
}

}  // namespace qv::test
