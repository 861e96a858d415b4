#include "fakes/comfy_download/account.h"

#include "net/http_request.h"

namespace qv::test {

void SwitchableAccount::set_user(std::optional<std::string> user_id) {
  std::lock_guard lock(mu_);
  user_id_ = std::move(user_id);
}

void SwitchableAccount::set_transport(std::filesystem::path extra_ca,
                                      std::vector<std::string> connect_to) {
  std::lock_guard lock(mu_);
  extra_ca_ = std::move(extra_ca);
  connect_to_ = std::move(connect_to);
}

std::optional<std::string> SwitchableAccount::cloud_function_url(std::string_view name) const {
  std::lock_guard lock(mu_);
  if (!function_base_) return std::nullopt;
  return *function_base_ + "/functions/v1/" + std::string(name) +
         "?forceFunctionRegion=ap-northeast-1";
}

net::CloudSession SwitchableAccount::current_session() const {
  std::lock_guard lock(mu_);
  net::CloudSession s;
  s.logged_in = user_id_.has_value();
  s.user_id = user_id_;
  return s;
}

boost::asio::awaitable<Result<net::CloudResponse>> SwitchableAccount::send_authorized_request(
    net::CloudRequest request, std::string label) {
  ++sends_;
  if (on_send_) on_send_();
  net::HttpRequest http;
  {
    std::lock_guard lock(mu_);
    if (!user_id_) co_return fail(AppError::cloud(net::kNotSignedInText));
    http.extra_ca_file = extra_ca_;
    http.connect_to = connect_to_;
  }
  http.method = request.method;
  http.url = request.url;
  http.body = request.body;
  http.no_proxy = true;
  for (auto& [name, value] : request.headers) http.header(name, value);
  http.header("Authorization", std::string("Bearer ") + kToken, true);
  auto reply = co_await net::send_http_request(std::move(http));
  if (!reply) co_return fail(AppError::cloud(label + "（网络）: " + reply.error().detail));
  co_return net::CloudResponse{reply->status, std::move(reply->body)};
}

}  // namespace qv::test
