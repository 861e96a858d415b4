// Fetching one pinned file of the own ComfyUI package into the install folder so that an
// interrupted download is never started over: received bytes stay in a partial file beside the
// target and every later attempt asks only for the rest. A file counts as present only when its
// size and SHA-256 match the pin.
//
// Two sources: the public model hub first (when the row has a hub address), then the product's
// object storage through a download grant of the cloud function "comfy-download". Progress goes
// into the setup job; a cancel keeps every byte; an account change stops the download.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/comfy/pinned_package.h"
#include "core/comfy/setup_job.h"
#include "support/app_error.h"

namespace qv::net {
class CloudAccess;
struct HttpRequest;
}  // namespace qv::net

namespace qv::comfy {

// The host a grant's address must name unless configured otherwise.
inline constexpr std::string_view kDefaultStorageHost = "downloads.quorvelle.app";
// Redirects of the hub may go to this domain and its sub-domains only.
inline constexpr std::string_view kDefaultHubDomain = "modelscope.cn";

// Where the downloads connect, beyond the built-in defaults. Tests point the host names at a
// loopback fake and trust its certificate.
struct DownloadNetOptions {
  std::filesystem::path extra_ca_file;
  // libcurl connect-to entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT".
  std::vector<std::string> connect_to;
};

// The HTTP settings of one download client; both go direct (no proxy) and accept https only.
struct DownloadClient {
  std::chrono::milliseconds connect_timeout{0};
  // Given up when nothing arrives for this long; no limit on the whole transfer.
  std::chrono::seconds read_timeout{0};
  // Empty: redirects are returned as they are. Else followed (at most four) only to https on
  // this domain or a sub-domain, without port or credentials.
  std::string redirect_domain;
  bool user_agent = false;  // send the program's user agent
  DownloadNetOptions net;

  // A GET of `url` with these settings.
  net::HttpRequest get(std::string url) const;
};

// Hub downloads: 15 s connect, 30 s between reads, redirects by the hub rule, user agent.
DownloadClient build_download_client(std::string hub_domain = std::string(kDefaultHubDomain),
                                     DownloadNetOptions net = {});
// Grant and object-storage downloads: 30 s connect, 60 s between reads, no redirects.
DownloadClient build_storage_client(DownloadNetOptions net = {});

struct ComfyDownloadArgs {
  std::filesystem::path install_dir;
  core::comfy::PinnedFile row;
  std::string package_id;
  // Bytes of the rows finished before this one, added to every progress report.
  std::uint64_t completed_base = 0;
  core::comfy::CancelFlag cancel;  // read, never written here
  std::string account_id;          // the user who started the installation
  std::shared_ptr<net::CloudAccess> account;
  std::shared_ptr<core::comfy::ComfySetupJob> job;
  DownloadClient storage;
  // The model hub's address of this file with its client; none sends the row to the object
  // storage directly.
  std::optional<std::string> hub_url;
  DownloadClient download;
  std::string storage_host = std::string(kDefaultStorageHost);
  // A repeated attempt waits 1, 2, then 3 of these.
  std::chrono::milliseconds retry_unit{std::chrono::seconds(1)};
};

// Succeeds when the target exists with the pinned size and digest; else an Other error with
// the user's text, or Io for a file-system failure. Nothing is deleted except a complete
// partial file whose digest is wrong.
boost::asio::awaitable<Result<void>> download_comfy_file(ComfyDownloadArgs args);

// The target with its last extension replaced by "part".
std::filesystem::path partial_file_path(const std::filesystem::path& target);

// SHA-256 of the file's content as 64 lower-case hex characters, read in 1 MiB pieces; the
// cancel text when `cancel` is set between pieces; Io when the file cannot be read.
Result<std::string> sha256_file_hex(const std::filesystem::path& path,
                                    const std::atomic<bool>& cancel);

}  // namespace qv::comfy
