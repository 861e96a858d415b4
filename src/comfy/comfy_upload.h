// Sending a job's first or last frame into the local ComfyUI's input folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "comfy/comfy_http.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::comfy {

struct UploadedImage {
  std::string name;  // the reference LoadImage expects: "subfolder/name" or "name"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decodes the asset's stored file (within the decode limits), encodes it as PNG in memory and
// posts it to `endpoint` + "/upload/image" as "<request id>-<tag>.png" into the subfolder
// "quorvelle", overwriting an earlier upload of the same name. Blocking.
// Fails with "输入图片不存在" / "输入图片没有本地文件" for an unusable asset, a Media error for a
// picture that cannot be decoded or encoded, the send_comfy_request texts, and
// "ComfyUI 未返回上传图片名称" when the reply names no image.
Result<UploadedImage> upload_comfy_image(const ComfyHttpClient& client, std::string_view endpoint,
                                         db::Database& db, std::string_view asset_id,
                                         std::string_view request_id, std::string_view tag);

// The multipart/form-data body of an upload and its boundary.
struct MultipartBody {
  std::string boundary;
  std::string bytes;
};
MultipartBody comfy_upload_body(std::string_view png, std::string_view file_name);

}  // namespace qv::comfy
