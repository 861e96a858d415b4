/*
 * Checks how picture files become JSON image parts with a media type and base64 data, and which
 * files are refused. The first test feeds single files to encode_image_attachment and compares the
 * media type or the failure text. The second passes whole lists to image_attachment_parts, where
 * sizes add up over the list and one failure refuses all of it.
 */
#include "core/local_agents/virid_od/attachments.h"

#include <gtest/gtest.h>

#include "support/base64.h"
#include "tests/common/error_text.h"
#include "tests/common/pictures.h"
#include "tests/common/scratch_dir.h"
#include "tests/core/local_agents/virid_od/request_ids.h"

namespace qv::core::local_agents::virid_od {
namespace {
namespace fs = std::filesystem;
using test::error_text;
using namespace std::string_literals;

constexpr std::string_view kSizeText = "Agent 图片单张不能超过 20 MB，合计不能超过 64 MB";
constexpr std::string_view kFormatText = "Agent 图片附件仅支持 PNG、JPEG、WebP 或 GIF";

// A file of `size` bytes starting with a PNG signature (the content is never decoded).
fs::path png_of_size(const fs::path& path, std::size_t size) {
  // Sizes of 8 or more come out exact, because the 8 signature bytes overwrite the first zeros. A
  // smaller size would still give an 8-byte file.
  std::string bytes(size, '\0');
  std::string_view sig = "\x89PNG\r\n\x1a\n";
  bytes.replace(0, sig.size(), sig);
  test::write_file(path, bytes);
  return path;
}

TEST(AgentImageAttachments, OneImageChecksInOrder) {
  test::ScratchDir dir;
  auto jpeg = test::photo_bytes(8, 8, 1, test::ImageFormat::Jpeg);
  test::write_file(dir / ".png", jpeg);
  // The bytes decide the media type: this file holds a PNG and must come out as image/png despite
  // its .jpg name.
  test::write_file(dir / "real.jpg", test::black_png(2, 2));
  // The s suffix keeps the embedded zero bytes; as a plain C string the content would end at the
  // first of them.
  test::write_file(dir / "bmp.png", "BM\x3a\0\0\0\0\0\0\0\x36\0\0\0"s);
  test::write_file(dir / "anim.gif", "GIF89a....");
  test::write_file(dir / "pic.webp", "RIFF\x10\0\0\0WEBPVP8 "s);
  test::write_file(dir / "text.png", "hello");
  struct Case {
    std::string path;
    std::string expect;  // media type, or the failure text
  } cases[] = {
      {"relative/a.png", "Agent 图片须为本机绝对路径"},
      {(dir / "missing.png").string(), "Agent 输入图片已不可用"},
      {(dir / ".png").string(), "image/jpeg"},
      {(dir / "real.jpg").string(), "image/png"},
      {(dir / "bmp.png").string(), std::string(kFormatText)},
      {(dir / "text.png").string(), std::string(kFormatText)},
      {(dir / "anim.gif").string(), "image/gif"},
      {(dir / "pic.webp").string(), "image/webp"},
      {dir.path().string(), "读取 Agent 输入图片失败"},  // a folder: metadata reads, content not
  };
  for (const auto& c : cases) {
    std::uint64_t total = 0;
    auto part = encode_image_attachment({c.path, "图片 1"}, total);
    if (part) {
      // expect holds either a media type or a failure text, so a file that is wrongly accepted
      // fails here.
      EXPECT_EQ((*part)["mediaType"], c.expect) << c.path;
      EXPECT_EQ((*part)["type"], "image");
      EXPECT_EQ((*part)["name"], "图片 1");
      EXPECT_EQ((*part)["data"], b64::encode(std::string_view(test::read_file(c.path))));
      // "type" can come first only if the object keeps insertion order; sorted keys would begin
      // with "data".
      EXPECT_EQ(part->begin().key(), "type");
    } else {
      EXPECT_EQ(part.error(), c.expect) << c.path;
    }
  }
}

TEST(AgentImageAttachments, LimitsCountOverOneConversion) {
  test::ScratchDir dir;
  const std::size_t mib = 1024 * 1024;
  auto exact = png_of_size(dir / "exact.png", 20 * mib);
  auto over = png_of_size(dir / "over.png", 20 * mib + 1);
  auto sixteen = png_of_size(dir / "16.png", 16 * mib);
  auto tiny = png_of_size(dir / "tiny.png", 16);

  EXPECT_TRUE(image_attachment_parts({{exact.string(), std::nullopt}}));
  EXPECT_EQ(error_text(image_attachment_parts({{over.string(), std::nullopt}})), kSizeText);

  // Four files of 16 MiB add up to exactly 64 MiB and pass; the 16-byte file added below takes the
  // total over the limit.
  std::vector<DeliveryImage> four(4, DeliveryImage{sixteen.string(), std::nullopt});
  auto parts = image_attachment_parts(four);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->size(), 4u);
  EXPECT_EQ((*parts)[0]["name"], nullptr);
  four.push_back({tiny.string(), std::nullopt});
  EXPECT_EQ(error_text(image_attachment_parts(four)), kSizeText);

  // The first failure ends the list, whatever follows.
  EXPECT_EQ(error_text(image_attachment_parts({{tiny.string(), std::nullopt},
                                               {"x.png", "n"},
                                               {(dir / "none.png").string(), std::nullopt}})),
            "Agent 图片须为本机绝对路径");
}

}  // namespace
}  // namespace qv::core::local_agents::virid_od
