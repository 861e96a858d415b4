/*
 * Turns the cloud configuration into function addresses, the account endpoint's base and prepared
 * requests. Both function address builders require a ready configuration, trim the chosen base and
 * join it with the name in function_address. build_cloud_client checks the HTTP settings once;
 * CloudClient::request then copies them into each request.
 */
#include "cloud/cloud_config.h"

#include <system_error>

#include "support/unicode.h"

namespace qv::cloud {

namespace {

bool has_text(const std::optional<std::string>& v) {
  return v && !text::trim_white_space(*v).empty();
}

// Returns a view into the argument, whose string must outlive it. "a//" gives "a", and "//" gives
// an empty view.
std::string_view without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// The query is already open, so a caller adds parameters with "&", as start_wechat_login does for
// its state.
std::string function_address(std::string_view base, std::string_view name) {
  return std::string(base) + "/functions/v1/" + std::string(name) +
         "?forceFunctionRegion=ap-northeast-1";
}

}  // namespace

CloudConfig default_cloud_config() {
  return CloudConfig{
      .supabase_url = "https://qvlrmtxkbwhpdzcnfsya.supabase.co",
      .supabase_publishable_key = "sb_publishable_Tq7mWc2Rv9KxN4p-BhY3zd_6LfJ0u_E",
      .account_api_url = "https://quorvelle.app/api/account",
  };
}

bool cloud_config_ready(const CloudConfig& config) {
  return has_text(config.supabase_url) && has_text(config.supabase_publishable_key);
}

std::optional<std::string> cloud_function_url(const CloudConfig& config, std::string_view name) {
  if (!cloud_config_ready(config)) return std::nullopt;
  // White space goes first; otherwise a slash in front of a trailing space would survive.
  auto base = without_trailing_slashes(text::trim_white_space(*config.supabase_url));
  // A URL made only of slashes passes the ready check but leaves nothing here.
  if (base.empty()) return std::nullopt;
  return function_address(base, name);
}

std::optional<std::string> routed_cloud_function_url(const CloudConfig& config,
                                                     std::string_view name) {
  if (!cloud_config_ready(config)) return std::nullopt;
  if (name != "wechat-login" && name != "comfy-download") return std::nullopt;
  // Dereferencing supabase_url is valid because the ready check has found it present.
  const std::string& chosen =
      config.account_api_url ? *config.account_api_url : *config.supabase_url;
  auto base = without_trailing_slashes(text::trim_white_space(chosen));
  return function_address(base, name);
}

Result<std::string> auth_endpoint_base(const CloudConfig& config) {
  const auto& chosen = config.account_api_url ? config.account_api_url : config.supabase_url;
  if (!chosen) return fail(AppError::cloud("Supabase URL 未配置"));
  return std::string(without_trailing_slashes(*chosen));
}

net::HttpRequest CloudClient::request(std::string method, std::string url) const {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = http.timeout;
  r.extra_ca_file = http.extra_ca_file;
  return r;
}

Result<CloudClient> build_cloud_client(CloudConfig config, CloudHttpSettings http) {
  if (!http.extra_ca_file.empty()) {
    std::error_code ec;
    // The error_code overload reports a filesystem failure as false instead of throwing, so a
    // missing file and a failed lookup both end in the error below.
    if (!std::filesystem::is_regular_file(http.extra_ca_file, ec)) {
      return fail(AppError::other("构建云 HTTP client 失败: CA file not readable: " +
                                  http.extra_ca_file.string()));
    }
  }
  return CloudClient{std::move(config), std::move(http)};
}

}  // namespace qv::cloud
