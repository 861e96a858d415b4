#include "shell/app_config.h"

#include <charconv>
#include <stdexcept>

namespace qv::shell {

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
  return {{"deep-link", {{"desktop", {{"schemes", {kDeepLinkScheme}}}}}}};
}

AppContext build_app_context(UiAssetTable assets) {
  AppConfig config;
  config.product_name = kProductName;
  config.version = kAppVersion;
  config.identifier = kAppIdentifier;

  WindowConfig main;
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
                    .acl = CommandAcl::resolved()};
}

}  // namespace qv::shell
