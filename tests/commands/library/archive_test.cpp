#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/assets/asset_archive.h"
#include "core/file_workspace/moves.h"
#include "library_fixture.h"
#include "platform/process.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One entry as Python's zipfile reads it back.
struct ReadEntry {
  std::string name;
  std::vector<int> date_time;
  int method = 0;
  bool utf8_flag = false;
  std::string sha256;  // of the content, as lower-case hex
};

const char* const kReadZip = R"(
import hashlib, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = {"bad": z.testzip(), "entries": []}
for i in z.infolist():
    out["entries"].append({"name": i.filename, "date_time": list(i.date_time),
                           "method": i.compress_type, "utf8": bool(i.flag_bits & 0x800),
                           "sha256": hashlib.sha256(z.read(i)).hexdigest()})
print(json.dumps(out))
)";

std::string sha256_of(const fs::path& file) {
  return core::file_workspace::fingerprint_file(file).value();
}

class ArchiveTest : public LibraryCommandsTest {
 protected:
  ArchiveTest() { fs::create_directories(out_dir()); }

  fs::path out_dir() const { return dir_ / "out"; }

  // A stored file under the test's folder, holding `bytes`.
  fs::path stored(const std::string& file, const std::string& bytes) {
    const fs::path p = dir_ / "store" / file;
    test::write_file(p, bytes);
    return p;
  }
  void add(const std::string& id, const std::string& name, const fs::path& file) {
    add_asset({.id = id, .name = name, .store_path = file.string()});
  }
  json args(const std::vector<std::string>& ids, const fs::path& target) {
    return {{"assetIds", ids}, {"path", target.string()}};
  }

  // Everything in the output folder, so a test sees a temporary file left behind.
  std::vector<std::string> out_listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_dir())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // `unzip -t` finds every entry intact.
  void expect_unzip_ok(const fs::path& zip) {
    platform::ProcessOptions o;
    o.program = "unzip";
    o.args = {"-t", zip.string()};
    o.stdout_mode = platform::Stdio::Pipe;
    o.stderr_mode = platform::Stdio::Pipe;
    auto r = platform::run_process(o, {.timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(r) << format_app_error(r.error());
    EXPECT_TRUE(r->status.success()) << r->out << r->err;
    EXPECT_NE(r->out.find("No errors detected"), std::string::npos) << r->out;
  }

  // The entries as Python's zipfile reads them, after its own CRC check of every entry. Skips
  // the test when there is no python3.
  std::vector<ReadEntry> python_entries(const fs::path& zip) {
    platform::ProcessOptions o;
    o.program = "python3";
    o.args = {"-c", kReadZip, zip.string()};
    o.stdout_mode = platform::Stdio::Pipe;
    o.stderr_mode = platform::Stdio::Pipe;
    auto r = platform::run_process(o, {.timeout = std::chrono::seconds(120)});
    if (!r) {
      python_missing_ = true;
      return {};
    }
    EXPECT_TRUE(r->status.success()) << r->err;
    if (!r->status.success()) return {};
    const json out = json::parse(r->out);
    EXPECT_TRUE(out.at("bad").is_null()) << out.dump();
    std::vector<ReadEntry> entries;
    for (const auto& e : out.at("entries")) {
      entries.push_back({e.at("name").get<std::string>(), e.at("date_time").get<std::vector<int>>(),
                         e.at("method").get<int>(), e.at("utf8").get<bool>(),
                         e.at("sha256").get<std::string>()});
    }
    return entries;
  }

  bool python_missing_ = false;
};

#define SKIP_WITHOUT_PYTHON() \
  if (python_missing_) GTEST_SKIP() << "python3 is not installed; zipfile check skipped"

TEST_F(ArchiveTest, WritesEachAssetOnceUnderSafeDistinctNames) {
  struct Item {
    std::string id;
    std::string name;
    std::string file;
    std::string entry;  // the expected entry name
  };
  const std::string long_name = "长" + std::string(70, 'n');
  const std::vector<Item> items = {
      {"a1", "cat", "a1.png", "cat.png"},
      {"a2", "cat", "a2.png", "cat (2).png"},
      // The name's own extension goes in any case; the file's keeps its case; case-blind
      // collisions count.
      {"a3", "Cat.PNG", "a3.png", "Cat (3).png"},
      {"a4", "photo.png", "a4.JPG", "photo.png.JPG"},
      {"a5", "shot.jpg", "a5.JPG", "shot.JPG"},
      {"a6", "", "a6.png", "图片.png"},
      {"a7", " .. ", "a7.png", "图片 (2).png"},
      {"a8", "con", "a8.png", "con_图片.png"},
      {"a9", "a/b\\c:d*e?f", "a9.png", "a_b_c_d_e_f.png"},
      {"a10", "two\nlines\x01", "a10.png", "two_lines_.png"},
      {"a11", "notes", "a11", "notes"},
      {"a12", long_name, "a12.webp", "长" + std::string(63, 'n') + ".webp"},
  };
  std::vector<std::string> ids;
  std::vector<std::string> sums;
  for (const auto& it : items) {
    const fs::path file = stored(it.file, "bytes of " + it.id);
    add(it.id, it.name, file);
    ids.push_back(it.id);
    sums.push_back(sha256_of(file));
  }
  // The same id again, anywhere in the list, is written once.
  ids.insert(ids.begin() + 2, "a1");
  ids.push_back("a2");

  const fs::path target = out_dir() / "export.ZIP";
  EXPECT_EQ(ok("export_assets_zip", args(ids, target)), json(items.size()));
  EXPECT_EQ(out_listing(), std::vector<std::string>{"export.ZIP"});
  expect_unzip_ok(target);

  auto entries = python_entries(target);
  SKIP_WITHOUT_PYTHON();
  ASSERT_EQ(entries.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].id);
    EXPECT_EQ(entries[i].name, items[i].entry);
    EXPECT_EQ(entries[i].sha256, sums[i]);
    EXPECT_EQ(entries[i].date_time, (std::vector<int>{1980, 1, 1, 0, 0, 0}));
    EXPECT_EQ(entries[i].method, 8);  // deflate
  }
  EXPECT_TRUE(entries[5].utf8_flag);  // "图片.png"
}

