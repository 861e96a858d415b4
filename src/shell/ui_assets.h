// The pages, scripts, styles and images of the user interface, Brotli-compressed at build time
// into a constant table linked into the program (see scripts/pack_ui_assets.cpp). The provider
// decompresses on every request and caches nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv::shell {

struct UiAssetEntry {
  std::string_view key;      // "/index.html", "/assets/..."; exact and case-sensitive
  const std::uint8_t* data;  // one Brotli stream
  std::size_t size;
};

using UiAssetTable = std::span<const UiAssetEntry>;

class AssetProvider {
 public:
  explicit AssetProvider(UiAssetTable table);

  // The decompressed bytes of the entry whose key equals `key`; nothing when there is none or
  // its stream does not decompress.
  std::optional<std::string> lookup_asset(std::string_view key) const;
  // Every entry with its stored (compressed) bytes, in table order.
  UiAssetTable list_assets() const { return table_; }
  bool contains(std::string_view key) const { return index_.contains(key); }

 private:
  UiAssetTable table_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// Decompresses one Brotli stream through a 4,096-byte buffer; nothing when it is damaged.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream);

// The Content-Security-Policy of every page (the entry pages carry it in a meta tag as well):
// scripts only from the program's own files, no plug-ins, no <base> that redirects them. The
// pages hold the bridge to every command, so injected markup must never run.
inline constexpr std::string_view kPagePolicy =
    "script-src 'self'; object-src 'none'; base-uri 'none'";

struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string media_type;
  // The Content-Security-Policy header to send: kPagePolicy for pages, empty for the rest.
  std::string_view policy;
};

// The table key a page request path resolves to: query and fragment dropped, one trailing "/"
// removed, percent-decoded; the bare origin is "/index.html"; then the path itself, the path +
// ".html", the path + "/index.html" and finally "/index.html". Nothing when even that misses.
std::optional<std::string> resolve_asset_key(const AssetProvider& assets, std::string_view path);

// resolve_asset_key and the bytes and media type of the entry it names.
std::optional<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view path);

// "text/html", "text/javascript", "text/css", "image/png", "image/gif" by the key's extension;
// "application/octet-stream" for anything else.
std::string_view asset_media_type(std::string_view key);

// The program's own embedded table (defined by the generated asset object). Only programs that
// link the asset library may call it.
UiAssetTable embedded_ui_assets();

}  // namespace qv::shell
