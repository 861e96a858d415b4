/*
 * Locates the installed ONNX Runtime library and has Python write the tiny models, with the
 * expected embedding values computed here by formula.
 */
#include "fakes/onnxruntime/ort_fixture.h"

#include <cstdlib>

#include "common/build_paths.h"

namespace qv::test {

std::filesystem::path ort_library() {
  std::filesystem::path p = std::filesystem::path(QV_SOURCE_DIR) /
                            "tests/ort/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/"
                            "libonnxruntime.so.1";
  return std::filesystem::exists(p) ? p : std::filesystem::path();
}

bool make_tiny_models(const std::filesystem::path& dir) {
  const std::string cmd = "/usr/bin/python3 '" + std::string(QV_SOURCE_DIR) +
                          "/tests/ort/make_models.py' '" + dir.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

void tiny_embedding_row(long id, float out[3]) {
  // Small whole numbers, which a float holds exactly, so results can be compared without rounding.
  // Row 2 is 14 % 11 - 5 = -2, 6 % 13 - 6 = 0 and 10 % 17 - 8 = 2.
  out[0] = static_cast<float>((id * 7) % 11 - 5);
  out[1] = static_cast<float>((id * 3) % 13 - 6);
  out[2] = static_cast<float>((id * 5) % 17 - 8);
}

}  // namespace qv::test
