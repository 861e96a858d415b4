// A private session bus for a test, optionally with a real Secret Service on it (an unlocked
// gnome-keyring), with the test process pointed at it for the object's lifetime. The keyring
// keeps its files under the given folder; bus and keyring end with the object.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/scoped_env.h"
#include "platform/process.h"

namespace qv::test {

class SecretServiceSession {
 public:
  // Fails the test when the bus or the keyring cannot be started.
  SecretServiceSession(const std::filesystem::path& dir, bool with_keyring = true);
  ~SecretServiceSession();

  const std::string& bus_address() const { return address_; }

 private:
  std::optional<platform::ChildProcess> session_;
  std::string address_;
  std::unique_ptr<ScopedEnv> bus_env_;
  std::unique_ptr<ScopedEnv> data_env_;
};

// `secret-tool store` of `secret` under service and username; fails the test on error.
void store_secret(const std::string& service, const std::string& user, const std::string& secret);
// `secret-tool lookup`: the secret, or nothing when there is no such item.
std::optional<std::string> lookup_secret(const std::string& service, const std::string& user);

}  // namespace qv::test
