// A signed-in account on the fake cloud backend through the real client: the backend over
// HTTPS with its own CA, a private keyring for the refresh token, the real AuthClient and its
// signed door, and the cloud generation client over that door.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "cloud/auth_client.h"
#include "common/secret_service.h"
#include "fakes/cloud_backend/cloud_backend.h"
#include "fakes/https_server.h"
#include "net/cloud_access.h"
#include "providers/cloud/generate_protocol.h"

namespace qv::test {

class CloudAccount {
 public:
  // Everything lives under `dir`; signs in (fails the test when that is impossible) unless
  // `signed_in` is false.
  explicit CloudAccount(const std::filesystem::path& dir, bool signed_in = true);

  FakeCloudBackend& backend() { return *backend_; }
  const cloud::CloudClient& client() const { return client_; }
  // The backend's certificate (also its CA) and key: other fake hosts (artifacts) may serve
  // with them, so that the one extra CA covers them too.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& key_file() const { return key_file_; }
  std::shared_ptr<cloud::AuthClient> auth() const { return auth_; }
  std::shared_ptr<net::CloudAccess> access() const { return access_; }
  // The generation client over the door: the fake's CA, temporary folders under `temp_root`.
  providers::cloud::GenerateProxyClient generate_proxy(
      const std::filesystem::path& temp_root) const;

  // The path of a cloud function on the fake ("/functions/v1/<name>").
  static std::string function_path(std::string_view name);

 private:
  std::filesystem::path ca_file_;
  std::filesystem::path key_file_;
  std::optional<SecretServiceSession> keyring_;
  std::optional<FakeCloudBackend> backend_;
  cloud::CloudClient client_;
  std::shared_ptr<cloud::AuthClient> auth_;
  std::shared_ptr<net::CloudAccess> access_;
};

// Serves `bytes` at `path` of the artifact host and describes it as a settled job's artifact
// (url, mime, bytes, sha256).
nlohmann::json serve_artifact(FakeHttpsServer& host, const std::string& path,
                              const std::string& bytes, const std::string& mime);

}  // namespace qv::test
