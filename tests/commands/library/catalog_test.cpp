/*
 * Includes the shared catalog cases under the suite name CatalogCommandsTest, with the library
 * command fixture as their base.
 */
#include <gtest/gtest.h>

#include "common/pictures.h"
#include "library_fixture.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

using CatalogCasesBase = LibraryCommandsTest;
#define QV_CATALOG_SUITE CatalogCommandsTest
#include "common/catalog_cases.inc"

}  // namespace
}  // namespace qv::commands::testing
