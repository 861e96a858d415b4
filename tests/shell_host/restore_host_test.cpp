// Restore from side records through qv-test-host, the real back end in its own process: the
// preview and the restore over loopback HTTP, their events on /events, and the restored file
// served to the pages only once the restore has allowed its folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/library_checks.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_host.h"
#include "platform/process.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The HTTP status of GET `path` on the host, with the run's token.
int asset_status(const test::TestHost& host, const fs::path& file) {
  platform::ProcessOptions opt;
  opt.program = "curl";
  opt.args = {"-s",           "-o",
              "/dev/null",    "-w",
              "%{http_code}", host.url() + "__asset/" + file.string() + "?token=" + host.token()};
  opt.stdout_mode = platform::Stdio::Pipe;
  auto r =
      platform::run_process(opt, {.timeout = std::chrono::seconds(60), .output_cap = 1u << 20});
  EXPECT_TRUE(r.has_value());
  return r ? std::stoi(r->out) : 0;
}

TEST(RestoreHostTest, PreviewRestoreEventsAndTheFileServedAfterwards) {
  test::ScratchDir dir;
  const fs::path folder = dir / "carried" / "shoot";
  test::write_photo(folder / "IMG_0001.jpg", 320, 240, 5);
  const std::string sha = test::sha256_hex(test::read_file(folder / "IMG_0001.jpg"));
  const json record = {
      {"analyses",
       {{{"id", "an1"}, {"kind", "caption"}, {"payload", R"({"text":"门"})"}, {"created_at", 1}}}},
      {"asset", {{"id", "A1"}, {"name", "门"}, {"rating", 3}}},
      {"file", "IMG_0001.jpg"},
      {"prompts", json::array()},
      {"sha256", sha},
      {"tags", {{{"name", "红色"}}}},
      {"version", 2}};
  test::write_file(folder / ".quorvelle" / "A1.json", record.dump(2));

  test::TestHost host(dir.path());
  test::HostEvents events(host);
  const fs::path media = fs::canonical(folder / "IMG_0001.jpg");
  EXPECT_EQ(asset_status(host, media), 403) << "not in the pages' scope before the restore";

  const json preview = host.invoke("file_workspace_restore_preview",
                                   {{"root", (dir / "carried").string()}, {"recursive", true}});
  ASSERT_EQ(preview["items"].size(), 1u) << preview;
  EXPECT_EQ(preview["items"][0]["action"], "import");
  EXPECT_EQ(preview["items"][0]["file"], media.string());

  const json restored = host.invoke(
      "file_workspace_restore",
      {{"root", (dir / "carried").string()}, {"recursive", true}, {"token", preview["token"]}});
  EXPECT_EQ(restored, (json{{"imported", 1}, {"relinked", 0}}));

  std::vector<std::string> names;
  ASSERT_TRUE(events.read_until([&](const std::vector<json>& seen) {
    names.clear();
    for (const auto& e : seen) names.push_back(e["event"]);
    return std::find(names.begin(), names.end(), "external-files://changed") != names.end();
  })) << "the events never came";
  const auto at = std::find(names.begin(), names.end(), "library://assets-changed");
  ASSERT_NE(at, names.end());
  EXPECT_EQ(*(at + 1), "external-files://changed");

  EXPECT_EQ(asset_status(host, media), 200);

  const fs::path db = test::library_db(host);
  const auto sqlite = [&](const std::string& sql) {
    std::string out = test::run_sqlite(db, sql);
    if (out.ends_with('\n')) out.pop_back();
    return out;
  };
  EXPECT_EQ(sqlite("SELECT store_path||'|'||library_hidden||'|'||rating FROM assets "
                   "WHERE id='A1';"),
            media.string() + "|1|3");
  EXPECT_EQ(sqlite("SELECT fingerprint FROM external_assets WHERE asset_id='A1';"), sha);
  EXPECT_EQ(sqlite("SELECT path FROM external_asset_paths WHERE asset_id='A1';"), media.string());
  EXPECT_EQ(sqlite("SELECT sha256 FROM creative_file_fingerprints WHERE "
                   "asset_id='A1';"),
            sha);
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM creative_file_queue;"), "0");
  EXPECT_EQ(sqlite("SELECT t.name||'|'||at.origin FROM asset_tags at JOIN tags t "
                   "ON t.id=at.tag_id WHERE at.asset_id='A1';"),
            "红色|manual");
  EXPECT_EQ(sqlite("PRAGMA integrity_check;"), "ok");
}

}  // namespace
}  // namespace qv::shell
