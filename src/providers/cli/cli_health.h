// The health record of an outside CLI (Codex, Dreamina): whether it can be used, and if not, the
// message the settings show. It is the reply of the health, login, logout and install commands.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "support/json_record.h"

namespace qv::providers::cli {

struct CliHealth {
  bool ok = false;
  std::string reason;  // empty when ok

  static constexpr auto json_record =
      json::record({.name = "CliHealth"}, json::field("ok", &CliHealth::ok),
                   json::field("reason", &CliHealth::reason));

  static CliHealth healthy() { return {true, {}}; }
  static CliHealth unhealthy(std::string reason) { return {false, std::move(reason)}; }
  friend bool operator==(const CliHealth&, const CliHealth&) = default;
};

// {"ok": boolean, "reason": text}, both members always present, "ok" first.
nlohmann::ordered_json serialize_cli_health(const CliHealth& health);

}  // namespace qv::providers::cli
