/*
 * Builds small Brotli-compressed asset tables in memory and checks how request paths become keys,
 * how stored streams are decompressed and served, and what happens when a stream is damaged.
 * Resolving picks a key, with the main page as the last resort; lookup takes an exact key; serving
 * joins the two and adds a media type and, for pages, a policy. The remaining tests pin the window
 * settings, version ordering and built-in icon that the application context carries.
 */
#include "shell/ui_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shell/app_config.h"

namespace qv::shell {
namespace {

// size goes in as the buffer's capacity and comes out as the number of bytes written, so the final
// resize trims the unused tail.
std::vector<std::uint8_t> compress(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
      reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small page build: two pages at the root, everything else under /assets/.
class UiAssetsTest : public ::testing::Test {
 protected:
  UiAssetsTest() {
    add("/index.html", "<html>main</html>");
    add("/screenshot.html", "<html>shot</html>");
    add("/assets/main-Ab12.js", "console.log('main')");
    add("/assets/main-Ab12.css", "body{}");
    add("/assets/logo-X.png", std::string("\x89PNG\r\n", 6));
    add("/assets/guide-1.gif", "GIF89a");
    add("/assets/data.bin", "raw");
    add("/docs/index.html", "<html>docs</html>");
    add("/中文 页.html", "<html>zh</html>");
    // keys_, plains_ and blobs_ share one index. Entries are made only after the last add, and
    // they point into blobs_ without owning the bytes, so the fixture must outlive the use of a
    // provider.
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      entries_.push_back({keys_[i], blobs_[i].data(), blobs_[i].size()});
    }
  }
  void add(std::string key, std::string plain) {
    keys_.push_back(std::move(key));
    // Copied, not moved, because the next line still compresses plain.
    plains_.push_back(plain);
    blobs_.push_back(compress(plain));
  }
  AssetProvider provider() const { return AssetProvider(entries_); }

  std::vector<std::string> keys_, plains_;
  std::vector<std::vector<std::uint8_t>> blobs_;
  std::vector<UiAssetEntry> entries_;
};

// The query and fragment are dropped and percent escapes decoded before keys are tried.
// "/screenshot?screenshot=capture" becomes "/screenshot", which is no key, but with ".html" added
// it is. "/docs" finds its index page. Whatever matches nothing, even a missing script, ends at
// "/index.html".
TEST_F(UiAssetsTest, RequestPathsResolveToKeys) {
  const auto assets = provider();
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/screenshot.html?screenshot=pin", "/screenshot.html"},
      {"/screenshot?screenshot=capture", "/screenshot.html"},
      {"/screenshot.html#frag", "/screenshot.html"},
      {"/assets/main-Ab12.js", "/assets/main-Ab12.js"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/settings", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/Index.html", "/index.html"},  // no such key: falls back, never case-folded
      {"/%E4%B8%AD%E6%96%87%20%E9%A1%B5.html", "/中文 页.html"},
      {"/%E4%B8%AD%E6%96%87%20%E9%A1%B5", "/中文 页.html"},
      {"/assets%2Fmain-Ab12.js", "/assets/main-Ab12.js"},
  };
  for (const auto& c : cases) {
    auto key = resolve_asset_key(assets, c.path);
    ASSERT_TRUE(key.has_value()) << c.path;
    EXPECT_EQ(*key, c.key) << c.path;
  }
  // The fallback belongs to resolving alone; a direct lookup of the same path finds nothing.
  EXPECT_FALSE(assets.lookup_asset("/Index.html").has_value());
}

TEST_F(UiAssetsTest, ServesDecompressedBytesWithTheirMediaTypeAndPagesWithThePolicy) {
  const auto assets = provider();
  const std::string_view none;
  struct Case {
    const char* path;
    // Index into plains_ in the order of the constructor's add calls, so 0 is the main page and 2
    // the script.
    std::size_t plain;
    const char* type;
    std::string_view policy;
  } cases[] = {
      {"/", 0, "text/html", kPagePolicy},
      {"/settings", 0, "text/html", kPagePolicy},
      {"/assets/main-Ab12.js", 2, "text/javascript", none},
      {"/assets/main-Ab12.css", 3, "text/css", none},
      {"/assets/logo-X.png", 4, "image/png", none},
      {"/assets/guide-1.gif", 5, "image/gif", none},
      {"/assets/data.bin", 6, "application/octet-stream", none},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(assets, c.path);
    ASSERT_TRUE(served.has_value()) << c.path;
    EXPECT_EQ(served->bytes, plains_[c.plain]) << c.path;
    EXPECT_EQ(served->media_type, c.type) << c.path;
    EXPECT_EQ(served->policy, c.policy) << c.path;
  }
  EXPECT_EQ(kPagePolicy, "script-src 'self'; object-src 'none'; base-uri 'none'");
  // list_assets hands out the stored (compressed) bytes.
  std::size_t stored = 0;
  // The totals match only if the provider lists the compressed sizes rather than the decompressed
  // ones.
  for (const auto& e : assets.list_assets()) stored += e.size;
  std::size_t expected = 0;
  for (const auto& b : blobs_) expected += b.size();
  EXPECT_EQ(stored, expected);
}

// Three kinds of damage: a stream cut in half, a whole stream followed by one stray byte, and
// bytes that are no stream. Each gives no value rather than partial data.
TEST_F(UiAssetsTest, DamagedStreamsServeNothing) {
  auto cut = blobs_[0];
  cut.resize(cut.size() / 2);
  auto trailing = blobs_[0];
  trailing.push_back(0x42);
  std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
  std::vector<UiAssetEntry> entries = {{"/index.html", cut.data(), cut.size()},
                                       {"/a.html", trailing.data(), trailing.size()},
                                       {"/b.html", garbage.data(), garbage.size()}};
  AssetProvider assets(entries);
  EXPECT_FALSE(assets.lookup_asset("/index.html").has_value());
  EXPECT_FALSE(assets.lookup_asset("/a.html").has_value());
  EXPECT_FALSE(assets.lookup_asset("/b.html").has_value());
  // "/settings" falls back to the main page, whose stream is the cut one, so there is nothing to
  // serve.
  EXPECT_FALSE(serve_asset(assets, "/settings").has_value());
  AssetProvider empty(UiAssetTable{});
  // Even the fallback key must exist in the table.
  EXPECT_FALSE(resolve_asset_key(empty, "/").has_value());
}

TEST_F(UiAssetsTest, LargeAssetsCrossManyBufferRefills) {
  std::string big;
  // Produces close to a million varied digits. The largest product, 199999 * 7919 = 1583792081,
  // still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 100003);
  auto blob = compress(big);
  std::vector<UiAssetEntry> entries = {{"/index.html", blob.data(), blob.size()}};
  AssetProvider assets(entries);
  EXPECT_EQ(assets.lookup_asset("/index.html"), big);
}

TEST(AppConfigTest, MainWindowAndIdentity) {
  auto ctx = build_app_context(UiAssetTable{});
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Quorvelle");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1280, 800));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(900, 600));
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.file_drop_handler);
  EXPECT_TRUE(w.resizable);
  EXPECT_EQ(ctx.config.version, "26.10.2301");
  EXPECT_EQ(ctx.config.identifier, "com.quorvelle.desktop");
  EXPECT_EQ(ctx.config.plugins["deep-link"]["desktop"]["schemes"], nlohmann::json({"quorvelle"}));

