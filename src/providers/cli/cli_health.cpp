/*
 * Turns the health record into ordered JSON through its declared field list.
 */
#include "providers/cli/cli_health.h"

#include "support/json_write.h"

namespace qv::providers::cli {

nlohmann::ordered_json serialize_cli_health(const CliHealth& health) {
  return json::write_json(health);
}

}  // namespace qv::providers::cli
