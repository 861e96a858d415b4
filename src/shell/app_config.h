// The program's built-in configuration for its window shell: identity, the main window, the
// plug-in settings, the package version, the embedded pages and the plug-in permissions. It is
// constant data, built once at start-up and read by the shell; nothing is read from disk.
#pragma once

#include <compare>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/acl.h"
#include "shell/ui_assets.h"
#include "support/version.h"

namespace qv::shell {

inline constexpr char kProductName[] = "Quorvelle";
inline constexpr const auto& kAppVersion = kVersion;
inline constexpr char kAppIdentifier[] = "com.quorvelle.desktop";
inline constexpr char kDeepLinkScheme[] = "quorvelle";
// Origins of the program's own pages and of local files shown by them.
inline constexpr char kAppScheme[] = "qv-app";
inline constexpr char kAppOrigin[] = "qv-app://localhost";
inline constexpr char kFileScheme[] = "qv-asset";
// The release feed and the minisign public key (Base64 of the key file) its packages are
// signed with.
inline constexpr char kUpdateEndpoint[] =
    "https://api.quorvelle.app/api/desktop-update/{{target}}-{{arch}}";
inline constexpr char kUpdatePublicKey[] =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTNGOTI2NjI4NDA2MTlENwpSV1RYR1FhRVlpYjU0"
    "LzZhdktOWDJ0aGlmRU1hRzIveTlvNkgvb0RLLzZMbWltWGRQTStaYjdDOAo=";

struct WindowConfig {
  std::string label;
  std::string page;  // key of the embedded page, without the leading "/"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool decorations = true;        // system frame and title bar
  bool file_drop_handler = true;  // the shell takes files dropped on the window
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool maximized = false;
  bool fullscreen = false;
  bool zoom_hotkeys = false;
};

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  friend auto operator<=>(const SemVer&, const SemVer&) = default;
};

// "26.10.2301" -> {26, 10, 2301}; nothing for anything that is not three decimal numbers.
std::optional<SemVer> parse_version(std::string_view text);

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // Local files the pages may load by path; "$APPDATA/**" is the data directory, recursively.
  std::vector<std::string> asset_scope_allow;
  std::string dev_url;  // used only by development builds
  nlohmann::json plugins;
};

// An image of the program's constant data: 8-bit RGBA, rows from the top.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

// The icon of windows that set none of their own: 32 x 32 pixels, drawn into the program when it
// is built.
WindowIcon default_window_icon();

struct AppContext {
  AppConfig config;
  AssetProvider assets;
  PackageIdentity package;
  CommandAcl acl;
  WindowIcon icon;
};

// The plug-in settings: the deep-link scheme and the updater's feed, key and Windows install
// mode (kept as data; nothing on Linux reads it).
nlohmann::json plugin_settings();

// Assembles the context around the embedded page table. Pure: reads no file or variable.
AppContext build_app_context(UiAssetTable assets);

}  // namespace qv::shell
