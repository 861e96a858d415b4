#include "comfy/comfy_upload.h"

#include <gtest/gtest.h>

#include "common/pictures.h"
#include "common/test_library.h"
#include "fakes/comfy_server/comfy_server.h"
#include "media/image.h"

namespace qv::comfy {
namespace {

using nlohmann::json;
using test::ComfyAnswer;

const char* kRequest = "0f8f1a2e-0000-4000-8000-00000000abcd";

// The part named `name` of a multipart body: its headers and its bytes.
std::pair<std::string, std::string> part(const std::string& body, const std::string& name) {
  const auto at = body.find("name=\"" + name + "\"");
  if (at == std::string::npos) return {};
  const auto head_end = body.find("\r\n\r\n", at);
  const auto next = body.find("\r\n--", head_end);
  return {body.substr(at, head_end - at), body.substr(head_end + 4, next - head_end - 4)};
}

TEST(ComfyUploadTest, SendsTheFrameAsPngAndNamesItAsComfyUiStoredIt) {
  test::TestLibrary lib;
  lib.add_asset_at("jpeg", test::write_photo(lib.dir() / "frame.jpg", 320, 200, 3));
  test::FakeComfyServer server;
  const struct {
    json reply;
    std::string result;
  } cases[] = {
      {{{"name", "x-first.png"}, {"subfolder", "quorvelle"}, {"type", "input"}},
       "quorvelle/x-first.png"},
      {{{"name", "x-first.png"}, {"subfolder", ""}}, "x-first.png"},
      {{{"name", ""}}, ""},
      {{{"name", 5}, {"subfolder", "quorvelle"}}, "ComfyUI 未返回上传图片名称"},
      {json::array(), "ComfyUI 未返回上传图片名称"},
  };
  for (const auto& c : cases) {
    server.set("POST", "/upload/image", {.body = c.reply.dump()});
    auto got = upload_comfy_image(*build_comfy_http_client(), server.endpoint(), lib.db(), "jpeg",
                                  kRequest, "first");
    EXPECT_EQ(got ? got->name : format_app_error(got.error()), c.result) << c.reply;
    if (got) {
      EXPECT_EQ(got->width, 320u);
      EXPECT_EQ(got->height, 200u);
    }
  }
  const auto body = server.requests().back().body;
  const auto [image_head, png] = part(body, "image");
  EXPECT_NE(image_head.find("filename=\"0f8f1a2e-0000-4000-8000-00000000abcd-first.png\""),
            std::string::npos);
  EXPECT_NE(image_head.find("Content-Type: image/png"), std::string::npos);
  auto decoded = media::decode_image_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  ASSERT_TRUE(decoded) << format_app_error(decoded.error());
  EXPECT_EQ(
      media::sniff_image_format(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), 8)),
      media::ImageFormat::Png);
  EXPECT_EQ(decoded->width(), 320u);
  EXPECT_EQ(part(body, "type").second, "input");
  EXPECT_EQ(part(body, "overwrite").second, "true");
  EXPECT_EQ(part(body, "subfolder").second, "quorvelle");
  // The parts come in this order.
  EXPECT_LT(body.find("name=\"image\""), body.find("name=\"type\""));
  EXPECT_LT(body.find("name=\"overwrite\""), body.find("name=\"subfolder\""));
}

TEST(ComfyUploadTest, UnusableAssetsFailBeforeAnythingIsSent) {
  test::TestLibrary lib;
  lib.add_asset_row({.id = "nofile", .store_path = (lib.dir() / "gone.png").string()});
  test::write_file(lib.dir() / "junk.png", "not a picture");
  lib.add_asset_row({.id = "junk", .store_path = (lib.dir() / "junk.png").string()});
  lib.exec("INSERT INTO assets (id, name, store_path, created_at) VALUES ('nopath', 'n', NULL, 1)");
  test::FakeComfyServer server;
  const struct {
    const char* id;
    AppError::Kind kind;
    const char* text;  // nullptr: any text
  } cases[] = {
      {"missing", AppError::Kind::Other, "输入图片不存在"},
      {"nopath", AppError::Kind::Other, "输入图片没有本地文件"},
      {"nofile", AppError::Kind::Media, nullptr},
      {"junk", AppError::Kind::Media, nullptr},
  };
  for (const auto& c : cases) {
    auto got = upload_comfy_image(*build_comfy_http_client(), server.endpoint(), lib.db(), c.id,
                                  kRequest, "last");
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().kind(), c.kind) << c.id << " " << format_app_error(got.error());
    if (c.text) EXPECT_EQ(format_app_error(got.error()), c.text);
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qv::comfy
