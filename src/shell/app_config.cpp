/*
 * Builds the constant AppContext the shell starts from. build_app_context() fills the
 * configuration and the one main window, takes the plug-in settings from plugin_settings(), and
 * adds the package identity, the command permissions and the icon. The icon is computed at compile
 * time by draw_icon(), and the version text is turned into numbers by parse_version(), whose
 * failure stops the start with an exception.
 */
#include "shell/app_config.h"

#include <array>
#include <charconv>
#include <stdexcept>

namespace qv::shell {

namespace {

constexpr int kIconSize = 32;

// A violet rounded square with a white ring and tail (a "Q"), on a transparent ground.
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> draw_icon() {
  // Starts as all zeros, so a pixel skipped below stays fully transparent.
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // Distance from the nearest inner corner centre decides the rounded edge.
      constexpr int r = 7;
      // Clamping to 7..24 leaves dx and dy at 0 away from the corners, so only corner pixels can
      // fall outside. Pixel (0,0) is measured from (7,7): 49 + 49 = 98 exceeds 49 and is left out,
      // while (7,0) gives exactly 49 and stays.
      int cx = x < r ? r : (x > kIconSize - 1 - r ? kIconSize - 1 - r : x);
      int cy = y < r ? r : (y > kIconSize - 1 - r ? kIconSize - 1 - r : y);
      int dx = x - cx, dy = y - cy;
      bool inside = dx * dx + dy * dy <= r * r;
      // Ring around the centre, squared radii between 7^2 and 10^2, and a short diagonal tail.
      int rx = 2 * x - 31, ry = 2 * y - 31;  // doubled offsets from the centre 15.5
      // The offsets are doubled to stay in integers, so this is four times the squared distance
      // and the limits carry the same factor. Pixel (16,6) has offsets 1 and -19, giving 362,
      // which lies between 196 and 400 and is white.
      int d2 = rx * rx + ry * ry;
      bool ring = d2 >= 4 * 49 && d2 <= 4 * 100;
      bool tail = x >= 18 && x <= 25 && y >= 18 && y <= 25 && (x - y <= 1 && y - x <= 1);
      auto* p = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      if (!inside) continue;  // transparent
      if (ring || tail) {
        p[0] = 255, p[1] = 255, p[2] = 255;
      } else {
        p[0] = 108, p[1] = 76, p[2] = 230;
      }
      p[3] = 255;
    }
  }
  return px;
}

// Must have static storage: the WindowIcon handed out only holds a span over these pixels.
constexpr auto kIconPixels = draw_icon();

}  // namespace

WindowIcon default_window_icon() {
  return WindowIcon{.width = kIconSize, .height = kIconSize, .rgba = kIconPixels};
}

std::optional<SemVer> parse_version(std::string_view text) {
  SemVer v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const char* begin = text.data() + pos;
    const char* end = text.data() + text.size();
    if (begin == end || *begin < '0' || *begin > '9') return std::nullopt;
    auto [p, ec] = std::from_chars(begin, end, *parts[i]);
    if (ec != std::errc()) return std::nullopt;
    pos = static_cast<std::size_t>(p - text.data());
  }
  if (pos != text.size()) return std::nullopt;
  return v;
}

nlohmann::json plugin_settings() {
  nlohmann::json settings = nlohmann::json::object();
  settings["deep-link"] = {{"desktop", {{"schemes", {kDeepLinkScheme}}}}};
  settings["updater"] = {{"endpoints", {kUpdateEndpoint}},
                         {"pubkey", kUpdatePublicKey},
                         {"windows", {{"installMode", "passive"}}}};
  return settings;
}

AppContext build_app_context(UiAssetTable assets) {
  AppConfig config;
  config.product_name = kProductName;
  config.version = kAppVersion;
  config.identifier = kAppIdentifier;

  WindowConfig main;
  // CommandAcl::resolved() grants the main window's commands to this exact label; change both
  // together.
  main.label = "main";
  main.page = "index.html";
  main.title = kProductName;
  main.width = 1280;
  main.height = 800;
  main.min_width = 900;
  main.min_height = 600;
  main.decorations = false;  // the page draws its own title bar
  main.file_drop_handler = false;
  config.windows.push_back(std::move(main));

  config.asset_scope_allow = {"$APPDATA/**"};
  config.dev_url = "http://localhost:1420/";
  config.plugins = plugin_settings();

  auto version = parse_version(kAppVersion);
  // A built-in constant that does not parse is a fault of the build.
  if (!version) throw std::logic_error("built-in version does not parse");
  PackageIdentity package{.name = kProductName,
                          .version = *version,
                          .authors = "Quorvelle",
                          .description = "Quorvelle desktop app",
                          .package_name = "quorvelle-desktop"};

  return AppContext{.config = std::move(config),
                    .assets = AssetProvider(assets),
                    .package = std::move(package),
                    .acl = CommandAcl::resolved(),
                    .icon = default_window_icon()};
}

}  // namespace qv::shell
