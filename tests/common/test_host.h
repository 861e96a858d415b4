// qv-test-host, the real back end in a process of its own, driven the way curl and the pages
// drive it: calls over loopback HTTP with the run's token, events from its /events WebSocket.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "platform/process.h"

namespace qv::test {

class TestHost {
 public:
  // A host whose data, home and configuration folders are under `dir`, with extra environment
  // and extra command-line options; `program` is another build of qv-test-host (a benchmark's
  // before/after), this build's by default.
  explicit TestHost(const std::filesystem::path& dir,
                    std::map<std::string, std::optional<std::string>> env = {},
                    std::vector<std::string> options = {},
                    const std::filesystem::path& program = QV_TEST_HOST_BIN);

  pid_t pid() const { return child_.pid(); }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  // "ws://127.0.0.1:<port>/ws" of its collect server; empty when it did not start.
  const std::string& collect_url() const { return collect_url_; }
  const std::string& output() const { return child_.output(); }
  // Reads the host's output until a line satisfies `match` (see ChildOutput::wait_for_line).
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match) {
    return child_.wait_for_line(match);
  }

  // A POST of `body` to `path` (under the host's URL) as a curl process of its own, not waited
  // for.
  platform::ChildProcess start_post(const std::string& path, const std::string& body);
  // The call as a curl process of its own, not waited for.
  platform::ChildProcess start_invoke(const std::string& name, const nlohmann::json& args);
  // The reply of a call started with start_invoke; a rejection fails the test.
  static nlohmann::json reply_of(platform::ChildProcess& call);
  // The HTTP status and body of a call started with start_invoke, rejections included.
  static std::pair<int, std::string> answer_of(platform::ChildProcess& call);
  // The HTTP status and body of a POST of `body` to `path` (e.g. "__deep_link").
  std::pair<int, std::string> post(const std::string& path, const std::string& body);
  nlohmann::json invoke(const std::string& name, const nlohmann::json& args);
  // The reply's text, unparsed (a benchmark times the call without the parse); a rejection
  // fails the test.
  std::string invoke_text(const std::string& name, const nlohmann::json& args);

 private:
  ChildOutput child_;
  std::string url_, token_, collect_url_;
};

// A new project with one creative thread "T" (what generation jobs are placed on); its id.
std::string project_with_thread(TestHost& host, const std::string& name);
// The host's library database file.
std::filesystem::path library_db(TestHost& host);

// The host's events as {"event", "payload"} objects, read from its /events WebSocket.
class HostEvents {
 public:
  explicit HostEvents(const TestHost& host);
  ~HostEvents();
  // Reads until `done` holds for the events read so far or 120 s pass; false on the bound.
  bool read_until(const std::function<bool(const std::vector<nlohmann::json>&)>& done);
  const std::vector<nlohmann::json>& events() const { return events_; }
  // The same events as they came over the socket, members in the order sent.
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
  std::vector<nlohmann::json> events_;
  std::vector<std::string> texts_;
};

}  // namespace qv::test
