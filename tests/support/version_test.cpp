#include "support/version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/build_paths.h"

namespace qv {
namespace {

// The pages show their package version and the updater compares with the program's: a release
// must not ship with the two apart.
TEST(ReleaseVersion, PagePackageSaysTheSame) {
  struct Place {
    const char* file;
    const char* pointer;
  };
  const Place places[] = {
      {"ui/package.json", "/version"},
      {"ui/package-lock.json", "/version"},
      {"ui/package-lock.json", "/packages//version"},
  };
  for (const auto& place : places) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + place.file);
    ASSERT_TRUE(in) << place.file;
    const auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(doc.is_discarded()) << place.file;
    EXPECT_EQ(doc.value(nlohmann::json::json_pointer(place.pointer), ""), kVersion)
        << place.file << " " << place.pointer;
  }
}

}  // namespace
}  // namespace qv
