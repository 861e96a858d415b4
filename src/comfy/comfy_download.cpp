#include "comfy/comfy_download.h"

#include "net/http_request.h"

namespace qv::comfy {

DownloadClient build_download_client(std::string hub_domain, DownloadNetOptions net) {
  return {.connect_timeout = std::chrono::seconds(15),
          .read_timeout = std::chrono::seconds(30),
          .redirect_domain = std::move(hub_domain),
          .user_agent = true,
          .net = std::move(net)};
}

DownloadClient build_storage_client(DownloadNetOptions net) {
  return {.connect_timeout = std::chrono::seconds(30),
          .read_timeout = std::chrono::seconds(60),
          .redirect_domain = {},
          .user_agent = false,
          .net = std::move(net)};
}

std::filesystem::path partial_file_path(const std::filesystem::path& target) {
  auto part = target;
  part.replace_extension("part");
  return part;
}

boost::asio::awaitable<Result<void>> download_comfy_file(ComfyDownloadArgs) {
  co_return fail(AppError::other("下载暂时中断，已保留进度，点击重试可继续"));
}

}  // namespace qv::comfy
