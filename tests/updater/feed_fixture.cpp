/*
 * Sets up a complete update scenario: an HTTPS feed, a signing key and an install folder with an
 * old program. A test builds a package, signs it and passes both to publish(), after which an
 * updater given settings() can fetch them. The two expect methods then compare the folder with the
 * old or the new state.
 */
#include "updater/feed_fixture.h"

namespace qv::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Sorted because directory iteration has no fixed order; sub-folders are listed as well as files.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// noise() gives the same bytes each time, so the package and the later check can each build this
// text separately.
std::string new_program() { return "new program " + noise(300000); }

}  // namespace

FeedFixture::FeedFixture() : install_(dir_ / "install") {
  make_self_signed_certificate(dir_ / "cert.pem", dir_ / "cert.key");
  server_.emplace(dir_ / "cert.pem", dir_ / "cert.key");
  key_ = make_minisign_key(dir_ / "keys");
  write_file(install_ / "quorvelle_desktop", "old program");
}

shell::UpdaterSettings FeedFixture::settings() const {
  shell::UpdaterSettings s;
  s.endpoints = {endpoint()};
  s.pubkey = key_.public_base64;
  s.current_version = "26.10.2301";
  s.extra_ca_file = dir_ / "cert.pem";
  s.install_dir = install_;
  return s;
}

std::string FeedFixture::new_package() {
  return make_tar_gz(
      {tar_file("quorvelle_desktop", new_program(), 0755), tar_file("lib/helper.so", "helper")});
}

std::string FeedFixture::sign(const std::string& package, const MinisignKey* key, bool legacy) {
  const fs::path file = dir_ / "signing" / "package.tar.gz";
  // The minisign tool signs files, so the package has to be on disk first.
  write_file(file, package);
  return minisign_sign(key ? *key : key_, file, legacy);
}

json FeedFixture::release(const std::string& version, const std::string& signature) const {
  return {
      {"version", version},
      {"notes", "修复若干问题"},
      {"pub_date", "2026-12-01T08:00:00Z"},
      {"platforms",
       {{"linux-x86_64", {{"url", server_->base_url() + kPackagePath}, {"signature", signature}}},
        {"windows-x86_64",
         {{"url", server_->base_url() + "/download/setup.exe"}, {"signature", "x"}}}}}};
}

// The signature is served as given, without a check, so a test can publish one that does not
// match.
void FeedFixture::publish(const std::string& version, const std::string& package,
                          const std::string& signature) {
  FakeResponse feed;
  feed.body = release(version, signature).dump();
  feed.content_type = "application/json";
  server_->set(kFeedPath, feed);
  FakeResponse pkg;
  pkg.body = package;
  server_->set(kPackagePath, pkg);
}

void FeedFixture::expect_old_program() const {
  EXPECT_EQ(read_file(install_ / "quorvelle_desktop"), "old program");
  EXPECT_EQ(listing(install_), std::vector<std::string>{"quorvelle_desktop"});
}

void FeedFixture::expect_new_program() const {
  // A plain comparison keeps a mismatch from printing 300 kB of noise.
  EXPECT_TRUE(read_file(install_ / "quorvelle_desktop") == new_program());
  EXPECT_EQ(read_file(install_ / "lib/helper.so"), "helper");
  EXPECT_EQ(fs::status(install_ / "quorvelle_desktop").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(listing(install_),
            (std::vector<std::string>{"lib", "lib/helper.so", "quorvelle_desktop"}));
}

}  // namespace qv::test
