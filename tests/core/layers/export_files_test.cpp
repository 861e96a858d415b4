/*
 * Checks the export of PSD files to a path chosen by the user: which paths are accepted, which
 * data is refused and with what message, and that the target is replaced whole or not at all.
 * Exports go through a file environment, so a test can make a rename or a write fail and then look
 * at the folder. The data arrives as base64, is decoded and checked, and then reaches the target
 * through a temporary file in the same folder.
 */
#include "core/layers/export_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/error_text.h"
#include "common/faulty_file_env.h"
#include "common/scratch_dir.h"
#include "support/base64.h"

namespace qv::core::layers {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory order is unspecified, so the names are sorted before comparison. A leftover temporary
// file would appear in this list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A PSD file header: signature, version, six reserved bytes, channels, size, depth, mode.
std::string psd_header(int version = 1) {
  std::string h = "8BPS";
  // The version is two bytes with the high one first, so version 1 is 0 then 1. With the 20 zeros
  // the header comes to 4 + 2 + 20 = 26 bytes, the shortest that is accepted: 25 fails below.
  h.push_back('\0');
  h.push_back(static_cast<char>(version));
  h.append(20, '\0');
  return h;
}

// The folder must exist, though it may be reached through a symlink, and the file itself need not.
// The extension is matched without regard to case, and a file named just "psd" has none.
TEST(ExportPath, AbsoluteExistingFolderAndTheExtension) {
  test::ScratchDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const std::string ok_upper = (dir.path() / "real" / "a.PSD").string();
  const std::string through_link = (dir.path() / "link" / "a.psd").string();
  EXPECT_TRUE(check_export_path(ok_upper, "psd"));
  EXPECT_TRUE(check_export_path(through_link, "psd"));
  for (const std::string bad :
       {std::string("relative/a.psd"), (dir.path() / "real" / "a.psb").string(),
        (dir.path() / "missing" / "a.psd").string(), (dir.path() / "real" / "psd").string(),
        std::string()}) {
    EXPECT_EQ(test::error_text(check_export_path(bad, "psd")), "请选择有效的 .psd 文件保存路径")
        << bad;
  }
  // The extension asked for also appears in the message. This path fails for being relative, as
  // its extension is right.
  EXPECT_EQ(test::error_text(check_export_path("x.ai", "ai")), "请选择有效的 .ai 文件保存路径");
}

TEST(PsdExport, TheHeaderAndTheLimits) {
  test::ScratchDir dir;
  auto& env = files::real_file_env();
  const auto target = dir.path() / "out.psd";
  const std::string header = psd_header();
  ASSERT_TRUE(export_psd(env, target.string(), b64::encode(header)));
  EXPECT_EQ(read(target), header);

  // The expected text is stored per row because bad encoding, too long an input and bad decoded
  // data each have their own message.
  struct Case {
    const char* what;
    std::string base64;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"25 bytes", b64::encode(header.substr(0, 25)), "PSD 数据无效或超出导出限制"},
      {"version 2", b64::encode(psd_header(2)), "PSD 数据无效或超出导出限制"},
      {"wrong signature", b64::encode("8BPX" + header.substr(4)), "PSD 数据无效或超出导出限制"},
      {"not base64", "8BPS!!!!", "PSD 编码无效"},
      {"over 360,000,000 characters", std::string(360'000'001, 'A'), "PSD 超出 256 MB 导出限制"},
      // Exactly at the length limit passes that test, then decodes to more than 256 MiB.
      {"360,000,000 characters", std::string(360'000'000, 'A'), "PSD 数据无效或超出导出限制"},
  };
  // The last row's 360,000,000 characters decode to 270,000,000 bytes, above the 268,435,456 of
  // 256 MiB.
  for (const auto& c : cases) {
    EXPECT_EQ(test::error_text(export_psd(env, target.string(), c.base64)), c.text) << c.what;
  }
  // The refused exports have left the first export's file untouched and added nothing beside it.
  EXPECT_EQ(read(target), header);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out.psd"}));
}

TEST(PsdExport, AFailedWriteLeavesTheTargetWholeAndNoTemporary) {
  test::ScratchDir dir;
  const auto target = dir.path() / "out.psd";
  std::ofstream(target) << "old picture";
  std::string bigger = psd_header() + std::string(1000, 'x');

  test::FaultyFileEnv env;
  // A failed rename comes at the last step, when the temporary is already written and has to be
  // removed.
  env.fail_renames(EACCES);
  auto refused = export_psd(env, target.string(), b64::encode(bigger));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(read(target), "old picture");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out.psd"}));

  // Clears the rename fault, so that the next failure comes from the write, partway through the
  // 1026 bytes.
  env.heal();
  env.fail_writes_after(100, ENOSPC);
  ASSERT_FALSE(export_psd(env, target.string(), b64::encode(bigger)));
  EXPECT_EQ(read(target), "old picture");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out.psd"}));

  env.heal();
  ASSERT_TRUE(export_psd(env, target.string(), b64::encode(bigger)));
  EXPECT_EQ(read(target), bigger);
}

TEST(PsdExport, TheTemporaryIsNamedBesideTheTarget) {
  test::ScratchDir dir;
  // A rename that fails shows the temporary's name before it is removed.
  struct Watch : files::FileEnv {
    std::string from;
    // Copies the source name before failing, since the temporary is gone by the time the call
    // returns.
    int rename(const char* f, const char*) override {
      from = f;
      errno = EIO;
      return -1;
    }
  } env;
  ASSERT_FALSE(write_file_atomically_beside(env, dir.path() / "x.psd", "data"));
  const fs::path temp(env.from);
  // A rename replaces a file atomically only within one file system, so the temporary has to share
  // the target's folder.
  EXPECT_EQ(temp.parent_path(), dir.path());
  const std::string name = temp.filename();
  EXPECT_TRUE(name.starts_with(".quorvelle-export-")) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
  // Between the prefix and the 4 characters of ".tmp" are 26 more, making 18 + 26 + 4 = 48.
  EXPECT_EQ(name.size(), std::string(".quorvelle-export-").size() + 26 + 4);
  EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
}  // namespace qv::core::layers
