// Outside files through qv-test-host, the real back end in its own process: a reference, the
// browser, a rename and a delete, their events on /events, and /__asset serving a file only once
// a command has let the pages load it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/library_checks.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_host.h"
#include "platform/process.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The HTTP status of GET /__asset/<path> with the run's token.
int outside_asset_status(const test::TestHost& host, const fs::path& path) {
  platform::ProcessOptions opt;
  opt.program = "curl";
  // The body is thrown away and -w prints the status code, so the output is just a number for
  // stoi.
  opt.args = {"-s",
              "-o",
              "/dev/null",
              "-w",
              "%{http_code}",
              "-H",
              "Authorization: Bearer " + host.token(),
              host.url() + "__asset/" + path.string()};
  opt.stdout_mode = platform::Stdio::Pipe;
  auto r = platform::run_process(opt, {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r.has_value());
  // A curl that could not be run gives 0, which equals no status the test expects, so the caller's
  // check fails as well.
  return r ? std::stoi(r->out) : 0;
}

std::size_t outside_events_named(const std::vector<json>& events, const std::string& name) {
  // Each event must have an "event" member, because operator[] on a const json does not add a
  // missing key.
  return std::count_if(events.begin(), events.end(),
                       [&](const json& e) { return e["event"] == name; });
}

TEST(ExternalFilesHostTest, ReferenceBrowseRenameAndDeleteRoundTrip) {
  test::ScratchDir dir;
  // The path is resolved before use so that symbolic links in the scratch folder's path cannot
  // upset the string comparisons below.
  const fs::path folder = fs::canonical(dir.path()) / "outside";
  const fs::path pic = folder / "holiday.jpg";
  test::write_photo(pic, 320, 240, 1);
  fs::create_directories(folder / "more");
  test::TestHost host(dir.path());
  test::HostEvents events(host);

  // The same file is asked for before and after the index command, so the change from 403 to 200
  // comes from that command.
  EXPECT_EQ(outside_asset_status(host, pic), 403);
  const json asset = host.invoke("external_files_index", {{"path", pic.string()}});
  // The stored path is the outside file itself: it is referenced, not copied into the library.
  EXPECT_EQ(asset["store_path"], pic.string());
  EXPECT_EQ(outside_asset_status(host, pic), 200);

  const json page = host.invoke("external_files_browse", {{"path", folder.string()}});
  EXPECT_EQ(page["total"], 2);
  // The folder comes before the picture although "holiday.jpg" sorts before "more", which is why
  // the picture is entry 1 further down.
  EXPECT_EQ(page["entries"][0]["name"], "more");
  const json preview = host.invoke("external_files_preview", {{"path", pic.string()}});
  EXPECT_TRUE(fs::is_regular_file(preview.get<std::string>()));
  EXPECT_EQ(
      host.invoke("external_files_browse", {{"path", folder.string()}})["entries"][1]["preview"],
      preview);
  EXPECT_EQ(host.invoke("external_files_references", {{"projectId", "none"}}), json::array());

  const std::string id = asset["id"];
  // The new name is given without an extension and the file keeps its own, so "summer" becomes
  // summer.jpg.
  EXPECT_EQ(host.invoke("local_file_rename",
                        {{"assetId", id}, {"path", pic.string()}, {"name", "summer"}}),
            nullptr);
  const fs::path renamed = folder / "summer.jpg";
  EXPECT_EQ(outside_asset_status(host, renamed), 200);
  ASSERT_TRUE(events.read_until([](const std::vector<json>& seen) {
    return outside_events_named(seen, "external-files://changed") >= 1;
  }));
  const auto& seen = events.events();
  const auto changed = std::find_if(seen.begin(), seen.end(), [](const json& e) {
    return e["event"] == "external-files://changed";
  });
  // There must be an event before this one, or stepping back by one below would leave the vector.
  ASSERT_NE(changed, seen.begin());
  // The library event comes directly before the external one, with nothing between them.
  EXPECT_EQ((*(changed - 1))["event"], "library://assets-changed");
  EXPECT_EQ((*changed)["payload"], nullptr);

  const fs::path db = test::library_db(host);
  EXPECT_EQ(std::stoll(test::run_sqlite(
                db, "SELECT COUNT(*) FROM external_asset_paths WHERE asset_id='" + id + "';")),
            2);
  // The id from the first command is used with the new path, so the asset has kept its identity
  // through the rename.
  EXPECT_EQ(host.invoke("local_file_delete", {{"assetId", id}, {"path", renamed.string()}}),
            nullptr);
  EXPECT_FALSE(fs::exists(renamed));
  // The rename's event is still in the list, so the one from the delete makes it two.
  ASSERT_TRUE(events.read_until([](const std::vector<json>& all) {
    return outside_events_named(all, "external-files://changed") >= 2;
  }));
  EXPECT_EQ(std::stoll(test::run_sqlite(db, "SELECT COUNT(*) FROM assets;")), 0);
  EXPECT_EQ(test::run_sqlite(db, "PRAGMA integrity_check;"), "ok\n");
}

}  // namespace
}  // namespace qv::shell
