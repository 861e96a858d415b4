// The optional vector model under the classifier's model folder, and loading it for one run.
//
// Files, all in `vector` of the model folder: `model_int8.onnx`, `tokenizer.json`, the ONNX
// Runtime library `libonnxruntime.so` and the marker `ready.json` that the install writes last.
// Installed means all four are regular files (links followed).
//
// A `VectorModel` belongs to the one run that loaded it and is used by one thread at a time: its
// caches take no lock and die with it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/onnxruntime/onnx_runtime.h"
#include "support/tokenizer/tokenizer.h"

namespace qv::core::local_classification::vector {

inline constexpr std::string_view kVectorFolder = "vector";
inline constexpr std::string_view kModelFile = "model_int8.onnx";
inline constexpr std::string_view kTokenizerFile = "tokenizer.json";
inline constexpr std::string_view kRuntimeLibrary = "libonnxruntime.so";
inline constexpr std::string_view kReadyFile = "ready.json";
inline constexpr std::string_view kPackId = "jina-clip-v2-int8-onnxruntime128-v1";

using Embedding = std::vector<float>;

struct VectorModel {
  tokenizer::Tokenizer tokenizer;
  std::unique_ptr<platform::onnxruntime::Session> session;
  std::unordered_map<std::string, Embedding> text_cache;   // label id → text embedding
  std::unordered_map<std::string, Embedding> image_cache;  // asset id → image embedding
};

// True when the model, the tokenizer, the runtime library and the marker are regular files,
// tested in that order (the first missing one ends the test).
bool vector_model_installed(const std::filesystem::path& model_dir);

// Loads the runtime (once per process: a failure of the first load is returned unprefixed by
// every later call), makes the session over `vector/model_int8.onnx` with the intra-op thread
// count of this machine, and reads `vector/tokenizer.json`. Errors: the runtime's first-load
// text; "向量模型加载失败：" + the runtime's text; "分词器加载失败：" + the reader's text.
// Blocking: call it on the blocking pool.
std::expected<VectorModel, std::string> load_vector_session(const std::filesystem::path& model_dir);

}  // namespace qv::core::local_classification::vector
