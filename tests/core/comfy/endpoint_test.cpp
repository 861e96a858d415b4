/*
 * Checks how a local ComfyUI address is normalised or refused, and how the install folder is
 * chosen, measured, claimed and remembered. The folder tests follow one cycle: a claim writes a
 * marker into the folder and the folder's path into a location file under the data directory, and
 * a later lookup of the default folder reads that file back. The marker is also what lets a
 * non-empty folder pass the install check. Failures are compared by their formatted text, so a
 * change of wording breaks these tests.
 */
#include "core/comfy/endpoint.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/scratch_dir.h"

namespace qv::core::comfy {
namespace {

namespace stdfs = std::filesystem;
using test::ScratchDir;

TEST(ComfyEndpointTest, NormalisesAcceptedAddressesAndRefusesTheRest) {
  // The table below keeps raw pointers into these two strings, so both must outlive the loop.
  const std::string unparsable(kEndpointUnparsableText);
  const std::string refused(kEndpointRefusedText);
  const struct {
    const char* input;
    const char* result;  // the normal form, or the refusal text
  } cases[] = {
      {"http://127.0.0.1:8188/", "http://127.0.0.1:8188"},
      {"http://LOCALHOST:8000", "http://localhost:8000"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.0.0.1:80", "http://127.0.0.1"},
      {"http://127.0.0.1:0", "http://127.0.0.1:0"},
      {"http://127.1:8188", "http://127.0.0.1:8188"},
      {"http://[0:0:0:0:0:0:0:1]:8188", "http://[::1]:8188"},
      {"  http://127.0.0.1:8188\t", "http://127.0.0.1:8188"},
      {"https://127.0.0.1:8188", refused.c_str()},
      {"http://0.0.0.0:8188", refused.c_str()},
      {"http://192.168.1.5:8188", refused.c_str()},
      {"http://127.0.0.1:8188/api", refused.c_str()},
      {"http://127.0.0.1:8188//", refused.c_str()},
      {"http://127.0.0.1:8188?", refused.c_str()},
      {"http://127.0.0.1:8188#", refused.c_str()},
      {"http://user@127.0.0.1:8188", refused.c_str()},
      {"http://:secret@127.0.0.1:8188", refused.c_str()},
      {"localhost:8188", refused.c_str()},
      {"127.0.0.1:8188", unparsable.c_str()},
      {"", unparsable.c_str()},
      {"http://127.0.0.1:99999", unparsable.c_str()},
  };
  for (const auto& c : cases) {
    auto got = check_comfy_endpoint(c.input);
    // Success and failure fold into one string so that a single table column can hold either.
    const std::string text = got ? *got : format_app_error(got.error());
    EXPECT_EQ(text, c.result) << c.input;
    if (!got) {
      EXPECT_EQ(got.error().kind(), AppError::Kind::Other);
    }
  }
}

TEST(ComfyInstallDirTest, RemembersAbsoluteFoldersAndFallsBackOnlyForMissingOrRelativeOnes) {
  ScratchDir dir;
  const auto data = dir / "data";
  stdfs::create_directories(data);
  const auto file = comfy_install_location_file(data);
  const auto fallback = data / "Quorvelle-ComfyUI";
  EXPECT_EQ(*default_comfy_install_dir(data, std::nullopt), fallback);

  // Valid JSON holding a relative path counts as no choice at all, so the fallback is used without
  // an error.
  test::write_file(file, "\"relative/place\"");
  EXPECT_EQ(*default_comfy_install_dir(data, std::nullopt), fallback);

  // An absolute path is returned even though the folder does not exist; the lookup does not test
  // for it.
  test::write_file(file, "\"/gone/for/good\"");
  EXPECT_EQ(*default_comfy_install_dir(data, std::nullopt), stdfs::path("/gone/for/good"));

  // An empty file, a JSON value that is not a string and an unterminated string are all errors.
  // Falling back here would hide a damaged file and could start a second install elsewhere.
  for (const char* bad : {"", "{\"path\":\"/x\"}", "\"/x"}) {
    test::write_file(file, bad);
    auto got = default_comfy_install_dir(data, std::nullopt);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(format_app_error(got.error()).starts_with("json: "))
        << format_app_error(got.error());
  }
}

TEST(ComfyInstallDirTest, ChosenParentIsResolvedAndMustBeAFolder) {
  ScratchDir dir;
  stdfs::create_directories(dir / "a" / "b");
  test::write_file(dir / "plain", "x");
  // The chosen folder is only the parent: its ".." is resolved first and the fixed folder name is
  // appended afterwards.
  auto got = default_comfy_install_dir(dir / "data", (dir / "a" / ".." / "a" / "b").string());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, stdfs::canonical(dir / "a" / "b") / "Quorvelle-ComfyUI");

  auto file = default_comfy_install_dir(dir / "data", (dir / "plain").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(format_app_error(file.error()), "请选择安装文件夹");

  // A parent that does not exist fails as an I/O error, unlike the plain file above, which gets
  // the text asking for a folder.
  auto missing = default_comfy_install_dir(dir / "data", (dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
}

TEST(ComfyInstallFolderTest, FreeSpaceIsMeasuredOnTheDeepestExistingAncestor) {
  ScratchDir dir;
  // None of the three components exists, so the measurement has to climb to the scratch folder.
  auto deep = free_space_for_install(dir / "not" / "yet" / "there");
  auto here = free_space_for_install(dir.path());
  ASSERT_TRUE(deep);
  ASSERT_TRUE(here);
  EXPECT_GT(*here, 0u);
  // A relative path whose first component is missing has no existing ancestor to measure, which
  // must be an error and not zero bytes.
  auto none = free_space_for_install("relative-that-does-not-exist/x");
  ASSERT_FALSE(none);
  EXPECT_EQ(format_app_error(none.error()), "安装磁盘不可用");
}

TEST(ComfyInstallFolderTest, OnlyMissingEmptyOrClaimedFoldersPassWithEnoughSpace) {
  ScratchDir dir;
  const auto free = *free_space_for_install(dir.path());
  const auto folder = dir / "Quorvelle-ComfyUI";
  EXPECT_TRUE(check_install_folder(folder, 0, false));  // missing
  stdfs::create_directories(folder);
  EXPECT_TRUE(check_install_folder(folder, 0, false));  // empty
  test::write_file(folder / "stray.txt", "x");
  auto taken = check_install_folder(folder, 0, false);
  ASSERT_FALSE(taken);
  EXPECT_EQ(format_app_error(taken.error()), "此安装位置已有其他文件，请选择空文件夹");
  // The marker alone turns the refused folder into an accepted one; stray.txt is still there.
  test::write_file(folder / "quorvelle-setup.txt", "h3-v1-comfy-0.42.1");
  EXPECT_TRUE(check_install_folder(folder, 0, false));  // marker and leftovers

  // A little more than the volume's free space cannot be enough (other writers only shrink it).
  auto small = check_install_folder(folder, free + (1ull << 40), false);
  ASSERT_FALSE(small);
  EXPECT_EQ(format_app_error(small.error()), "安装磁盘空间不足，请更换位置后重试");
  // The same impossible requirement, 1 TiB above the free space, passes once the last argument is
  // true, so that flag switches the space check off.
  EXPECT_TRUE(check_install_folder(folder, free + (1ull << 40), true));
}

TEST(ComfyInstallFolderTest, ClaimWritesTheMarkerAndTheLocationFileExactly) {
  ScratchDir dir;
  const auto folder = dir / "parent" / "Quorvelle-ComfyUI";
  const auto data = dir / "data";
  // Neither the parent folder nor the data folder exists yet, so the claim has to create both.
  ASSERT_TRUE(claim_install_folder(folder, data));
  EXPECT_EQ(test::read_file(folder / "quorvelle-setup.txt"), "h3-v1-comfy-0.42.1");
  // The location file is a bare JSON string. Plain quoting matches only while the scratch path
  // holds nothing that needs escaping; the last test covers escapes.
  EXPECT_EQ(test::read_file(comfy_install_location_file(data)), "\"" + folder.string() + "\"");
  EXPECT_EQ(*default_comfy_install_dir(data, std::nullopt), folder);
  // Replaced whole, no temporary left behind.
  ASSERT_TRUE(claim_install_folder(folder, data));
  EXPECT_EQ(test::names_in(data), std::vector<std::string>{"comfy-install-location.json"});
}

TEST(ComfyInstallFolderTest, LocationFileEscapesLikeACompactJsonWriter) {
  ScratchDir dir;
  const auto file = dir / "loc.json";
  ASSERT_TRUE(write_location_file(file, "/tmp/引号\"与\\斜杠"));
  EXPECT_EQ(test::read_file(file), "\"/tmp/引号\\\"与\\\\斜杠\"");
}

}  // namespace
}  // namespace qv::core::comfy
