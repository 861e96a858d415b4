// Restore from side records through qv-test-host, the real back end in its own process: the
// preview and the restore over loopback HTTP, their events on /events, and the restored folder
// served to the pages only once the restore has succeeded, and nothing else with it.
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
  // Output handling rests on two curl options: the body goes to /dev/null and `-w` prints the
  // status code, so `r->out` holds only digits such as "403". The file's path is put into the URL
  // as it stands, with no escaping, so test paths must keep to characters a URL takes literally.
  platform::ProcessOptions opt;
  opt.program = "curl";
  opt.args = {"-s",           "-o",
              "/dev/null",    "-w",
              "%{http_code}", host.url() + "__asset/" + file.string() + "?token=" + host.token()};
  opt.stdout_mode = platform::Stdio::Pipe;
  auto r =
      platform::run_process(opt, {.timeout = std::chrono::seconds(60), .output_cap = 1u << 20});
  EXPECT_TRUE(r.has_value());
  // A run that failed gives 0, which equals neither 200 nor 403, so the caller's own check fails
  // as well.
  return r ? std::stoi(r->out) : 0;
}

// The HTTP status of the fs plug-in's read of `file`, the pages' other way to read by path.
int read_file_status(test::TestHost& host, const fs::path& file) {
  // The command is `plugin:fs|read_file`, with ':' and '|' percent-encoded because the name
  // travels in the URL's path. `start_invoke` with `answer_of` yields the status itself, which a
  // test of refusals has to compare.
  auto call = host.start_invoke("plugin%3Afs%7Cread_file", {{"path", file.string()}});
  return test::TestHost::answer_of(call).first;
}

// A photo in `folder` with the side record that describes it, as asset `id`.
fs::path photo_with_record(const fs::path& folder, const std::string& id) {
  const fs::path photo = test::write_photo(folder / (id + ".jpg"), 64, 48, 2);
  // The digest is taken from the photo just written, so record and file agree; a photo changed
  // after this point would no longer match its record.
  const json record = {{"analyses", json::array()},
                       {"asset", {{"id", id}, {"name", id}}},
                       {"file", id + ".jpg"},
                       {"prompts", json::array()},
                       {"sha256", test::sha256_hex(test::read_file(photo))},
                       {"tags", json::array()},
                       {"version", 2}};
  test::write_file(folder / ".quorvelle" / (id + ".json"), record.dump(2));
  // `canonical` needs an existing file, so it runs after the write. It resolves symbolic links, so
  // the tests ask for the file by its real path.
  return fs::canonical(photo);
}

// One host serves all the cases, and all four files are probed by both routes after each refusal.
// A folder opened by an early case would therefore also show up in the later ones.
TEST(RestoreHostTest, ARefusedRestoreOpensNothingToThePages) {
  test::ScratchDir dir;
  test::write_file(dir / "elsewhere" / "secret.txt", "secret");
  const fs::path secret = fs::canonical(dir / "elsewhere" / "secret.txt");
  const fs::path shot = photo_with_record(dir / "carried", "A1");
  // More subfolders than a restore walks.
  for (int i = 0; i <= 1000; ++i) fs::create_directories(dir / "crowded" / std::to_string(i));
  // Lies directly in the crowded root, beside the 1001 subfolders, so it would become readable if
  // the root were opened before the walk gave up.
  test::write_file(dir / "crowded" / "inside.txt", "inside");
  const fs::path inside = fs::canonical(dir / "crowded" / "inside.txt");

  test::TestHost host(dir.path());
  struct Case {
    fs::path root;
    bool recursive;
    std::string token;
    std::string error;  // empty: any refusal
  } cases[] = {
      {"/", true, "bogus", ""},
      {dir / "crowded", true, "bogus", "子文件夹过多，请缩小恢复范围"},
      {dir / "carried", true, "bogus", "文件或本机记录已变化，请重新预览后恢复"},
      {dir / "carried", false, "", "文件或本机记录已变化，请重新预览后恢复"},
      {dir / "carried" / "A1.jpg", true, "bogus", "请选择文件夹"},
  };
  // The root "/" contains every probed file, while "carried" contains only the photo and "crowded"
  // only `inside`; each probe thus has at least one root that could have exposed it.
  for (const auto& c : cases) {
    auto call = host.start_invoke(
        "file_workspace_restore",
        {{"root", c.root.string()}, {"recursive", c.recursive}, {"token", c.token}});
    const auto [status, body] = test::TestHost::answer_of(call);
    EXPECT_EQ(status, 400) << c.root << " " << body;
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which fails
    // this comparison instead of ending the test with a throw.
    if (!c.error.empty()) EXPECT_EQ(json::parse(body, nullptr, false), c.error) << c.root;
    for (const fs::path& file : {secret, shot, inside, fs::path("/etc/passwd")}) {
      EXPECT_EQ(asset_status(host, file), 403) << file << " after a refused restore of " << c.root;
      EXPECT_EQ(read_file_status(host, file), 400)
          << file << " after a refused restore of " << c.root;
    }
  }
  // A refusal must leave the library untouched too: no case may have written an asset row.
  const fs::path db = test::library_db(host);
  EXPECT_EQ(test::run_sqlite(db, "SELECT COUNT(*) FROM assets;"), "0\n");
}

