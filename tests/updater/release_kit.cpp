/*
 * Makes the material the updater tests need: minisign keys and signatures, base64 text, repeatable
 * noise and tar.gz packages. Keys and signatures come from running the minisign program, whose
 * output files are read back and wrapped in base64. Packages are written by libarchive straight
 * into a string, from entries that the tar_ helpers describe. Failures are reported through gtest,
 * so these functions belong inside a running test.
 */
#include "updater/release_kit.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "common/scratch_dir.h"
#include "platform/process.h"

namespace qv::test {

namespace fs = std::filesystem;

namespace {

// The ASSERT macros need a void function, and a failure in one ends only this helper, not its
// caller.
void run_minisign(std::vector<std::string> args) {
  platform::ProcessOptions opt;
  opt.program = "minisign";
  opt.args = std::move(args);
  // Both streams are captured so that the failure message below can show them.
  opt.stdout_mode = platform::Stdio::Pipe;
  opt.stderr_mode = platform::Stdio::Pipe;
  auto r = platform::run_process(opt, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r.has_value()) << "minisign did not run";
  ASSERT_TRUE(r->status.success()) << r->out << r->err;
}

}  // namespace

std::string base64(std::string_view bytes) {
  // The length macro counts a terminating zero that sodium also writes: 3 bytes need 5 characters,
  // cut to 4 afterwards.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// The same length gives the same bytes on every call. They hardly compress, so a package built
// from them stays large.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  // Must not be zero, or the shifts and xors below would yield zeros forever.
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string unbase64(std::string_view text) {
  // Decoded data is never longer than its text, so this is enough room. No characters are skipped,
  // which means a line break in the text fails the check.
  std::string out(text.size(), '\0');
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                              text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

MinisignKey make_minisign_key(const fs::path& dir) {
  fs::create_directories(dir);
  // The base64 member stays empty until the tool has written the public file.
  MinisignKey key{dir / "minisign.pub", dir / "minisign.key", {}};
  // -W makes a key without a password, so the tool does not stop to ask for one.
  run_minisign({"-G", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()});
  key.public_base64 = base64(read_file(key.public_file));
  return key;
}

std::string minisign_sign(const MinisignKey& key, const fs::path& file, bool legacy,
                          const std::string& trusted_comment) {
  const fs::path sig = file.string() + ".minisig";
  // Repeated signing of one path reuses this name; removing the old file ensures that what is read
  // back comes from this run.
  fs::remove(sig);
  std::vector<std::string> args = {"-S",         "-s",          key.secret_file.string(),
                                   "-m",         file.string(), "-x",
                                   sig.string(), "-t",          trusted_comment};
  // Signs the file's bytes directly instead of their hash.
  if (legacy) args.push_back("-l");
  run_minisign(args);
  return base64(read_file(sig));
}

TarEntry tar_file(std::string name, std::string content, int mode) {
  TarEntry e;
  e.name = std::move(name);
  e.content = std::move(content);
  e.mode = mode;
  return e;
}

TarEntry tar_dir(std::string name) {
  TarEntry e;
  e.name = std::move(name);
  e.kind = TarEntry::Kind::kDir;
  e.mode = 0755;
  return e;
}

TarEntry tar_symlink(std::string name, std::string target) {
  TarEntry e;
  e.name = std::move(name);
  e.kind = TarEntry::Kind::kSymlink;
  e.link = std::move(target);
  return e;
}

TarEntry tar_hardlink(std::string name, std::string target) {
  TarEntry e;
  e.name = std::move(name);
  e.kind = TarEntry::Kind::kHardlink;
  e.link = std::move(target);
  return e;
}

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Captures nothing, so it can serve as a C callback; the output string arrives through `user`.
  // Returning n reports the whole block as taken.
  auto append = [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  // A value of 1 leaves the last block unpadded.
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open(a, &out, nullptr, append, nullptr), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case TarEntry::Kind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::kHardlink:
        // A hard link is a regular entry that names its target and carries no data of its own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    // The data must match the size declared in the header, which is set for files only.
    if (e.kind == TarEntry::Kind::kFile && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes out the end of the archive and the gzip trailer, so `out` is complete only
  // after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace qv::test
