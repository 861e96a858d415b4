// What the vector model tests run on: ONNX Runtime 1.30 from the npm package the project's
// install script puts under tests/ort, the tiny models its Python script makes, and the two
// fake runtime libraries the build makes.
#pragma once

#include <filesystem>
#include <string>

namespace qv::test {

// libonnxruntime.so.1 of onnxruntime-node; empty when the package is not installed.
std::filesystem::path ort_library();

// Writes vector.onnx, no_outputs.onnx, int64_outputs.onnx and not_a_model.onnx into `dir`
// with /usr/bin/python3; false when the script fails.
bool make_tiny_models(const std::filesystem::path& dir);

// Row `id` of the tiny model's embedding table.
void tiny_embedding_row(long id, float out[3]);

}  // namespace qv::test