TEST_F(ArchiveTest, LargerFilesAreStreamedWhole) {
  // Several copy blocks of bytes that do not compress, plus a tail.
  std::string big;
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < (3u << 20) + 777; ++i) {
    x = x * 1664525u + 1013904223u;
    big.push_back(static_cast<char>(x >> 24));
  }
  const fs::path big_file = stored("big.bin", big);
  const fs::path empty_file = stored("empty.png", "");
  add("big", "big", big_file);
  add("empty", "empty", empty_file);
  const fs::path target = out_dir() / "big.zip";
  EXPECT_EQ(ok("export_assets_zip", args({"big", "empty"}, target)), json(2));
  expect_unzip_ok(target);
  auto entries = python_entries(target);
  SKIP_WITHOUT_PYTHON();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "big.bin");
  EXPECT_EQ(entries[0].sha256, sha256_of(big_file));
  EXPECT_EQ(entries[1].name, "empty.png");
  EXPECT_EQ(entries[1].sha256, sha256_of(empty_file));
}

TEST_F(ArchiveTest, RefusesBadRequestsBeforeWritingAnything) {
  add("ok", "fine", stored("ok.png", "ok"));
  add("gone", "消失的图", dir_ / "store" / "missing.png");
  add("folder", "文件夹", dir_ / "store" / "sub.png");
  fs::create_directories(dir_ / "store" / "sub.png");
  add("nofile", "无文件", dir_ / "x.png");
  exec("UPDATE assets SET store_path = NULL WHERE id = 'nofile'");
  // An asset whose stored file is the chosen archive itself.
  const fs::path own = out_dir() / "own.zip";
  test::write_file(own, "PK old");
  add("own", "自身", own);
  fs::create_symlink(dir_ / "store" / "ok.png", out_dir() / "link.zip");

  const fs::path good = out_dir() / "a.zip";
  struct Case {
    std::vector<std::string> ids;
    std::string path;
    std::string want;
  } cases[] = {
      {{}, good.string(), "请先选择要打包的图片"},
      {{"ok"}, "relative/a.zip", "请选择以 .zip 结尾的保存位置"},
      {{"ok"}, (out_dir() / "a.zip.txt").string(), "请选择以 .zip 结尾的保存位置"},
      {{"ok"}, (out_dir() / "zip").string(), "请选择以 .zip 结尾的保存位置"},
      {{"ok"}, "", "请选择以 .zip 结尾的保存位置"},
      {{"ok"}, (out_dir() / "link.zip").string(), "压缩包保存位置不能是符号链接"},
      {{"ok", "nobody"}, good.string(), "所选素材已不存在，请重新选择"},
      {{"ok", "nofile"}, good.string(), "无文件：原文件不可用"},
      {{"ok", "gone"},
       good.string(),
       "消失的图：无法读取原文件（No such file or directory (os error 2)）"},
      {{"ok", "folder"}, good.string(), "文件夹：原文件不可用或与保存位置相同"},
      {{"ok", "own"}, own.string(), "自身：原文件不可用或与保存位置相同"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejected("export_assets_zip", {{"assetIds", c.ids}, {"path", c.path}}), c.want)
        << c.path;
  }
  EXPECT_EQ(out_listing(), (std::vector<std::string>{"link.zip", "own.zip"}));
  EXPECT_EQ(test::read_file(own), "PK old");
  EXPECT_TRUE(fs::is_symlink(out_dir() / "link.zip"));
}

