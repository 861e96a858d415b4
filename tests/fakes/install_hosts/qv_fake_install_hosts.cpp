// qv-fake-install-hosts FOLDER: the npm registry and the Dreamina vendor's download host that the
// one-click installers reach, as one loopback HTTPS program for page tests that drive the test
// host from outside. It makes its certificate in FOLDER, serves a Codex release whose build is
// the fake Codex CLI and, as the Dreamina build, the fake Dreamina CLI; both files go out in
// pieces, so that the installers report progress on the way. It prints one line
//   {"codex_registries": [...], "dreamina_pin": {"url", "size", "sha256"}, "extra_ca_file"}
// (what qv-test-host --install-config reads), then answers "ok" to each command line on standard
// input:
//   hold      the two downloads wait, unanswered, from now on ...
//   release   ... until this
//   waiting   answers once a download waits at the hold
//   fail N    the two downloads answer HTTP N from now on
//   serve     the two downloads answer their files again
// It ends when its standard input closes. Never shipped.
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/build_paths.h"
#include "common/digest.h"
#include "common/scratch_dir.h"
#include "fakes/https_server.h"
#include "fakes/npm/npm_registry.h"

namespace {

namespace fs = std::filesystem;
using qv::test::FakeRequest;
using qv::test::FakeResponse;

constexpr char kDreaminaPath[] = "/obj/dreamina_cli_linux_amd64";

// What the two downloads answer, changed by the commands while the server's thread serves.
class Downloads {
 public:
  // A file in eight pieces a little apart, so that each piece is a progress step of its own.
  FakeResponse answer(const std::string& body) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    --waiting_;
    if (failing_) return {.status = *failing_, .body = "refused", .content_type = "text/plain"};
    return {.body = body,
            .piece_bytes = std::max<std::size_t>(1, body.size() / 8 + 1),
            .piece_delay = std::chrono::milliseconds(40)};
  }

  void hold(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    cv_.notify_all();
  }
  void wait_for_waiting() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  void fail(std::optional<int> status) {
    std::lock_guard lock(mu_);
    failing_ = status;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
  std::optional<int> failing_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qv-fake-install-hosts FOLDER\n";
    return 2;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir);
  Downloads downloads;
  qv::test::FakeNpmRegistry registry(dir);
  if (!fs::exists(registry.ca_file())) return 1;
  const std::string tarball = qv::test::make_tgz(qv::test::standalone_package_entries());
  registry.serve_release("", "1.2.3", FakeResponse{.body = tarball});
  registry.server().handle("/-/codex.tgz",
                           [&](const FakeRequest&) { return downloads.answer(tarball); });
  const std::string dreamina =
      qv::test::read_file(fs::path(QV_SOURCE_DIR) / "tests/fakes/dreamina/dreamina");
  registry.server().handle(kDreaminaPath,
                           [&](const FakeRequest&) { return downloads.answer(dreamina); });

  std::cout << nlohmann::json{{"codex_registries", {registry.base()}},
                              {"dreamina_pin",
                               {{"url", registry.base() + kDreaminaPath},
                                {"size", dreamina.size()},
                                {"sha256", qv::test::sha256_hex(dreamina)}}},
                              {"extra_ca_file", registry.ca_file().string()}}
                   .dump()
            << std::endl;
  for (std::string command; std::getline(std::cin, command);) {
    if (command == "hold" || command == "release") {
      downloads.hold(command == "hold");
    } else if (command == "waiting") {
      downloads.wait_for_waiting();
    } else if (command.starts_with("fail ")) {
      downloads.fail(std::stoi(command.substr(5)));
    } else if (command == "serve") {
      downloads.fail(std::nullopt);
    } else {
      std::cout << nlohmann::json("unknown command").dump() << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  // A download still held would keep the server from stopping.
  downloads.hold(false);
  return 0;
}
