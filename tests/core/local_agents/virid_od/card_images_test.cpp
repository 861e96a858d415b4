/*
 * Runs ingest_card_images against a card folder on disk and a test library. The fixture writes the
 * two inputs of a request: a JSON result that lists image names, and the pictures in an artifacts
 * folder named after the request id. The tests then look at the returned records, the error text
 * and the number of asset rows. Where one listed picture is bad, that number must stay 0, even
 * with a good picture before it.
 */
#include "core/local_agents/virid_od/card_images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/local_agents/virid_od/folders.h"
#include "tests/common/error_text.h"
#include "tests/common/pictures.h"
#include "tests/common/scratch_dir.h"
#include "tests/common/test_library.h"
#include "tests/core/local_agents/virid_od/request_ids.h"

namespace qv::core::local_agents::virid_od {
namespace {
namespace fs = std::filesystem;
using test::error_text;
using testing::kId;

class CardImages : public ::testing::Test {
 protected:
  test::ScratchDir app;
  test::TestLibrary lib;
  // Members initialise in declaration order, so app must stay above card, and card above
  // artifacts.
  fs::path card = agent_ds_inbox_dir(app.path());
  fs::path artifacts = card / "artifacts" / std::string(kId);

  void result(const nlohmann::json& images) {
    nlohmann::json r = {{"schemaVersion", 1}, {"requestId", std::string(kId)}};
    // Null stands for a result with text and no images key. A braced list of names, even of one
    // name, arrives here as a JSON array.
    if (images.is_null()) {
      r["text"] = "only text";
    } else {
      r["images"] = images;
    }
    test::write_file(card / "results" / (std::string(kId) + ".json"), r.dump());
  }
  void image(const std::string& name, int seed, test::ImageFormat f = test::ImageFormat::Png) {
    test::write_file(artifacts / name, test::photo_bytes(40, 30, seed, f));
  }
  // Gives "<ok>" on success and the error text otherwise, so one string comparison covers both
  // outcomes.
  std::string ingest(const CardImageLimits& limits = {}) {
    return error_text(ingest_card_images(app.path(), kId, lib.paths(), nullptr, lib.db(), limits));
  }
  std::int64_t assets() { return lib.count("SELECT COUNT(*) FROM assets"); }
};

TEST_F(CardImages, ImportsInOrderAndAgainAsTheSameAssets) {
  image("b.png", 1);
  image("a.jpg", 2, test::ImageFormat::Jpeg);
  image("c.webp", 3, test::ImageFormat::Webp);
  image("d.gif", 4, test::ImageFormat::Gif);
  result({"b.png", "a.jpg", "c.webp", "d.gif"});
  auto first = ingest_card_images(app.path(), kId, lib.paths(), nullptr, lib.db());
  ASSERT_TRUE(first) << format_app_error(first.error());
  ASSERT_EQ(first->size(), 4u);
  EXPECT_EQ(assets(), 4);
  // The result file and the pictures are still in place, so the repeat reads the same bytes and
  // must reuse the assets.
  auto again = ingest_card_images(app.path(), kId, lib.paths(), nullptr, lib.db());
  ASSERT_TRUE(again);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*again)[i].id, (*first)[i].id);
  EXPECT_EQ(assets(), 4);
}

// The defaults are 20 × 1024 × 1024 and 64 × 1024 × 1024 bytes. They are pinned here because the
// refusal cases below pass much smaller limits.
TEST_F(CardImages, DesignLimits) {
  CardImageLimits d;
  EXPECT_EQ(d.max_file_bytes, 20971520u);
  EXPECT_EQ(d.max_total_bytes, 67108864u);
}

// The steps build on one another: no result file, a text without images, a listed image with no
// folder behind it, then a malformed id.
TEST_F(CardImages, ResultStates) {
  EXPECT_EQ(ingest(), "Virid OD 结果尚未就绪");
  result(nullptr);
  EXPECT_EQ(ingest(), "Virid OD 没有返回图片");
  result({"a.png"});
  EXPECT_EQ(ingest().rfind("io: ", 0), 0u) << "no artifacts folder";
  EXPECT_EQ(error_text(ingest_card_images(app.path(), "bad", lib.paths(), nullptr, lib.db())),
            "Virid OD 工作流请求标识无效");
}

