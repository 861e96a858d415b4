// A window host for tests: records events and restarts, answers window plug-ins with what it
// was asked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell_core.h"

namespace qv::shell {

using nlohmann::json;

class RecordingHost : public ShellHost {
 public:
  void deliver_event(std::string_view label, const std::string& message) override {
    std::lock_guard lock(mu);
    events.push_back({std::string(label), json::parse(message)});
    cv.notify_all();
  }
  void window_plugin(std::string command, json args, std::string label, lib::Reply reply) override {
    reply.resolve(nlohmann::ordered_json{{"command", command}, {"label", label}, {"args", args}});
  }
  void request_restart() override { ++restarts; }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> events;
  std::atomic<int> restarts{0};
};

}  // namespace qv::shell
