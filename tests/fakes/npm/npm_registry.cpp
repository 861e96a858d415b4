/*
 * Builds package tarballs and integrity strings with outside tools and publishes them as one npm
 * release on a loopback HTTPS server. A test packs entries with make_tgz, puts the bytes into a
 * response and gives it to serve_release, which hashes the body and registers three paths under
 * one prefix. The platform document names the tarball by the same suffix it is registered under,
 * so a client can go from version to document to download.
 */
#include "fakes/npm/npm_registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/build_paths.h"
#include "common/python_oracle.h"
#include "common/scratch_dir.h"
#include "platform/process.h"

namespace qv::test {

namespace fs = std::filesystem;
using nlohmann::json;

std::string make_tgz(const std::vector<TarEntry>& entries) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Names and links travel as plain JSON strings, but file data goes as hex: dump() throws on a
  // string that is not valid UTF-8, and a packed file may hold any bytes.
  json list = json::array();
  for (const auto& e : entries) {
    std::string hex;
    // The unsigned type keeps bytes from 0x80 up from giving a negative index. 0x4f becomes "4f".
    for (unsigned char c : e.data) {
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    list.push_back(
        {{"name", e.name}, {"type", e.type}, {"hex", hex}, {"link", e.link}, {"mode", e.mode}});
  }
  // A type outside the three kinds becomes a regular file. Directories and links are added without
  // content, so their data is ignored.
  static constexpr char kScript[] = R"(
import io, json, sys, tarfile
out = io.BytesIO()
with tarfile.open(fileobj=out, mode="w:gz") as tar:
    for e in json.load(sys.stdin):
        info = tarfile.TarInfo(e["name"])
        info.mode = e["mode"]
        data = bytes.fromhex(e["hex"])
        kinds = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE}
        if e["type"] in kinds:
            info.type = kinds[e["type"]]
            info.linkname = e["link"]
            tar.addfile(info)
        else:
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
sys.stdout.write(out.getvalue().hex())
)";
  const std::string hex = run_python3(kScript, list.dump());
  std::string bytes;
  // Comparing i + 1 copes with empty output and skips an odd last character: "4f0a" and a newline
  // give two bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

std::string sha512_integrity(const std::string& bytes) {
  platform::ProcessOptions o;
  o.program = "/bin/sh";
  o.env["PATH"] = "/usr/bin:/bin";
  // -w0 keeps the 88 characters of a SHA-512 on one line; base64 would otherwise wrap them.
  o.args = {"-c", "openssl dgst -sha512 -binary | base64 -w0"};
  o.stdin_mode = platform::Stdio::Pipe;
  o.stdout_mode = platform::Stdio::Pipe;
  platform::RunLimits limits;
  limits.timeout = std::chrono::seconds(60);
  auto run = platform::run_process(o, limits, bytes);
  // EXPECT_TRUE records the failure and goes on, so the return must cope with a missing result.
  EXPECT_TRUE(run && run->status.success());
  return "sha512-" + (run ? run->out : std::string());
}

std::vector<TarEntry> standalone_package_entries() {
  return {
      {.name = "package/package.json", .data = R"({"name":"@openai/codex","version":"1.2.3"})"},
      {.name = "package/vendor/x86_64-unknown-linux-musl/bin/codex",
       .data = read_file(fs::path(QV_SOURCE_DIR) / "tests/fakes/codex/codex"),
       .mode = 0755},
  };
}

FakeNpmRegistry::FakeNpmRegistry(const fs::path& dir)
    : cert_(dir / "registry-cert.pem"), key_(dir / "registry-key.pem") {
  make_self_signed_certificate(cert_, key_);
  server_ = std::make_unique<FakeHttpsServer>(cert_, key_);
}

std::string FakeNpmRegistry::base(const std::string& prefix) const {
  return server_->base_url() + prefix;
}

std::string FakeNpmRegistry::tarball_url(const std::string& prefix) const {
  return base(prefix) + "/-/codex.tgz";
}

void FakeNpmRegistry::serve_release(const std::string& prefix, const std::string& version,
                                    FakeResponse tarball, std::optional<std::string> integrity) {
  // Hashed before the tarball is moved away below. A given integrity is used unchecked, so a test
  // can publish one that does not match.
  const std::string sri = integrity ? *integrity : sha512_integrity(tarball.body);
  server_->set(prefix + "/@openai/codex/latest",
               {.body = json{{"name", "@openai/codex"}, {"version", version}}.dump(),
                .content_type = "application/json"});
  server_->set(prefix + "/@openai/codex/" + version + "-linux-x64",
               {.body = json{{"version", version + "-linux-x64"},
                             {"dist", {{"tarball", tarball_url(prefix)}, {"integrity", sri}}}}
                            .dump(),
                .content_type = "application/json"});
  server_->set(prefix + "/-/codex.tgz", std::move(tarball));
}

}  // namespace qv::test
