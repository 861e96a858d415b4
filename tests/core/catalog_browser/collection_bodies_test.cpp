/*
 * Runs the shared collection cases over the catalog fixture, with save() as their shortcut for
 * storing a node and getting the reply as a string.
 */
#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "support/ids.h"

namespace qv::core::catalog_browser::testing {
namespace {

using nlohmann::json;

class CollectionBodiesTest : public CatalogFixture {
 protected:
  std::string save(json args) { return ok("save_collection_node", std::move(args)); }
};

#define QV_COLLECTION_SUITE CollectionBodiesTest
#include "common/collection_cases.inc"

}  // namespace
}  // namespace qv::core::catalog_browser::testing