  const SemVer v = ctx.package.version;
  EXPECT_EQ(v, (SemVer{26, 10, 2301}));
  EXPECT_LT(v, *parse_version("26.10.2302"));
  // Parts compare as numbers: 9 is below 10, although as text "26.9" would sort after "26.10".
  EXPECT_GT(v, *parse_version("26.9.9999"));
  EXPECT_EQ(v, *parse_version("26.10.2301"));
  // Exactly three numeric parts are required, with no prefix, sign or empty part.
  for (const char* bad :
       {"", "26.10", "26.10.2301.1", "v26.10.2301", "26..1", "26.10.x", "-1.0.0"}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  }
}

TEST(AppConfigTest, DefaultWindowIconIsA32PixelRgbaImageInTheProgram) {
  auto ctx = build_app_context(UiAssetTable{});
  const WindowIcon& icon = ctx.icon;
  ASSERT_EQ(std::pair(icon.width, icon.height), std::pair(32, 32));
  // 32 * 32 pixels at four bytes each.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Referenced, not copied: every context shares the one constant image.
  EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data());
  // Alpha is the fourth byte of a pixel, in row order: (16, 0) is byte 16 * 4 + 3 = 67, and (31,
  // 31) is the last one, 4095.
  auto alpha = [&](int x, int y) {
    return icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4 + 3)];
  };
  EXPECT_EQ(alpha(0, 0), 0);  // rounded corners are transparent
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 0), 255);
  EXPECT_EQ(alpha(16, 16), 255);
  // Not a flat square: the mark differs from the ground.
  EXPECT_NE(std::memcmp(&icon.rgba[(16 * 32 + 16) * 4], &icon.rgba[(16 * 32 + 6) * 4], 3), 0);
}

}  // namespace
}  // namespace qv::shell
