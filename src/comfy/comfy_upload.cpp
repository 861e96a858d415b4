/*
 * Turns a stored asset into a PNG upload and returns the name a workflow can refer to.
 * upload_comfy_image looks up the asset, decodes and re-encodes its file, wraps the bytes with
 * comfy_upload_body and posts them, then builds the reference from the server's reply. The
 * boundary in the body and the one in the content type must be the same string, so both come from
 * one MultipartBody.
 */
#include "comfy/comfy_upload.h"

#include "core/assets/asset.h"
#include "media/image.h"
#include "support/ids.h"

namespace qv::comfy {

MultipartBody comfy_upload_body(std::string_view png, std::string_view file_name) {
  MultipartBody body;
  // A fresh random boundary cannot occur in the PNG bytes by chance in practice.
  body.boundary = "quorvelle-" + ids::new_uuid_v4();
  // Each part opens with its own delimiter and closes with a line break, so parts can simply
  // follow one another. `extra` continues the disposition line, which lets the image add a file
  // name and then a header line of its own.
  auto part = [&](std::string_view name, std::string_view value, std::string_view extra) {
    body.bytes += "--" + body.boundary + "\r\nContent-Disposition: form-data; name=\"";
    body.bytes += name;
    body.bytes += "\"";
    body.bytes += extra;
    body.bytes += "\r\n\r\n";
    body.bytes += value;
    body.bytes += "\r\n";
  };
  part("image", png, "; filename=\"" + std::string(file_name) + "\"\r\nContent-Type: image/png");
  part("type", "input", "");
  part("overwrite", "true", "");
  part("subfolder", "quorvelle", "");
  // The two trailing dashes mark the end of the multipart body; without them a parser still
  // expects another part.
  body.bytes += "--" + body.boundary + "--\r\n";
  return body;
}

Result<UploadedImage> upload_comfy_image(const ComfyHttpClient& client, std::string_view endpoint,
                                         db::Database& db, std::string_view asset_id,
                                         std::string_view request_id, std::string_view tag) {
  auto asset = QV_TRY(core::assets::get_asset(db, asset_id));
  if (!asset) return fail(other_error("输入图片不存在"));
  if (!asset->store_path) return fail(other_error("输入图片没有本地文件"));
  auto picture = media::decode_image_file(*asset->store_path);
  if (!picture) {
    // An unreadable file is a picture problem to the user, not a disk one.
    if (picture.error().kind() == AppError::Kind::Io) {
      return fail(AppError::media(picture.error().io_error()->display()));
    }
    return fail(picture.error());
  }
  const auto png = QV_TRY(media::encode_png(*picture));
  const auto body =
      comfy_upload_body(png, std::string(request_id) + "-" + std::string(tag) + ".png");
  const auto reply = QV_TRY(send_comfy_request(
      client, {.method = "POST",
               .url = std::string(endpoint) + "/upload/image",
               .body = body.bytes,
               .content_type = "multipart/form-data; boundary=" + body.boundary}));
  // Gives `name` a valid iterator for a reply that is no object too; the test below then stops
  // before it is dereferenced.
  const auto name = reply.is_object() ? reply.find("name") : reply.end();
  if (!reply.is_object() || name == reply.end() || !name->is_string()) {
    return fail(other_error("ComfyUI 未返回上传图片名称"));
  }
  UploadedImage out{
      .name = name->get<std::string>(), .width = picture->width(), .height = picture->height()};
  // Uses the folder the server reports, not the one sent: "quorvelle" and "r1-first.png" become
  // "quorvelle/r1-first.png". A missing or empty folder leaves the bare name.
  if (auto sub = reply.find("subfolder");
      sub != reply.end() && sub->is_string() && !sub->get_ref<const std::string&>().empty()) {
    out.name = sub->get<std::string>() + "/" + out.name;
  }
  return out;
}

}  // namespace qv::comfy
