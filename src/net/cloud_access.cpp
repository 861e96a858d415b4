/*
 * Supplies an account that nobody is signed in to, and recognises the errors that signing in would
 * mend.
 */
#include "net/cloud_access.h"

namespace qv::net {
namespace {

class UnavailableCloudAccess final : public CloudAccess {
 public:
  std::optional<std::string> cloud_function_url(std::string_view) const override { return {}; }
  boost::asio::awaitable<Result<CloudResponse>> send_authorized_request(CloudRequest,
                                                                        std::string) override {
    // Being a coroutine, it delivers the error when awaited, not at the call.
    co_return std::unexpected(AppError::cloud(kNotSignedInText));
  }
  CloudSession current_session() const override { return {}; }
};

}  // namespace

std::shared_ptr<CloudAccess> unavailable_cloud_access() {
  return std::make_shared<UnavailableCloudAccess>();
}

// Compares whole texts, so an error wrapped in a prefix no longer matches.
bool is_sign_in_required(const AppError& error) {
  return error.kind() == AppError::Kind::Cloud &&
         (error.text() == kNotSignedInText || error.text() == kSessionRejectedText);
}

}  // namespace qv::net
