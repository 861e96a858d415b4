// A loopback npm registry for tests of the Codex installer: package tarballs made at test time
// with Python's tarfile, integrities from `openssl dgst -sha512 -binary | base64`, and the
// registry documents of a release served over HTTPS by the fake server.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/https_server.h"

namespace qv::test {

struct TarEntry {
  std::string name;
  std::string type = "file";  // "file", "dir", "symlink" or "hardlink"
  std::string data;           // a file's content
  std::string link;           // a link's target
  int mode = 0644;
};

// A gzip-compressed tar of `entries`, in order, made by Python's tarfile.
std::string make_tgz(const std::vector<TarEntry>& entries);
// "sha512-" and the Base64 SHA-512 of `bytes`, from the openssl command.
std::string sha512_integrity(const std::string& bytes);
// The standalone package of a working CLI: package/vendor/<target>/bin/codex is the fake CLI.
std::vector<TarEntry> standalone_package_entries();

class FakeNpmRegistry {
 public:
  // Certificate and key go into `dir`.
  explicit FakeNpmRegistry(const std::filesystem::path& dir);

  // The server's address followed by `prefix` (e.g. "/mirror"): a registry base address.
  std::string base(const std::string& prefix = "") const;
  const std::filesystem::path& ca_file() const { return cert_; }
  FakeHttpsServer& server() { return *server_; }

  // Serves, under `prefix`, the latest-version document naming `version`, the platform document
  // of "<version>-linux-x64" (tarball address and `integrity`, the right one when nothing is
  // given), and the tarball as `tarball` describes it.
  void serve_release(const std::string& prefix, const std::string& version, FakeResponse tarball,
                     std::optional<std::string> integrity = std::nullopt);
  // The tarball address serve_release gives for `prefix`.
  std::string tarball_url(const std::string& prefix) const;

 private:
  std::filesystem::path cert_;
  std::filesystem::path key_;
  std::unique_ptr<FakeHttpsServer> server_;
};

}  // namespace qv::test
