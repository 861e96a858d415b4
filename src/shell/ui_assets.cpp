/*
 * Serves the page files held as Brotli streams in a table. `serve_asset` turns a request path into
 * a table key, unpacks that entry and derives the media type from the key found, not from the path
 * asked for. An unknown path therefore gets the start page, typed as HTML, if the table has one.
 */
#include "shell/ui_assets.h"

#include <brotli/decode.h>

#include <memory>

#include "support/url_text.h"

namespace qv::shell {

AssetProvider::AssetProvider(UiAssetTable table) : table_(table) {
  // The index stores row positions, which `lookup_asset` uses to get back to the data.
  for (std::size_t i = 0; i < table_.size(); ++i) index_.emplace(table_[i].key, i);
}

// All or nothing: a damaged or cut-off stream gives no value, never the part decoded so far.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::string out;
  // The compressed size is only a first guess; the text grows past it as needed.
  out.reserve(stream.size());
  std::uint8_t buf[4096];
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    std::size_t avail_out = sizeof(buf);
    std::uint8_t* next_out = buf;
    auto rc = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out,
                                            nullptr);
    // Appended before the result is examined, because the last piece arrives together with
    // SUCCESS. With 96 bytes of `buf` left free, 4000 are taken.
    out.append(reinterpret_cast<const char*>(buf), sizeof(buf) - avail_out);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean a damaged entry.
      if (avail_in != 0) return std::nullopt;
      return out;
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or the input ended inside the stream
  }
}

std::optional<std::string> AssetProvider::lookup_asset(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  const auto& e = table_[it->second];
  return brotli_decompress({e.data, e.size});
}

std::optional<std::string> resolve_asset_key(const AssetProvider& assets, std::string_view path) {
  // Cut before decoding, so an encoded "%3F" stays part of the file name.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos)
    path = path.substr(0, cut);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string p = text::percent_decode(path);
  if (p.empty()) {
    p = "index.html";
  } else if (p.front() == '/') {
    p.erase(0, 1);
  }
  // The first match wins. "/docs/?v=2" becomes "docs" and tries "/docs", "/docs.html",
  // "/docs/index.html" and finally "/index.html".
  for (std::string candidate :
       {"/" + p, "/" + p + ".html", "/" + p + "/index.html", std::string("/index.html")}) {
    if (assets.contains(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view path) {
  auto key = resolve_asset_key(assets, path);
  if (!key) return std::nullopt;
  auto bytes = assets.lookup_asset(*key);
  if (!bytes) return std::nullopt;
  // Worked out before the key is moved into the result.
  std::string type(asset_media_type(*key));
  return ServedAsset{std::move(*key), std::move(*bytes), std::move(type)};
}

std::string_view asset_media_type(std::string_view key) {
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  // A dot in a folder name is no extension: "/v1.2/readme" has its last dot before its last slash.
  // The comparisons below are case-sensitive.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  auto ext = key.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  return "application/octet-stream";
}

}  // namespace qv::shell
