// The hosted backend's functions this program calls, each by a method of its own: callers never
// name a function by its text.
#pragma once

#include <optional>
#include <string>

#include "net/cloud_access.h"

namespace qv::net {

// The addresses through `access`; nothing when this build has no cloud configuration.
class CloudFunctions {
 public:
  explicit CloudFunctions(const CloudAccess& access) : access_(access) {}

  std::optional<std::string> generate_proxy() const;
  std::optional<std::string> understand_proxy() const;
  std::optional<std::string> qiv_proxy() const;
  std::optional<std::string> visual_profile() const;
  std::optional<std::string> comfy_download() const;

 private:
  const CloudAccess& access_;
};

}  // namespace qv::net
