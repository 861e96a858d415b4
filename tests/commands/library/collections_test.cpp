/*
 * Runs the shared collection cases through the command dispatcher, adding helpers to save a node
 * and count change events.
 */
#include <gtest/gtest.h>

#include "library_fixture.h"
#include "support/ids.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;

class CollectionTreeTest : public LibraryCommandsTest {
 protected:
  // The reply must be a JSON string; the conversion throws otherwise.
  std::string save(json args) { return ok("save_collection_node", std::move(args)); }
  std::int64_t changed() {
    return static_cast<std::int64_t>(events("library://assets-changed").size());
  }
};

#define QV_COLLECTION_SUITE CollectionTreeTest
#include "common/collection_cases.inc"

}  // namespace
}  // namespace qv::commands::testing
