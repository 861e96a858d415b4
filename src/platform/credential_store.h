// The user's secret store (the freedesktop Secret Service, through libsecret): one entry per
// service and user name, looked up by those two attributes.
#pragma once

#include <optional>
#include <string>

#include "support/app_error.h"

namespace qv::platform {

inline constexpr char kCredentialService[] = "com.quorvelle.desktop";
inline constexpr char kRefreshTokenUser[] = "supabase-refresh-token";

class CredentialEntry {
 public:
  // The entry with attributes service = `service`, username = `user`. Nothing is contacted
  // yet, so opening does not fail on a machine without a secret store.
  static Result<CredentialEntry> open(std::string service, std::string user);

  // Deletes every item with the entry's attributes. No item is no failure, and neither is a
  // session without a Secret Service: nothing can have been stored there. Any other failure is
  // Cloud "清除系统凭据失败: " followed by the store's message.
  Result<void> remove() const;

  // The stored secret, or nothing when no item has the entry's attributes. Without a Secret
  // Service: Cloud "打开系统凭据库失败: " + why; another failure: Cloud "读取系统凭据失败: " +
  // the store's message. Blocks on D-Bus: call from the blocking pool.
  Result<std::optional<std::string>> read() const;

  // Stores `secret`, replacing the entry's item. Without a Secret Service: Cloud
  // "打开系统凭据库失败: " + why; another failure: Cloud "写入系统凭据失败: " + the store's
  // message. Blocks on D-Bus: call from the blocking pool.
  Result<void> write(const std::string& secret) const;

 private:
  Result<void> store(const std::string& secret) const;
  CredentialEntry(std::string service, std::string user)
      : service_(std::move(service)), user_(std::move(user)) {}
  std::string service_;
  std::string user_;
};

// The account's stored refresh token entry.
Result<CredentialEntry> open_credential_entry();
// Deletes the account's stored refresh token (see CredentialEntry::remove).
Result<void> clear_credential_entry();

}  // namespace qv::platform
