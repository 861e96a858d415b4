// The signed-in account as the ComfyUI downloads see it: the test sets who is signed in, and
// authorised requests really go out over HTTPS (to a loopback fake, through connect-to and the
// test certificate) with a bearer token.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/cloud_access.h"

namespace qv::test {

class SwitchableAccount final : public net::CloudAccess {
 public:
  explicit SwitchableAccount(std::optional<std::string> user_id = "user-1")
      : user_id_(std::move(user_id)) {}

  // Nobody signed in when none.
  void set_user(std::optional<std::string> user_id);
  // The function address for every name; none makes the build "unconfigured".
  void set_function_base(std::optional<std::string> base) { function_base_ = std::move(base); }
  void set_transport(std::filesystem::path extra_ca, std::vector<std::string> connect_to);
  // Called while an authorised request is on its way (before it is sent).
  void on_send(std::function<void()> hook) { on_send_ = std::move(hook); }
  int sends() const { return sends_.load(); }

  std::optional<std::string> cloud_function_url(std::string_view name) const override;
  boost::asio::awaitable<Result<net::CloudResponse>> send_authorized_request(
      net::CloudRequest request, std::string label) override;
  net::CloudSession current_session() const override;

  static constexpr char kToken[] = "test-access-token";

 private:
  mutable std::mutex mu_;
  std::optional<std::string> user_id_;
  std::optional<std::string> function_base_ = "https://cloud.test";
  std::filesystem::path extra_ca_;
  std::vector<std::string> connect_to_;
  std::function<void()> on_send_;
  std::atomic<int> sends_{0};
};

}  // namespace qv::test
