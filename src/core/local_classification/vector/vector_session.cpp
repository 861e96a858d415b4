/*
 * Tests whether the vector model's files are in place and builds a VectorModel from them. Loading
 * goes from runtime to session to tokenizer, because the session is created from the runtime; the
 * first step that fails ends the load with its error text.
 */
#include "core/local_classification/vector/vector_session.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace qv::core::local_classification::vector {

namespace fs = std::filesystem;

bool vector_model_installed(const fs::path& model_dir) {
  const fs::path dir = model_dir / kVectorFolder;
  for (std::string_view name : {kModelFile, kTokenizerFile, kRuntimeLibrary, kReadyFile}) {
    // With an error_code the test does not throw; a path that cannot be examined counts as not
    // installed.
    std::error_code ec;
    if (!fs::is_regular_file(dir / name, ec)) return false;
  }
  return true;
}

std::expected<VectorModel, std::string> load_vector_session(const fs::path& model_dir) {
  namespace ort = platform::onnxruntime;
  const fs::path dir = model_dir / kVectorFolder;
  auto runtime = ort::init_runtime_once(dir / kRuntimeLibrary);
  if (!runtime) return std::unexpected(runtime.error());

  const int threads = ort::intra_op_threads(std::thread::hardware_concurrency());
  auto session = ort::Session::create(**runtime, dir / kModelFile, threads);
  if (!session) return std::unexpected("向量模型加载失败：" + session.error());

  std::ifstream in(dir / kTokenizerFile, std::ios::binary);
  if (!in) {
    // Taken first, before building the path and the message can change errno.
    const std::error_code ec(errno, std::generic_category());
    return std::unexpected("分词器加载失败：" + (dir / kTokenizerFile).string() + ": " +
                           ec.message());
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto tok = tokenizer::Tokenizer::from_json(text.str());
  if (!tok) return std::unexpected("分词器加载失败：" + tok.error());
  return VectorModel{.tokenizer = std::move(*tok),
                     .session = std::move(*session),
                     .text_cache = {},
                     .image_cache = {}};
}

}  // namespace qv::core::local_classification::vector
