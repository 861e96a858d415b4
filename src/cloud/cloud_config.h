// The cloud configuration (the hosted backend's origin and publishable key, and the product's
// account API), the addresses built from it, and the `CloudClient`: the configuration with the
// settings of the one HTTP client every account and cloud request goes through.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_request.h"
#include "support/app_error.h"

namespace qv::cloud {

struct CloudConfig {
  std::optional<std::string> supabase_url;
  std::optional<std::string> supabase_publishable_key;
  std::optional<std::string> account_api_url;
};

// The built-in configuration of this program; nothing at run time changes it.
CloudConfig default_cloud_config();

// Whether cloud features exist: the URL and the key each hold a non-white-space character.
bool cloud_config_ready(const CloudConfig& config);

// base + "/functions/v1/" + name + "?forceFunctionRegion=ap-northeast-1" on `supabase_url`
// (trimmed of white space, then of trailing "/"); nothing when the configuration is not ready
// or the base is empty. The name goes in unchanged.
std::optional<std::string> cloud_function_url(const CloudConfig& config, std::string_view name);

// The same on `account_api_url` (else `supabase_url`) for "wechat-login" and "comfy-download"
// only; nothing for any other name.
std::optional<std::string> routed_cloud_function_url(const CloudConfig& config,
                                                     std::string_view name);

// `account_api_url`, else `supabase_url`, with trailing "/" removed (white space kept); Cloud
// "Supabase URL 未配置" when neither is present.
Result<std::string> auth_endpoint_base(const CloudConfig& config);

// Settings of the shared HTTP client.
struct CloudHttpSettings {
  std::chrono::milliseconds timeout{std::chrono::seconds(180)};
  // Trusted besides the system store; only test builds set it.
  std::filesystem::path extra_ca_file;
};

struct CloudClient {
  CloudConfig config;
  CloudHttpSettings http;

  // A request to `url` with the client's limits, proxies and trust.
  net::HttpRequest request(std::string method, std::string url) const;
};

// The client for `config`; Other "构建云 HTTP client 失败: " + why when the client's settings
// are unusable (an extra CA file that cannot be read).
Result<CloudClient> build_cloud_client(CloudConfig config, CloudHttpSettings http = {});

}  // namespace qv::cloud
