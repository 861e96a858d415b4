#include "common/test_app.h"

#include <gtest/gtest.h>

namespace qv::test {

void TestApp::emit_event(std::string_view event, const nlohmann::json& payload,
                         std::string_view window) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(event), payload, std::string(window)});
}

std::vector<TestApp::Event> TestApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

CallResult call(lib::Dispatcher& d, std::string name, lib::CallArgs args, std::string window) {
  auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto fut = done->get_future();
  lib::Reply reply([done](bool ok, std::string text) { done->set_value({ok, std::move(text)}); });
  CallResult r;
  r.handled = d.dispatch_command({std::move(name), std::move(args), std::move(window), reply});
  if (!r.handled) return r;
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within 30 s";
    return r;
  }
  auto [ok, text] = fut.get();
  r.ok = ok;
  r.text = std::move(text);
  return r;
}

}  // namespace qv::test