TEST_F(ArchiveTest, AFailedExportKeepsTheOldArchiveAndLeavesNoTemporaryFile) {
  add("first", "first", stored("first.png", "first"));
  // A file whose reported size (0) differs from what reading it yields, as a file that is
  // being written does.
  add("changing", "changing", "/proc/self/status");
  const fs::path target = out_dir() / "keep.zip";
  test::write_file(target, "old archive");

  EXPECT_EQ(rejected("export_assets_zip", args({"first", "changing"}, target)),
            "changing：文件正在变化，请稍后重新打包");
  EXPECT_EQ(test::read_file(target), "old archive");
  EXPECT_EQ(out_listing(), std::vector<std::string>{"keep.zip"});

  // The archive cannot take its place: a folder stands there.
  const fs::path blocked = out_dir() / "blocked.zip";
  fs::create_directories(blocked);
  EXPECT_EQ(rejected("export_assets_zip", args({"first"}, blocked)),
            "保存压缩包失败：Is a directory (os error 21)");
  EXPECT_EQ(out_listing(), (std::vector<std::string>{"blocked.zip", "keep.zip"}));

  // No folder to write the temporary file into.
  EXPECT_EQ(rejected("export_assets_zip", args({"first"}, dir_ / "nowhere" / "x.zip")),
            "io: No such file or directory (os error 2)");

  // A complete export replaces the unrelated file at the target.
  EXPECT_EQ(ok("export_assets_zip", args({"first"}, target)), json(1));
  EXPECT_EQ(out_listing(), (std::vector<std::string>{"blocked.zip", "keep.zip"}));
  expect_unzip_ok(target);
}

// A failed export lets go of what its writer held. Before, the writer's block buffer and the
// compressor of the entry it stopped in stayed allocated, about 1.3 MB every time.
TEST_F(ArchiveTest, FailedExportsLeaveNothingAllocatedBehind) {
  add("first", "first", stored("first.png", std::string(300'000, 'x')));
  add("changing", "changing", "/proc/self/status");
  const std::string target = (out_dir() / "a.zip").string();
  // On this thread, so that what stays allocated shows in the counts of its heap.
  const auto fail_once = [&] {
    auto r = core::assets::export_assets_zip_blocking(*db_, {"first", "changing"}, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "changing：文件正在变化，请稍后重新打包");
  };
  const auto in_use = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  fail_once();  // the database's caches fill on the first
  const std::size_t before = in_use();
  for (int i = 0; i < 16; ++i) fail_once();
  EXPECT_LT(in_use(), before + (4u << 20));
  EXPECT_EQ(out_listing(), std::vector<std::string>{});
}

TEST_F(ArchiveTest, LinkedStoredFilesAreReadThroughTheirTarget) {
  const fs::path real = stored("real.jpeg", "jpeg bytes");
  fs::create_symlink(real, dir_ / "store" / "alias.png");
  add("lnk", "alias", dir_ / "store" / "alias.png");
  const fs::path target = out_dir() / "l.zip";
  EXPECT_EQ(ok("export_assets_zip", args({"lnk"}, target)), json(1));
  auto entries = python_entries(target);
  SKIP_WITHOUT_PYTHON();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "alias.jpeg");  // the extension of the file actually read
  EXPECT_EQ(entries[0].sha256, sha256_of(real));
}

TEST_F(ArchiveTest, ExternalReferencesMustStillHoldTheAcceptedContent) {
  const fs::path outside = fs::canonical(stored("outside.png", "accepted"));
  add("ext", "外部图", outside);
  const std::string fp = core::file_workspace::fingerprint_file(outside).value();
  exec("INSERT INTO external_assets (asset_id, fingerprint) VALUES ('ext', '" + fp + "')");
  exec("INSERT INTO external_asset_paths (asset_id, path) VALUES ('ext', '" + outside.string() +
       "')");

  const fs::path target = out_dir() / "ext.zip";
  EXPECT_EQ(ok("export_assets_zip", args({"ext"}, target)), json(1));

  test::write_file(outside, "edited elsewhere");
  EXPECT_EQ(rejected("export_assets_zip", args({"ext"}, out_dir() / "ext2.zip")),
            "外部参考图已修改，请先在本机文件浏览器的「外部引用」中确认更新");
  EXPECT_EQ(out_listing(), std::vector<std::string>{"ext.zip"});
}

}  // namespace
}  // namespace qv::commands::testing