// The root given is "carried", while the photo and its record lie one level down in "shoot". The
// note beside "shoot" must open as well, so access follows the chosen root and not just the photos
// restored.
TEST(RestoreHostTest, ARestoreOpensExactlyTheFolderItRestored) {
  test::ScratchDir dir;
  const fs::path shot = photo_with_record(dir / "carried" / "shoot", "A1");
  test::write_file(dir / "carried" / "note.txt", "beside the shoot");
  test::write_file(dir / "carried-too" / "note.txt", "a sibling that begins alike");
  test::write_file(dir / "loose.txt", "in the parent");

  test::TestHost host(dir.path());
  const json preview = host.invoke("file_workspace_restore_preview",
                                   {{"root", (dir / "carried").string()}, {"recursive", true}});
  // The restore repeats the preview's root and `recursive` and hands back its token; the test of
  // refusals shows a made-up or empty token being turned down.
  const json restored = host.invoke(
      "file_workspace_restore",
      {{"root", (dir / "carried").string()}, {"recursive", true}, {"token", preview["token"]}});
  // Fatal on purpose: the expectations below only mean something once a restore has succeeded.
  ASSERT_EQ(restored, (json{{"imported", 1}, {"relinked", 0}}));

  struct Case {
    fs::path file;
    bool open;
  } cases[] = {
      {shot, true},
      {dir / "carried" / "note.txt", true},
      {dir / "carried-too" / "note.txt", false},
      {dir / "loose.txt", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    // The two routes refuse differently: the asset route answers 403, the plug-in call 400.
    EXPECT_EQ(asset_status(host, c.file), c.open ? 200 : 403) << c.file;
    EXPECT_EQ(read_file_status(host, c.file), c.open ? 200 : 400) << c.file;
  }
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
  // Created before the restore, so that its events are collected from the start.
  test::HostEvents events(host);
  const fs::path media = fs::canonical(folder / "IMG_0001.jpg");
  EXPECT_EQ(asset_status(host, media), 403) << "not in the pages' scope before the restore";

  const json preview = host.invoke("file_workspace_restore_preview",
                                   {{"root", (dir / "carried").string()}, {"recursive", true}});
  ASSERT_EQ(preview["items"].size(), 1u) << preview;
  // The library is still empty, so the record is to be imported, not relinked; the counts below
  // agree with 1 and 0.
  EXPECT_EQ(preview["items"][0]["action"], "import");
  EXPECT_EQ(preview["items"][0]["file"], media.string());

  const json restored = host.invoke(
      "file_workspace_restore",
      {{"root", (dir / "carried").string()}, {"recursive", true}, {"token", preview["token"]}});
  EXPECT_EQ(restored, (json{{"imported", 1}, {"relinked", 0}}));

  std::vector<std::string> names;
  // The predicate receives the whole list seen so far, so `names` is rebuilt on each call;
  // appending without clearing would repeat earlier events and upset the neighbour check below.
  ASSERT_TRUE(events.read_until([&](const std::vector<json>& seen) {
    names.clear();
    for (const auto& e : seen) names.push_back(e["event"]);
    return std::find(names.begin(), names.end(), "external-files://changed") != names.end();
  })) << "the events never came";
  const auto at = std::find(names.begin(), names.end(), "library://assets-changed");
  ASSERT_NE(at, names.end());
  // Order matters here: the library's announcement comes first, with the external files' one
  // directly after it.
  EXPECT_EQ(*(at + 1), "external-files://changed");

  EXPECT_EQ(asset_status(host, media), 200);

  const fs::path db = test::library_db(host);
  // The shell ends its output with a newline; dropping it lets the expected values be written
  // bare.
  const auto sqlite = [&](const std::string& sql) {
    std::string out = test::run_sqlite(db, sql);
    if (out.ends_with('\n')) out.pop_back();
    return out;
  };
  // `store_path` is the photo's own place in the carried folder, not a copy elsewhere. The asset
  // is marked hidden in the library, and the 3 is the rating from the record.
  EXPECT_EQ(sqlite("SELECT store_path||'|'||library_hidden||'|'||rating FROM assets "
                   "WHERE id='A1';"),
            media.string() + "|1|3");
  EXPECT_EQ(sqlite("SELECT fingerprint FROM external_assets WHERE asset_id='A1';"), sha);
  EXPECT_EQ(sqlite("SELECT path FROM external_asset_paths WHERE asset_id='A1';"), media.string());
  EXPECT_EQ(sqlite("SELECT sha256 FROM creative_file_fingerprints WHERE "
                   "asset_id='A1';"),
            sha);
  // The fingerprint is already stored by now, and no file is left queued.
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM creative_file_queue;"), "0");
  // The record gives the tag only a name; the restore files it with origin "manual".
  EXPECT_EQ(sqlite("SELECT t.name||'|'||at.origin FROM asset_tags at JOIN tags t "
                   "ON t.id=at.tag_id WHERE at.asset_id='A1';"),
            "红色|manual");
  EXPECT_EQ(sqlite("PRAGMA integrity_check;"), "ok");
}

}  // namespace
}  // namespace qv::shell
