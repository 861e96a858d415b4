// Makes what a release server holds, with the real tools: minisign key pairs and signatures
// (Debian's `minisign`), gzip-compressed tar packages (libarchive).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_base64;  // Base64 of the whole public-key file, as the settings hold it
};

// A new key pair without a password in `dir` (created); fails the test when minisign cannot.
MinisignKey make_minisign_key(const std::filesystem::path& dir);

// Signs `file` and gives the Base64 of the whole signature file, as a release feed carries it.
// `legacy` makes an "Ed" signature over the file itself instead of the prehashed "ED" one.
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                          bool legacy = false, const std::string& trusted_comment = "release");

std::string base64(std::string_view bytes);
// `n` bytes that gzip cannot shrink much, the same for the same `n`.
std::string noise(std::size_t n);
std::string unbase64(std::string_view text);

struct TarEntry {
  enum class Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  Kind kind = Kind::kFile;
  std::string content;  // files
  int mode = 0644;
  std::string link;  // target of links
};

TarEntry tar_file(std::string name, std::string content, int mode = 0644);
TarEntry tar_dir(std::string name);
TarEntry tar_symlink(std::string name, std::string target);
TarEntry tar_hardlink(std::string name, std::string target);

// The bytes of a .tar.gz holding `entries` in order.
std::string make_tar_gz(const std::vector<TarEntry>& entries);

}  // namespace qv::test