// Each case puts one good picture first, so a refusal after it shows nothing was imported.
TEST_F(CardImages, EveryImageIsCheckedBeforeAnyImport) {
  const std::string path_or_size = std::string(kImagePathOrSizeText);
  test::ScratchDir outside;
  // A real picture, so that the link to it is refused for where it leads and not for its content.
  test::write_file(outside / "x.png", test::photo_bytes(20, 20, 9));
  struct Case {
    std::string what;
    std::function<void(const fs::path& dir)> make;  // makes "z.*" in dir
    std::string name;
    std::string expected;  // exact, or a prefix ending in "："
  } cases[] = {
      {"folder", [](const fs::path& d) { fs::create_directories(d / "z.png"); }, "z.png",
       path_or_size},
      {"link outside",
       [&](const fs::path& d) { fs::create_symlink(outside / "x.png", d / "z.png"); }, "z.png",
       path_or_size},
      {"over one file's limit",
       [](const fs::path& d) { test::write_file(d / "z.png", std::string(5001, 'x')); }, "z.png",
       path_or_size},
      {"over the total",
       [](const fs::path& d) { test::write_file(d / "z.png", std::string(5000, 'x')); }, "z.png",
       path_or_size},
      {"missing", [](const fs::path&) {}, "z.png", "io: "},
      {"bmp",
       [](const fs::path& d) {
         // The name decides between the two texts: "hello" in z.txt gets the format text, while
         // the same bytes in z.png get the decode text.
         test::write_file(d / "z.bmp", test::bmp24(4, 4, [](auto, auto, int) { return 7u; }));
       },
       "z.bmp", std::string(kImageFormatText)},
      {"text", [](const fs::path& d) { test::write_file(d / "z.txt", "hello"); }, "z.txt",
       std::string(kImageFormatText)},
      {"text named png", [](const fs::path& d) { test::write_file(d / "z.png", "hello"); }, "z.png",
       std::string(kImageDecodeText)},
      {"truncated png",
       [](const fs::path& d) {
         test::write_file(d / "z.png", test::photo_bytes(40, 30, 5).substr(0, 200));
       },
       "z.png", std::string(kImageDecodeText)},
      {"too many pixels",
       [](const fs::path& d) { test::write_file(d / "z.png", test::png_header_only(2000, 2000)); },
       "z.png", std::string(kImageDecodeText)},
  };
  // A 5001-byte file breaks the first limit. An image of 2000 × 2000 = 4,000,000 pixels breaks the
  // last one, while good.png with 32 × 24 = 768 stays under it.
  CardImageLimits limits{.max_file_bytes = 5000, .max_total_bytes = 6000, .max_pixels = 1'000'000};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the z file of the previous case; creating a link over an existing name would throw.
    fs::remove_all(artifacts);
    fs::create_directories(artifacts);
    test::write_file(artifacts / "good.png", std::string(test::photo_bytes(32, 24, 1)));
    // The total case relies on this: 5000 bytes fit the single-file limit, and with more than 1000
    // from good.png the sum passes 6000.
    ASSERT_GT(fs::file_size(artifacts / "good.png"), 1000u);
    c.make(artifacts);
    result({"good.png", c.name});
    auto got = ingest(limits);
    if (c.expected.ends_with("：") || c.expected == "io: ") {
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
    // The library is shared by all cases, so a row imported in one of them would also show in
    // those after it.
    EXPECT_EQ(assets(), 0);
  }
}

TEST_F(CardImages, ArtifactsFolderLeadingElsewhereIsRefused) {
  test::ScratchDir elsewhere;
  test::write_file(elsewhere / "a.png", test::photo_bytes(20, 20, 3));
  // The parent must exist and the artifacts folder itself must not, or making the link would
  // throw.
  fs::create_directories(artifacts.parent_path());
  fs::create_directory_symlink(elsewhere.path(), artifacts);
  result({"a.png"});
  EXPECT_EQ(ingest(), "Virid OD 图片目录越界");
  EXPECT_EQ(assets(), 0);
}

TEST_F(CardImages, LinkInsideTheFolderIsFollowed) {
  image("a.png", 1);
  // The relative target is resolved from the folder of the link, so b.png leads to the a.png
  // beside it.
  fs::create_symlink("a.png", artifacts / "b.png");
  result({"b.png"});
  EXPECT_EQ(ingest(), "<ok>");
  EXPECT_EQ(assets(), 1);
}

}  // namespace
}  // namespace qv::core::local_agents::virid_od
