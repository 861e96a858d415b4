// Fetching one pinned file into the model folder so that it ends up complete and matching its
// SHA-256 pin, or not at all: a complete, matching file is kept without a request; the bytes go
// to "<name>.part" (truncated for every attempt) and are digested while they arrive; only a
// transfer of exactly the pinned size with the pinned digest is renamed into place. A stop is
// seen within 100 ms while the request waits for its answer and while the body stalls.
// Also the check of a file on disk against its pin, and the unpacking of a server archive.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/llama/pins.h"

namespace qv::net {
struct HttpRequest;
}  // namespace qv::net

namespace qv::providers::llama {

// Success, or the text the user sees.
using Outcome = std::expected<void, std::string>;

// Receives the file name, the bytes done and the bytes total of the file being fetched.
using DownloadProgress =
    std::function<void(std::string_view name, std::uint64_t done, std::uint64_t total)>;

inline constexpr std::size_t kVerifyPieceBytes = 131'072;

// The HTTP settings of the pack's downloads: 30 s to connect, 3600 s for a whole request, the
// standard proxy variables, redirects followed.
struct ModelDownloadClient {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds timeout{std::chrono::seconds(3600)};
  std::filesystem::path extra_ca_file;
  // libcurl connect-to entries (tests map the upstream hosts onto a loopback fake).
  std::vector<std::string> connect_to;

  net::HttpRequest get(std::string url) const;
};

// The pack's download client, trusting `extra_ca_file` besides the system store when given.
// Our client is set up per request, so this cannot fail today; callers still take the error
// text (`describe_download_error` of the cause).
std::expected<ModelDownloadClient, std::string> build_model_download_client(
    std::filesystem::path extra_ca_file = {});

// A network failure as the user sees it: the client's description followed by
// "。请检查网络及系统代理设置后重试".
std::string describe_download_error(std::string_view description);

// Reads the file in pieces of 128 KiB and compares its lower-case hexadecimal SHA-256 with
// `expected` byte for byte (no case folding). "下载文件校验失败，请重新安装本地模型" on a
// difference; the file system's description when it cannot be read. Blocking.
Outcome verify_file_sha256(const std::filesystem::path& path, std::string_view expected);

// Fetches `file` into `dir` (which must exist). `report` gets size over size once for a file
// already complete, otherwise the byte count more than 250 ms apart and once at the end. Texts:
// "下载 <name> 失败：<reason>。请检查系统代理是否可用，以及当前网络能否访问 Hugging Face /
// GitHub。" before the answer (reason "已停止本地分类任务" after a stop), "下载失败：…" for a
// status other than 2xx, "已停止下载" for a stop during the body, "下载文件大小与固定版本不符"
// for a byte past the size (not written), "下载文件校验失败，请重试安装" for too few bytes or
// another digest, the network or file system's description otherwise. A failed transfer leaves
// its ".part" file.
boost::asio::awaitable<Outcome> download_pinned_file(std::filesystem::path dir, PinnedFile file,
                                                     const std::atomic<bool>& stop,
                                                     DownloadProgress report,
                                                     ModelDownloadClient client);

// The vector model's download of `file` into `dir`: the pinned download above, but tried at each
// address of `file.urls` in turn (a failed request, a stop while waiting, or a status other than
// 2xx moves on to the next; after a stop "已停止下载"), and with these texts: every address
// failed "下载 <name> 失败：<last attempt's text>。请检查系统代理是否可用，以及当前网络能否访问
// Hugging Face 镜像 / GitHub。"; a receive error "下载 <name> 中断：<description>". A file that is
// not pinned fails with "下载文件校验失败，请重试安装" before any request.
boost::asio::awaitable<Outcome> download_with_mirror(std::filesystem::path dir, VectorFile file,
                                                     const std::atomic<bool>& stop,
                                                     DownloadProgress report,
                                                     ModelDownloadClient client);

// Unpacks the archive `archive_name` of `model_dir` into `model_dir/folder` (made when missing,
// not emptied) and requires `executable` there afterwards as a regular file. In process (zip,
// tar, tar.gz); refuses entries that leave the folder; keeps Unix modes; `stop` is read between
// entries ("已停止下载"). "运行时解压失败：" + the error, or "运行时解压失败，请检查磁盘空间后重试"
// without the executable. Blocking.
Outcome extract_runtime_zip(const std::filesystem::path& model_dir, std::string_view archive_name,
                            std::string_view folder, std::string_view executable,
                            const std::atomic<bool>& stop);

}  // namespace qv::providers::llama
