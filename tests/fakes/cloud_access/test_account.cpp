/*
 * Fails each cloud request with the not-signed-in error, even while a user is set; the session it
 * reports follows that user, read and changed under one lock.
 */
#include "fakes/cloud_access/test_account.h"

namespace qv::test {

boost::asio::awaitable<Result<net::CloudResponse>> TestAccount::send_authorized_request(
    net::CloudRequest, std::string) {
  co_return fail(AppError::cloud(net::kNotSignedInText));
}

net::CloudSession TestAccount::current_session() const {
  std::lock_guard lock(mu_);
  return {.logged_in = user_.has_value(), .user_id = user_};
}

void TestAccount::sign_in(std::optional<std::string> user) {
  std::lock_guard lock(mu_);
  user_ = std::move(user);
}

}  // namespace qv::test
