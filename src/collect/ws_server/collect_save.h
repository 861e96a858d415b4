// Saving one collected address: a bounded, checked download, the format check, the ingest as a
// library asset marked as collected by the extension, the project link and automatic naming.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "collect/ws_server/collect_state.h"
#include "core/assets/asset.h"
#include "support/app_error.h"

namespace qv::collect {

inline constexpr std::string_view kCollectUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0 Safari/537.36 Quorvelle/0.1";
inline constexpr std::string_view kCollectAccept =
    "image/avif,image/webp,image/apng,image/*,*/*;q=0.8";
inline constexpr std::size_t kMaxCollectDownloadBytes = 52'428'800;

// Media "unsafe or invalid download url" unless is_safe_download_url holds.
Result<void> check_download_url(std::string_view url);

// A downloaded picture: its bytes and the extension it is stored with.
struct CollectedDownload {
  std::string bytes;
  std::string extension;
};

// Steps 2 to 9 of a save: the address check, the download (headers in order User-Agent, Accept,
// Referer only for an http(s) page), the status, size and format checks. Media errors as the
// save reports them. Blocking.
Result<CollectedDownload> download_collected_image(const CollectDownloadClient& client,
                                                   const std::string& url,
                                                   const std::optional<std::string>& page_url);

// One save of the extension: the target project, the download, a temporary file (exclusive,
// 0600) ingested with exact-duplicate detection, source "extension" and the source URL (the
// page when it is http(s), else the image address), the project link (a failure is only
// logged) and automatic naming. Blocking.
Result<core::assets::Asset> collect_save_one(const CollectState& state, const std::string& url,
                                             const std::optional<std::string>& page_url,
                                             const std::optional<std::string>& project_id);

}  // namespace qv::collect
