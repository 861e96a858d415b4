/*
 * Checks how an install folder is judged from what is on disk: which bytes are still to be
 * fetched, how much space that needs and whether the install is complete. Most tests use the
 * built-in package's paths with tiny sizes, fill the files with filler bytes and ask for the
 * layout afterwards. The files that mark and configure an install are written by the same
 * functions the layout check depends on, and their exact bytes are tested too, along with the
 * bundled licence texts.
 */
#include "core/comfy/portable_layout.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/digest.h"
#include "common/scratch_dir.h"
#include "core/comfy/endpoint.h"
#include "core/comfy/license_texts.h"
#include "support/files.h"

namespace qv::core::comfy {
namespace {

namespace fs = std::filesystem;
// 12 GiB, which the layout adds on top of the missing download bytes.
constexpr std::uint64_t kHeadroom = 12'884'901'888;

// The built-in package's paths with small sizes, so that whole files fit in a test.
PinnedPackage small_package() {
  PinnedPackage p{.id = "h3-v1-comfy-0.42.1", .files = comfy_pinned_files()};
  std::uint64_t size = 100;
  // Sizes become 110, 120, 130, 140, 150 and 160, 810 in total. As they all differ, counting the
  // wrong row changes the sums.
  for (auto& row : p.files) row.size = size += 10;
  return p;
}

void write_bytes(const fs::path& path, std::size_t n) {
  fs::create_directories(path.parent_path());
  // Opening truncates an existing file, so a second call can shorten one. The temporary stream
  // closes at the end of the statement, which makes the full size visible at once.
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

// Every file of the package whole, unpacked, with models.yaml and ready.txt.
void make_complete(const fs::path& dir, const PinnedPackage& p) {
  // Filler content cannot match the pinned digests, yet such a folder must count as installed: the
  // layout compares sizes and does not hash.
  for (const auto& row : p.files) write_bytes(dir / row.relative_path, row.size);
  write_bytes(dir / kPortableFolder / kPortablePython, 1);
  write_bytes(dir / kPortableFolder / kPortableMain, 1);
  // A failed assertion leaves only this helper, not the calling test, which would carry on with an
  // incomplete folder.
  ASSERT_TRUE(write_models_yaml(dir));
  ASSERT_TRUE(write_ready_file(dir, p.id));
}

TEST(PortableLayout, BuiltInPackageInAnEmptyFolderNeedsEverything) {
  test::ScratchDir dir;
  // The folder itself does not exist, which must read as nothing downloaded and not as an error.
  const auto s = comfy_portable_layout(dir / "none", comfy_pinned_package());
  EXPECT_EQ(s.phase, "missing");
  EXPECT_EQ(s.message, kMissingText);
  EXPECT_EQ(s.endpoint, "http://127.0.0.1:18188");
  EXPECT_EQ(s.directory, (dir / "none").string());
  EXPECT_EQ(s.download_bytes, 44'048'479'273u);
  // 44,048,479,273 bytes to download plus the 12,884,901,888 of headroom.
  EXPECT_EQ(s.required_bytes, 56'933'381'161u);
  EXPECT_EQ(s.total_bytes, 44'048'479'273u);
  EXPECT_EQ(s.completed_bytes, 0u);
  EXPECT_FALSE(s.installed);
  EXPECT_FALSE(s.can_install);
  EXPECT_TRUE(s.existing.empty());
}

TEST(PortableLayout, MissingBytesCountFilesAndPartialFiles) {
  test::ScratchDir dir;
  const auto p = small_package();
  // Archive whole, half of the main model in its partial file, an oversized partial file of the
  // last model counting as complete, a partial file ignored where the file itself is present.
  write_bytes(dir / "portable.7z", p.files[0].size);
  auto partial = [&](std::size_t i) {
    // The partial file replaces the extension instead of adding to it: "a.safetensors" becomes
    // "a.part".
    return (dir / p.files[i].relative_path).replace_extension(".part");
  };
  write_bytes(partial(1), p.files[1].size / 2);
  // Seven bytes too many: counted naively this would subtract more than the row's size, so the
  // missing amount has to stop at zero.
  write_bytes(partial(5), p.files[5].size + 7);
  // Only 3 of 130 bytes are in the file itself. The full-size partial file written next must not
  // hide the missing 127.
  write_bytes(dir / p.files[2].relative_path, 3);
  write_bytes(partial(2), p.files[2].size);
  const auto s = comfy_portable_layout(dir.path(), p);
  // 60 left of the main model, 127 of the third row, and rows four and five whole at 140 and 150,
  // which makes 477. The archive and the last model add nothing.
  const auto expected = (p.files[1].size - p.files[1].size / 2) + (p.files[2].size - 3) +
                        p.files[3].size + p.files[4].size;
  EXPECT_EQ(s.download_bytes, expected);
  EXPECT_EQ(s.required_bytes, expected + kHeadroom);
  EXPECT_EQ(s.total_bytes, p.total_bytes());
  EXPECT_FALSE(s.installed);
}

TEST(PortableLayout, CompletenessNeedsEveryPieceExactly) {
  const auto p = small_package();
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool installed;
  } cases[] = {
      {"complete", [](const fs::path&) {}, true},
      {"archive deleted", [](const fs::path& d) { fs::remove(d / "portable.7z"); }, true},
      {"ready.txt with newline",
       [&](const fs::path& d) { std::ofstream(d / kReadyFileName) << p.id << "\n"; }, false},
      {"ready.txt of another package",
       [](const fs::path& d) { std::ofstream(d / kReadyFileName) << "h3-v0"; }, false},
      {"model one byte short",
       [&](const fs::path& d) { write_bytes(d / p.files[3].relative_path, p.files[3].size - 1); },
       false},
      {"model one byte long",
       [&](const fs::path& d) { write_bytes(d / p.files[3].relative_path, p.files[3].size + 1); },
       false},
      {"no python", [](const fs::path& d) { fs::remove(d / kPortableFolder / kPortablePython); },
       false},
      {"no main script", [](const fs::path& d) { fs::remove(d / kPortableFolder / kPortableMain); },
       false},
      {"no models.yaml", [](const fs::path& d) { fs::remove(d / kModelsYamlName); }, false},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps one case's damage out of the next.
    test::ScratchDir dir;
    make_complete(dir.path(), p);
    c.change(dir.path());
    const auto s = comfy_portable_layout(dir.path(), p);
    EXPECT_EQ(s.installed, c.installed) << c.name;
  }
}

TEST(PortableLayout, WrittenFilesAreExact) {
  test::ScratchDir dir;
  ASSERT_TRUE(write_models_yaml(dir.path()));
  ASSERT_TRUE(write_ready_file(dir.path(), kPackageId));
  ASSERT_TRUE(write_license_files(dir / "nested"));
  // The path goes through the JSON writer so that any character needing an escape is expected in
  // its escaped form.
  const auto base = nlohmann::json((dir / "models").string()).dump();
  EXPECT_EQ(files::read_file_bytes(dir / kModelsYamlName).value(),
            "{\n  \"quorvelle\": {\n    \"base_path\": " + base +
                ",\n    \"diffusion_models\": \"diffusion_models\",\n    \"loras\": \"loras\",\n"
                "    \"text_encoders\": \"text_encoders\",\n    \"vae\": \"vae\"\n  }\n}");
  EXPECT_EQ(files::read_file_bytes(dir / kReadyFileName).value(), "h3-v1-comfy-0.42.1");
  std::size_t n = 0;
  for (const auto& text : comfy_license_texts()) {
    EXPECT_EQ(files::read_file_bytes(dir / "nested" / kLicensesFolder / text.file_name).value(),
              text.content);
    ++n;
  }
  // Guards the loop above, which would pass without checking anything if the list were empty.
  EXPECT_EQ(n, 7u);
  const auto sources = comfy_license_texts().back();
  ASSERT_EQ(sources.file_name, "sources.json");
  // The line ends must still be CR LF, so the text may not pass through a newline conversion.
  EXPECT_NE(sources.content.find("\r\n"), std::string_view::npos);
  // Every mirrored text but the notice has its source.
  auto parsed = nlohmann::json::parse(sources.content);
  // Seven texts less the notice and sources.json itself leave five.
  EXPECT_EQ(parsed.size(), 5u);
  EXPECT_FALSE(parsed.contains("NOTICE.txt"));
}

TEST(PortableLayout, LicenceTextsAreTheFixedBytes) {
  // Digests of the texts as first published; a changed byte, a lost CR or a dropped leading
  // newline in a built-in file shows here.
  const struct {
    std::string_view file_name;
    std::size_t size;
    std::string_view sha256;
  } expected[] = {
      {"MiniMax-H3-LICENSE.txt", 525,
       "b7d387084d93d3731a473dcdcf3b420ffd6185adca685c6f2dbde0d3e15a5b1b"},
      {"NOTICE.txt", 510, "fa22b21b59e9bc522ada9e888005c858f9825d0fe10d5a7f5aab580cf57ed5a7"},
      {"Qwen3-VL-LICENSE.txt", 11358,
       "cfc7749b96f63bd31c3c42b5c471bf756814053e847c10f3eb003417bc523d30"},
      {"ComfyUI-v0.42.1-LICENSE.txt", 35149,
       "3972dc9744f6499f0f9b2dbf76696f2ae7ad8af9b23dde66d6af86c9dfb36986"},
      {"Comfy-Org-MiniMax-H3-README.md", 264,
       "c7ca31ed9f7268acd64b7fd585f27852725c07f38e76ab94d9e69fabcd435ffa"},
      {"LightX2V-README.md", 268,
       "684bf07bf0576325a864f38998f7d263b0910944d7ea899da337811530e04a30"},
      {"sources.json", 450, "466d11fc36a2971b9f015221a3292dc50e59d32ef5c339e0716d4e7ad5b99ded"},
  };
  const auto texts = comfy_license_texts();
  // Stops here on a different count, since the loop indexes the expected table by the position of
  // each text.
  ASSERT_EQ(texts.size(), std::size(expected));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i].file_name, expected[i].file_name);
    // The size is checked as well as the digest because it hints at the cause: a lost CR changes
    // the length, a swapped byte does not.
    EXPECT_EQ(texts[i].content.size(), expected[i].size) << expected[i].file_name;
    EXPECT_EQ(test::sha256_hex(texts[i].content), expected[i].sha256) << expected[i].file_name;
  }
}

}  // namespace
}  // namespace qv::core::comfy
