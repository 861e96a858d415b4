/*
 * Sets up a fake backend and points the real auth client at it, with files and keyring under one
 * folder. The constructor works in a fixed order: certificate, keyring, backend, client, then an
 * optional sign-in that refreshes a planted token. Generation clients made later share the same
 * door and CA.
 */
#include "fakes/cloud_backend/cloud_account.h"

#include <gtest/gtest.h>

#include "cloud/signed_request.h"
#include "common/digest.h"
#include "common/generation_host.h"
#include "fakes/https_server.h"
#include "platform/credential_store.h"

namespace qv::test {

namespace fs = std::filesystem;

CloudAccount::CloudAccount(const fs::path& dir, bool signed_in)
    : ca_file_(dir / "cloud-ca.pem"), key_file_(dir / "cloud-ca.key") {
  fs::create_directories(dir);
  // The backend, the client and later hosts read these files, so they come first.
  make_self_signed_certificate(ca_file_, key_file_);
  keyring_.emplace(dir / "keyring");
  backend_.emplace(ca_file_, key_file_);
  client_ = cloud::CloudClient{{.supabase_url = backend_->base_url(),
                                .supabase_publishable_key = "pk-test",
                                .account_api_url = std::nullopt},
                               {.extra_ca_file = ca_file_}};
  auth_ = std::make_shared<cloud::AuthClient>(client_);
  access_ = cloud::make_cloud_access(auth_);
  if (!signed_in) return;
  // The same token goes into the keyring and the backend; with only one of the two the refresh
  // below would fail.
  store_secret(platform::kCredentialService, platform::kRefreshTokenUser, "rt-initial");
  backend_->add_refresh_token("rt-initial");
  Runtime rt(1, 1);
  auto refreshed = run_task(
      rt, [](std::shared_ptr<cloud::AuthClient> auth) -> boost::asio::awaitable<Result<bool>> {
        // Held as a local until the refresh has finished.
        auto permit = co_await auth->lock_refresh();
        co_return co_await auth->refresh_stored_session();
      }(auth_));
  // Tells two failures apart: an error, or a refresh that found no stored token.
  EXPECT_TRUE(refreshed && *refreshed)
      << (refreshed ? "no stored token" : format_app_error(refreshed.error()));
}

providers::cloud::GenerateProxyClient CloudAccount::generate_proxy(
    const fs::path& temp_root) const {
  return {.access = access_,
          .request_timeout = client_.http.timeout,
          .extra_ca_file = ca_file_,
          .temp_root = temp_root,
          .sleep = {}};
}

std::string CloudAccount::function_path(std::string_view name) {
  return "/functions/v1/" + std::string(name);
}

nlohmann::json serve_artifact(FakeHttpsServer& host, const std::string& path,
                              const std::string& bytes, const std::string& mime) {
  host.set(path, {.body = bytes});
  // Size and digest come from the served bytes, so the description matches them.
  return {{"url", host.base_url() + path},
          {"mime", mime},
          {"bytes", bytes.size()},
          {"sha256", sha256_hex(bytes)}};
}

}  // namespace qv::test
