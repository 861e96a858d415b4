// The signed-in account as a test sets it: a user id, or nobody. Sends nothing to any cloud.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "net/cloud_access.h"

namespace qv::test {

class TestAccount : public net::CloudAccess {
 public:
  explicit TestAccount(std::optional<std::string> user = "user-1") : user_(std::move(user)) {}

  std::optional<std::string> cloud_function_url(std::string_view) const override { return {}; }
  boost::asio::awaitable<Result<net::CloudResponse>> send_authorized_request(net::CloudRequest,
                                                                             std::string) override;
  net::CloudSession current_session() const override;
  // Signs `user` in, or with none signs out.
  void sign_in(std::optional<std::string> user);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> user_;
};

}  // namespace qv::test
