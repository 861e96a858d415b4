// An account against the fake backend, with a real Secret Service (a private keyring) for the
// refresh token.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <optional>

#include "cloud/auth_client.h"
#include "common/scratch_dir.h"
#include "common/secret_service.h"
#include "fakes/cloud_backend/cloud_backend.h"
#include "fakes/https_server.h"
#include "platform/credential_store.h"
#include "support/runtime.h"

namespace qv::cloud {

// Runs `a` on `rt` and waits generously for it.
template <class T>
T await_result(Runtime& rt, boost::asio::awaitable<T> a) {
  auto f = boost::asio::co_spawn(rt.executor(), std::move(a), boost::asio::use_future);
  if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not end";
    std::abort();
  }
  return f.get();
}

// Passes everything to the real store but can refuse writes.
class FailingWriteStore final : public RefreshTokenStore {
 public:
  Result<std::optional<std::string>> read() override { return real_->read(); }
  Result<void> write(const std::string& token) override {
    if (fail_writes) return fail(AppError::cloud("写入系统凭据失败: refused by the test"));
    return real_->write(token);
  }
  Result<void> remove() override { return real_->remove(); }
  bool fail_writes = false;

 private:
  std::shared_ptr<RefreshTokenStore> real_ = secret_service_token_store();
};

class CloudTest : public ::testing::Test {
 protected:
  CloudTest() : keyring_(dir_ / "keyring") {
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "cert.key");
    fake_.emplace(dir_ / "cert.pem", dir_ / "cert.key");
    auth_ = std::make_shared<AuthClient>(client(), store_);
  }

  CloudClient client(bool account_api = true) const {
    CloudConfig config{.supabase_url = fake_->base_url() + "/",
                       .supabase_publishable_key = "pk-test",
                       .account_api_url = std::nullopt};
    if (account_api) config.account_api_url = fake_->base_url() + "/api/account";
    return CloudClient{config, {.extra_ca_file = dir_ / "cert.pem"}};
  }

  // The token the keyring holds for the account, if any.
  std::optional<std::string> stored_token() const {
    return test::lookup_secret(platform::kCredentialService, platform::kRefreshTokenUser);
  }
  void store_token(const std::string& token) {
    test::store_secret(platform::kCredentialService, platform::kRefreshTokenUser, token);
    fake_->add_refresh_token(token);
  }
  // Signs in through a refresh of a stored token.
  void sign_in() {
    store_token("rt-initial");
    auto permit = await_result(auth_->lock_refresh());
    auto r = await_result(auth_->refresh_stored_session());
    ASSERT_TRUE(r && *r) << (r ? "" : format_app_error(r.error()));
  }

  // Runs `a` on the test's runtime and waits generously for it.
  template <class T>
  T await_result(boost::asio::awaitable<T> a) {
    return cloud::await_result(runtime_, std::move(a));
  }

  // First in, last out: what the account's tasks hold is gone before their runtime.
  Runtime runtime_{2, 2};
  test::ScratchDir dir_;
  test::SecretServiceSession keyring_;
  std::optional<test::FakeCloudBackend> fake_;
  std::shared_ptr<FailingWriteStore> store_ = std::make_shared<FailingWriteStore>();
  std::shared_ptr<AuthClient> auth_;
};

}  // namespace qv::cloud
