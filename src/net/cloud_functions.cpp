/*
 * Ties each backend function to its fixed name and asks the account for the address afresh on
 * every call. Only a reference to the account is held, so it must outlive this object.
 */
#include "net/cloud_functions.h"

namespace qv::net {

std::optional<std::string> CloudFunctions::generate_proxy() const {
  return access_.cloud_function_url("generate-proxy");
}

std::optional<std::string> CloudFunctions::understand_proxy() const {
  return access_.cloud_function_url("understand-proxy");
}

std::optional<std::string> CloudFunctions::qiv_proxy() const {
  return access_.cloud_function_url("qiv-proxy");
}

std::optional<std::string> CloudFunctions::visual_profile() const {
  return access_.cloud_function_url("visual-profile");
}

std::optional<std::string> CloudFunctions::comfy_download() const {
  return access_.cloud_function_url("comfy-download");
}

}  // namespace qv::net
