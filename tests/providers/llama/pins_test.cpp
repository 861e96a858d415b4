/*
 * Feeds JSON text to the model pin parser, checks the install plans derived from an accepted
 * table, and checks that malformed rows make the whole text fail.
 */
#include "providers/llama/pins.h"

#include <gtest/gtest.h>

namespace qv::providers::llama {
namespace {

// A SHA-256 digest has 64 hexadecimal digits, and 'a' is a valid lower-case one.
const std::string kDigest(64, 'a');

TEST(ModelPins, ParsedTableAndItsPlans) {
  // The digest is spliced in between raw string pieces. The last row has none on purpose: the
  // table still parses, and the gap shows only when a plan is asked for.
  auto pins =
      parse_model_pins(R"({"extra_ca_file": "/ca.pem", "entries": [
    {"name": "model.gguf", "url": "https://h/m", "size": 3, "sha256": ")" +
                       kDigest + R"("},
    {"name": "runtime.zip", "url": "https://h/r.zip", "size": 5, "sha256": ")" +
                       kDigest +
                       R"(", "folder": "runtime", "executable": "bin/llama-server"},
    {"name": "runtime-cuda.zip", "url": "https://h/c.zip", "size": 7, "sha256": ")" +
                       kDigest + R"(", "folder": "runtime-cuda", "executable": "llama-server"},
    {"name": "runtime-cuda-libs.zip", "url": "https://h/l.zip", "size": 11}]})");
  ASSERT_TRUE(pins.has_value()) << pins.error();
  EXPECT_EQ(pins->extra_ca_file, "/ca.pem");
  ASSERT_TRUE(pins->model());
  EXPECT_EQ(pins->model()->url, "https://h/m");
  // A file that is not in the table gives an empty result and not a parse error.
  EXPECT_FALSE(pins->mmproj());
  auto plan = pins->runtime_cpu_plan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->archive.size, 5u);
  EXPECT_EQ(plan->executable, "bin/llama-server");
  // The libraries package has no digest: no CUDA plan at all.
  EXPECT_FALSE(pins->cuda_plan());
}

TEST(ModelPins, RefusesBadRows) {
  // The rows cover a wrong top-level type, short and upper-case digests, an empty name, and paths
  // that are absolute or climb out. "a/../../b" goes one level down and two up, so it ends outside
  // its folder even though it does not begin with dots.
  const std::vector<std::string> bad = {
      "[]",
      R"({"entries": [{"name": "model.gguf", "url": "u", "sha256": "ABC"}]})",
      R"({"entries": [{"name": "model.gguf", "url": "u", "sha256": ")" + std::string(64, 'A') +
          R"("}]})",
      R"({"entries": [{"name": "", "url": "u"}]})",
      R"({"entries": [{"name": "../x", "url": "u"}]})",
      R"({"entries": [{"name": "r.zip", "url": "u", "folder": "../up"}]})",
      R"({"entries": [{"name": "r.zip", "url": "u", "executable": "/bin/sh"}]})",
      R"({"entries": [{"name": "r.zip", "url": "u", "required": ["a/../../b"]}]})",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_model_pins(text).has_value()) << text;
}

}  // namespace
}  // namespace qv::providers::llama
