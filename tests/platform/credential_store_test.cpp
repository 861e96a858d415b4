#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "common/secret_service.h"

namespace qv::platform {
namespace {

// Only the account's entry goes; an entry of another user name, or of another service, stays.
TEST(CredentialStore, ClearRemovesOnlyTheAccountEntry) {
  test::ScratchDir dir;
  test::SecretServiceSession session(dir.path());
  test::store_secret(kCredentialService, kRefreshTokenUser, "refresh-1");
  test::store_secret(kCredentialService, "someone-else", "other");
  test::store_secret("org.example.app", kRefreshTokenUser, "foreign");
  ASSERT_EQ(test::lookup_secret(kCredentialService, kRefreshTokenUser), "refresh-1");

  ASSERT_TRUE(clear_credential_entry().has_value());
  EXPECT_EQ(test::lookup_secret(kCredentialService, kRefreshTokenUser), std::nullopt);
  EXPECT_EQ(test::lookup_secret(kCredentialService, "someone-else"), "other");
  EXPECT_EQ(test::lookup_secret("org.example.app", kRefreshTokenUser), "foreign");
  // Nothing left to clear is no failure.
  EXPECT_TRUE(clear_credential_entry().has_value());
}

// Without a Secret Service nothing can have been stored, so clearing succeeds: a session bus
// with no keyring on it, and no session bus at all (separate tests: the process keeps its first
// bus connection).
TEST(CredentialStore, BusWithoutSecretServiceMeansNothingToClear) {
  test::ScratchDir dir;
  test::SecretServiceSession bus_only(dir.path(), /*with_keyring=*/false);
  auto r = clear_credential_entry();
  EXPECT_TRUE(r.has_value()) << format_app_error(r.error());
}

TEST(CredentialStore, NoSessionBusMeansNothingToClear) {
  test::ScratchDir dir;
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS",
                         ("unix:path=" + (dir / "no-bus").string()).c_str());
  test::ScopedEnv no_display("DISPLAY", nullptr);
  auto r = clear_credential_entry();
  EXPECT_TRUE(r.has_value()) << format_app_error(r.error());
}

}  // namespace
}  // namespace qv::platform
